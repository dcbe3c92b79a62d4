// SPDX-License-Identifier: Apache-2.0
#include "server/app/config.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fmt/format.h>
#include <optional>
#include <span>
#include <string_view>
#include <toml++/toml.h>
#include <utility>
#include <vector>

#include "core/json_text.hpp"
#include "core/utf8.hpp"

namespace tidewhirl {
namespace {

using namespace std::string_view_literals;

// ---------------------------------------------------------------------------
// Source text: line lookup and column arithmetic (columns count code points).

constexpr std::string_view utf8_bom = "\xEF\xBB\xBF";

// True for bytes of the form 10xxxxxx, which follow the lead byte of a multi-byte character.
// Counting the other bytes counts code points: "é" is C3 A9, and C3 alone counts.
bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Translates between the reader's 1-based line and code point column and byte offsets in the text.
// It keeps a view, not a copy, so the text must outlive it and every line taken from it.
class SourceText {
public:
    explicit SourceText(std::string_view text) : text_(text) {
        line_starts_.push_back(0);
        // The first line starts at 0 and each later one just after a line feed: "a\nb" gives
        // starts 0 and 2. Text that ends in a line feed therefore has one more, empty line.
        for (std::size_t i = 0; i < text.size(); ++i)
            if (text[i] == '\n') line_starts_.push_back(i + 1);
    }

    std::string_view text() const { return text_; }

    // Line `line` (1-based) without its line break; empty past the end.
    std::string_view line(std::size_t line) const {
        if (line == 0 || line > line_starts_.size()) return {};
        const std::size_t begin = line_starts_[line - 1];
        // A line ends one byte before the next line's start, which leaves out the line feed; the
        // last line runs to the end of the text.
        std::size_t end = line < line_starts_.size() ? line_starts_[line] - 1 : text_.size();
        if (end > begin && text_[end - 1] == '\r') --end;
        return text_.substr(begin, end - begin);
    }

    std::size_t line_offset(std::size_t line) const {
        if (line == 0) return 0;
        return line <= line_starts_.size() ? line_starts_[line - 1] : text_.size();
    }

    // Byte offset of a 1-based (line, column) position.
    std::size_t offset(std::size_t line, std::size_t column) const {
        const std::string_view l = this->line(line);
        return line_offset(line) + byte_index(l, column);
    }

    // Byte index within `line` of the 1-based code point column.
    static std::size_t byte_index(std::string_view line, std::size_t column) {
        std::size_t i = 0;
        // Each step passes one lead byte and its continuation bytes. In "é=1" column 2 is byte
        // index 2, since "é" takes two bytes. A column past the end gives the line's size.
        for (std::size_t col = 1; col < column && i < line.size(); ++col) {
            ++i;
            while (i < line.size() && is_continuation(static_cast<unsigned char>(line[i]))) ++i;
        }
        return i;
    }

    static std::size_t code_points(std::string_view s) {
        return static_cast<std::size_t>(
            std::count_if(s.begin(), s.end(), [](char c) { return !is_continuation(static_cast<unsigned char>(c)); }));
    }

private:
    std::string_view text_;
    std::vector<std::size_t> line_starts_;
};

struct Position {
    // Both numbers count from 1. The report subtracts 1 from the column without a check, so a
    // column of 0 must not get in here.
    std::size_t line = 1;
    std::size_t column = 1;
};

// A fault in the document: where it is (end exclusive) and what is wrong.
struct Fault {
    Position begin;
    Position end;
    std::string message;
};

Position position_of(const toml::source_position& p) {
    if (!p) return {};
    return {p.line, p.column};
}

Fault fault_at(const toml::source_region& region, std::string message) {
    return {position_of(region.begin), position_of(region.end), std::move(message)};
}

// The reader's report: location, the line with a marker under the span,
// then the message.
std::string render_report(const SourceText& source, const Fault& fault) {
    const std::string_view line = source.line(fault.begin.line);
    const std::string number = std::to_string(fault.begin.line);
    // As wide as the line number, so that the bars of the rows with and without a number stand in
    // one column.
    const std::string gutter(number.size(), ' ');

    // The marker covers the span on its first line. Columns 8 to 13 on one line give width 5; a
    // span that ends on a later line is marked to the end of the first one; an empty span, or one
    // that starts past the line's end, keeps width 1.
    std::size_t width = 1;
    const std::size_t line_points = SourceText::code_points(line);
    if (fault.end.line == fault.begin.line && fault.end.column > fault.begin.column)
        width = fault.end.column - fault.begin.column;
    else if (fault.end.line > fault.begin.line && line_points >= fault.begin.column)
        width = line_points - fault.begin.column + 1;

    // Keep tabs in the padding so the marker lines up under the text.
    std::string pad;
    const std::string_view before = line.substr(0, SourceText::byte_index(line, fault.begin.column));
    for (char c : before)
        if (!is_continuation(static_cast<unsigned char>(c))) pad.push_back(c == '\t' ? '\t' : ' ');
    // Fills up with spaces when the column lies past the end of the line: column 5 on an empty
    // line has no text before it and gets 4 spaces. Taking the minimum first keeps the unsigned
    // subtraction from wrapping.
    pad.append(fault.begin.column - 1 - std::min(fault.begin.column - 1, pad.size()), ' ');

    std::string out = fmt::format("TOML parse error at line {}, column {}\n", fault.begin.line, fault.begin.column);
    out += fmt::format("{} |\n", gutter);
    out += line.empty() ? fmt::format("{} |\n", number) : fmt::format("{} | {}\n", number, line);
    out += fmt::format("{} | {}{}\n", gutter, pad, std::string(width, '^'));
    out += fault.message;
    return out;
}

// ---------------------------------------------------------------------------
// Duplicate keys. The reader reports redefinitions in its own words and
// without the table; work out the key and its table from the statement at
// the fault and the part of the document before it.

struct KeySegment {
    // The key without its quotes, for lookups and messages, whereas the offsets below take the
    // quotes in. In a."b.c" the second segment is named b.c and spans bytes 2 to 7.
    std::string name;
    std::size_t begin = 0;  // byte offsets within the line
    std::size_t end = 0;
};

bool is_bare_key_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

std::size_t skip_blanks(std::string_view s, std::size_t i) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    return i;
}

// Reads a dotted key starting at `i`; stops at the first character that
// cannot continue it.
std::vector<KeySegment> read_key(std::string_view s, std::size_t i) {
    // An empty result means that no complete key was read: the text ran out, a quote was not
    // closed, or a bare segment had no characters. Callers take it as a sign to give up.
    std::vector<KeySegment> segments;
    for (;;) {
        i = skip_blanks(s, i);
        if (i >= s.size()) return {};
        KeySegment seg;
        seg.begin = i;
        if (s[i] == '"' || s[i] == '\'') {
            const char quote = s[i++];
            while (i < s.size() && s[i] != quote) {
                // In a double-quoted key the backslash and the character after it are consumed
                // together, so an escaped quote doesn't end the key. Single-quoted keys have no
                // escapes, and a backslash there is an ordinary character.
                if (quote == '"' && s[i] == '\\' && i + 1 < s.size()) {
                    const char e = s[++i];
                    seg.name.push_back(e == 'n' ? '\n' : e == 't' ? '\t' : e == 'r' ? '\r' : e);
                } else {
                    seg.name.push_back(s[i]);
                }
                ++i;
            }
            if (i >= s.size()) return {};
            ++i;
        } else {
            while (i < s.size() && is_bare_key_char(s[i])) seg.name.push_back(s[i++]);
            // Applies to bare segments, so a quoted empty key is still accepted.
            if (seg.name.empty()) return {};
        }
        seg.end = i;
        segments.push_back(std::move(seg));
        i = skip_blanks(s, i);
        if (i >= s.size() || s[i] != '.') return segments;
        ++i;
    }
}

// The best candidate found so far by find_last_header. The pointer leads into the parsed table
// that was searched, which must stay alive while this is in use; a null pointer means no header
// has been found.
struct HeaderTable {
    const toml::table* table = nullptr;
    std::vector<std::string> path;
    std::size_t offset = 0;
};

bool is_header_table(const SourceText& source, const toml::table& table) {
    // A table opened by a header has its source position at the '[' of that header. Inline tables
    // and tables without a position are ruled out before the text is looked at.
    if (table.is_inline() || !table.source().begin) return false;
    const std::size_t at = source.offset(table.source().begin.line, table.source().begin.column);
    return at < source.text().size() && source.text()[at] == '[';
}

// The table of the last header, the one key-value lines are added to.
void find_last_header(const SourceText& source, const toml::table& table, std::vector<std::string>& path,
                      HeaderTable& last) {
    auto consider = [&](const toml::table& t) {
        if (!is_header_table(source, t)) return;
        const std::size_t at = source.offset(t.source().begin.line, t.source().begin.column);
        // The greatest offset wins, because the table is iterated by key and not in document
        // order. On equal offsets the later visit wins, and a nested table is visited after its
        // parent, so the deeper one is kept.
        if (!last.table || at >= last.offset) last = {&t, path, at};
    };
    for (const auto& [key, node] : table) {
        path.emplace_back(key.str());
        if (const auto* sub = node.as_table()) {
            consider(*sub);
            find_last_header(source, *sub, path, last);
        } else if (const auto* arr = node.as_array()) {
            // Each element of an array of tables is a candidate under the same path, without an
            // index, so the last [[a]] block in the text can win over earlier ones.
            for (const auto& element : *arr)
                if (const auto* sub = element.as_table()) {
                    consider(*sub);
                    find_last_header(source, *sub, path, last);
                }
        }
        path.pop_back();
    }
}

std::string table_label(const std::vector<std::string>& path) {
    // An empty path stands for the top level. The path {"server", "metrics"} gives table
    // `server.metrics`.
    if (path.empty()) return "document root";
    std::string joined;
    for (const auto& part : path) {
        if (!joined.empty()) joined.push_back('.');
        joined += part;
    }
    return fmt::format("table `{}`", joined);
}

Fault duplicate_at(std::size_t line, std::string_view text, const KeySegment& segment,
                   const std::vector<std::string>& path) {
    // Turns byte offsets into code point columns. After "é." a segment starts at byte 3 but in
    // column 3, as two code points come before it. Quotes around the segment count toward the
    // width.
    const std::size_t col = SourceText::code_points(text.substr(0, segment.begin)) + 1;
    const std::size_t width = SourceText::code_points(text.substr(segment.begin, segment.end - segment.begin));
    return Fault{
        {line, col}, {line, col + width}, fmt::format("duplicate key `{}` in {}", segment.name, table_label(path))};
}

// Follows the inline tables of one line up to the key-value pair the reader
// stopped at (`fault` is a byte index in `text`: the pair's value, or a
// segment of its dotted key).
class InlineScan {
public:
    InlineScan(std::size_t line, std::string_view text, std::size_t fault) : line_(line), text_(text), fault_(fault) {}

    // Moves `i` past the value and returns a fault if the searched pair lies inside it. nullopt
    // means either not found or not followed further, as with a value that goes on in the next
    // line. When nothing is found, `path` is as it was on entry.
    std::optional<Fault> value(std::size_t& i, std::vector<std::string>& path) {
        i = skip_blanks(text_, i);
        if (i >= text_.size()) return std::nullopt;
        if (text_[i] == '{') return table(i, path);
        if (text_[i] == '[') return array(i, path);
        if (text_[i] == '"' || text_[i] == '\'') {
            skip_string(i);
            return std::nullopt;
        }
        while (i < text_.size() && !std::string_view(",]} \t#").contains(text_[i])) ++i;
        return std::nullopt;
    }

private:
    std::optional<Fault> table(std::size_t& i, std::vector<std::string>& path) {
        ++i;
        for (;;) {
            i = skip_blanks(text_, i);
            if (i >= text_.size() || text_[i] == '}') break;
            if (text_[i] == ',') {
                ++i;
                continue;
            }
            const std::vector<KeySegment> segments = read_key(text_, i);
            if (segments.empty()) return std::nullopt;
            // Segments before the last are matched by their own start, which is where the reader
            // stops when a dotted key runs into something that isn't a table.
            for (std::size_t k = 0; k + 1 < segments.size(); ++k)
                if (segments[k].begin == fault_) return at(segments, k, path);
            i = skip_blanks(text_, segments.back().end);
            if (i >= text_.size() || text_[i] != '=') return std::nullopt;
            i = skip_blanks(text_, i + 1);
            // The last segment is matched by the start of its value. In t = {a = 1, a = 2} the
            // fault is at byte 16, the 2, so the second `a` is reported as a duplicate in table
            // `t`.
            if (i == fault_) return at(segments, segments.size() - 1, path);
            const std::size_t depth = path.size();
            for (const auto& seg : segments) path.push_back(seg.name);
            auto found = value(i, path);
            // Drops this pair's key again, so that the next pair in the same table is labelled
            // with the enclosing path.
            path.resize(depth);
            if (found) return found;
        }
        ++i;
        return std::nullopt;
    }

    std::optional<Fault> array(std::size_t& i, std::vector<std::string>& path) {
        ++i;
        for (;;) {
            i = skip_blanks(text_, i);
            if (i >= text_.size()) return std::nullopt;
            if (text_[i] == ']') break;
            if (text_[i] == ',') {
                ++i;
                continue;
            }
            const std::size_t before = i;
            if (auto found = value(i, path)) return found;
            // A character such as '}' or '#' ends a plain value before it starts, which leaves `i`
            // in place. Without this exit the loop would never end.
            if (i == before) return std::nullopt;
        }
        ++i;
        return std::nullopt;
    }

    void skip_string(std::size_t& i) {
        // In a double-quoted string a backslash takes the next character with it, so \" doesn't
        // close the string. An unclosed string leaves `i` at or past the end, which the loops test
        // with >=.
        const char quote = text_[i++];
        while (i < text_.size() && text_[i] != quote) i += (quote == '"' && text_[i] == '\\') ? 2 : 1;
        ++i;
    }

    Fault at(const std::vector<KeySegment>& segments, std::size_t k, std::vector<std::string> path) {
        // The path is a copy, so the scan's own one stays untouched. It is extended by the
        // segments before the duplicate: for a.b.c with k = 2 the label ends in a.b.
        for (std::size_t j = 0; j < k; ++j) path.push_back(segments[j].name);
        return duplicate_at(line_, text_, segments[k], path);
    }

    std::size_t line_;
    std::string_view text_;
    std::size_t fault_;
};

// Rewrites a redefinition reported at `at` as "duplicate key"; nullopt
// when the statement is not one this can follow.
std::optional<Fault> duplicate_key_fault(const SourceText& source, Position at) {
    const std::string_view text = source.line(at.line);
    std::size_t i = skip_blanks(text, 0);
    if (i >= text.size()) return std::nullopt;
    const bool header = text[i] == '[';
    // Steps over one or two brackets, since [table] and [[array of tables]] headers both hold a
    // key that read_key can take.
    if (header) i = text.substr(i, 2) == "[["sv ? i + 2 : i + 1;
    const std::vector<KeySegment> segments = read_key(text, i);
    if (segments.empty()) return std::nullopt;

    // Everything before this line parsed once already, so it parses again.
    toml::table prefix;
    try {
        prefix = toml::parse(source.text().substr(0, source.line_offset(at.line)));
    } catch (const toml::parse_error&) {
        return std::nullopt;
    }

    const toml::table* current = &prefix;
    std::vector<std::string> path;
    // A key-value line is relative to the last header above it, or to the root when there is none.
    // A header's key starts from the root in either case.
    if (!header) {
        HeaderTable last;
        std::vector<std::string> scratch;
        find_last_header(source, prefix, scratch, last);
        if (last.table) {
            current = last.table;
            path = last.path;
        }
    }

    std::vector<std::string> walk = path;
    for (std::size_t k = 0; k < segments.size(); ++k) {
        const toml::node* node = current->get(segments[k].name);
        if (!node) break;
        const toml::table* next = node->as_table();
        // For an array of tables the walk goes on in its last element, the one that later headers
        // and keys refer to.
        if (const auto* arr = node->as_array(); arr && !arr->empty() && arr->back().is_table())
            next = arr->back().as_table();
        // The duplicate is the whole key if its last segment exists already, or the first segment
        // that exists but can't be entered: after a = 1, the line a.b = 2 reports `a` in the
        // document root.
        if (k + 1 == segments.size() || !next) return duplicate_at(at.line, text, segments[k], walk);
        walk.push_back(segments[k].name);
        current = next;
    }
    // A header has no value that could hold the redefinition, so the reader's own message is kept.
    if (header) return std::nullopt;

    // The key of this line is new, so the redefinition is inside its value.
    i = skip_blanks(text, segments.back().end);
    if (i >= text.size() || text[i] != '=') return std::nullopt;
    ++i;
    // Extends `path`, not `walk`: the walk may have added the segments that exist already, and
    // adding the full key to it would repeat them in the label.
    for (const auto& seg : segments) path.push_back(seg.name);
    // The reader's column counts code points while the scan compares byte positions, hence the
    // conversion.
    InlineScan scan(at.line, text, SourceText::byte_index(text, at.column));
    return scan.value(i, path);
}

Fault syntax_fault(const SourceText& source, const toml::parse_error& error) {
    const std::string_view description = error.description();
    // Tied to the wording of the TOML library: if that text changes, duplicates are still
    // reported, but with the library's description instead of the key and its table.
    if (description.find("cannot redefine existing") != std::string_view::npos) {
        if (auto dup = duplicate_key_fault(source, position_of(error.source().begin))) return *dup;
    }
    // Begin and end are equal, which the report draws as a single marker.
    const Position at = position_of(error.source().begin);
    return {at, at, std::string(description)};
}

// ---------------------------------------------------------------------------
// Mapping the document onto Config.

std::string escaped(std::string_view s) {
    std::string out;
    json::append_escaped(out, s, {.controls = json::EscapeStyle::Controls::braced});
    return out;
}

std::string describe_float(double v) {
    std::string s = fmt::format("{}", v);
    // Keeps whole numbers recognisable as floats: a "3" becomes "3.0". The 'n' in the search set
    // leaves "nan" and "inf" without a suffix.
    if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
    return s;
}

// What a value is, in the words of "invalid type: {found}, expected {wanted}".
std::string describe(const toml::node& node) {
    switch (node.type()) {
        case toml::node_type::string: return fmt::format("string \"{}\"", escaped(node.as_string()->get()));
        case toml::node_type::integer: return fmt::format("integer `{}`", node.as_integer()->get());
        case toml::node_type::floating_point:
            return fmt::format("floating point `{}`", describe_float(node.as_floating_point()->get()));
        case toml::node_type::boolean: return fmt::format("boolean `{}`", node.as_boolean()->get());
        case toml::node_type::array: return "sequence";
        case toml::node_type::table: return "map";
        case toml::node_type::date:
        case toml::node_type::time:
        case toml::node_type::date_time: return "datetime";
        case toml::node_type::none: break;
    }
    return "unknown value";
}

// Carries a converted value or the fault that names its place in the document, so the mapping
// functions below pass errors up without exceptions.
template <class T>
using Mapped = std::expected<T, Fault>;

Fault invalid_type(const toml::node& node, std::string_view wanted) {
    return fault_at(node.source(), fmt::format("invalid type: {}, expected {}", describe(node), wanted));
}

Mapped<std::string> as_string(const toml::node& node) {
    if (const auto* s = node.as_string()) return s->get();
    return std::unexpected(invalid_type(node, "a string"));
}

Mapped<std::uint64_t> as_u64(const toml::node& node) {
    const auto* i = node.as_integer();
    if (!i) return std::unexpected(invalid_type(node, "u64"));
    // TOML integers are signed 64-bit numbers, so negatives must be refused before the cast, which
    // would turn -1 into 18446744073709551615.
    if (i->get() < 0)
        return std::unexpected(
            fault_at(node.source(), fmt::format("invalid value: integer `{}`, expected u64", i->get())));
    return static_cast<std::uint64_t>(i->get());
}

Mapped<const toml::table*> as_struct(const toml::node& node, std::string_view name) {
    // The pointer refers into the parsed document and is valid while that document lives.
    if (const auto* t = node.as_table()) return t;
    return std::unexpected(invalid_type(node, fmt::format("struct {}", name)));
}

// Visits the keys a record names in document order, so the first fault in
// the file is the one reported; other keys, a top-level [metrics] table
// among them, are never looked at.
template <class Visit>
std::optional<Fault> visit_known(const toml::table& table, std::span<const std::string_view> names, Visit visit) {
    std::vector<std::pair<std::string_view, const toml::node*>> present;
    for (std::string_view name : names)
        if (const toml::node* node = table.get(name)) present.emplace_back(name, node);
    // Orders by line and then by column, as an inline table can hold several keys on one line. The
    // order of `names` therefore has no effect on which fault comes first.
    std::ranges::sort(present, [](const auto& a, const auto& b) {
        const auto& pa = a.second->source().begin;
        const auto& pb = b.second->source().begin;
        return std::pair(pa.line, pa.column) < std::pair(pb.line, pb.column);
    });
    for (const auto& [name, node] : present)
        if (auto fault = visit(name, *node)) return fault;
    return std::nullopt;
}

template <class T>
std::optional<Fault> assign(T& target, Mapped<T> value) {
    // On failure the target keeps its earlier value. A key that is absent never gets here, so its
    // field keeps the default from Config.
    if (!value) return std::move(value.error());
    target = std::move(*value);
    return std::nullopt;
}

Fault missing_field(const toml::table& table, std::string_view name) {
    // There is no value to point at, so the report marks the table that lacks the field.
    return fault_at(table.source(), fmt::format("missing field `{}`", name));
}

std::optional<Fault> map_metrics(const toml::table& table, Metrics& out) {
    static constexpr std::string_view names[] = {"bind"};
    return visit_known(table, names,
                       [&](std::string_view, const toml::node& node) { return assign(out.bind, as_string(node)); });
}

std::optional<Fault> check_buffer_limit(const toml::node& node, std::uint64_t value) {
    // The limit itself is accepted; the first value refused is one above it.
    if (value <= MAX_PER_SUBSCRIBER_BUFFER) return std::nullopt;
    return fault_at(node.source(),
                    fmt::format("invalid value: integer `{}`, expected at most {}", value, MAX_PER_SUBSCRIBER_BUFFER));
}

std::optional<Fault> map_server(const toml::table& table, Server& out) {
    static constexpr std::string_view names[] = {"ipc_socket_path", "ws_bind", "max_subscribers",
                                                 "per_subscriber_buffer", "metrics"};
    // Records that the key was present rather than testing the string afterwards, so an empty
    // string given in the file doesn't count as a missing field.
    bool has_ipc = false;
    bool has_ws = false;
    auto fault = visit_known(table, names, [&](std::string_view name, const toml::node& node) -> std::optional<Fault> {
        if (name == "ipc_socket_path") {
            has_ipc = true;
            return assign(out.ipc_socket_path, as_string(node));
        }
        if (name == "ws_bind") {
            has_ws = true;
            return assign(out.ws_bind, as_string(node));
        }
        if (name == "max_subscribers") return assign(out.max_subscribers, as_u64(node));
        if (name == "per_subscriber_buffer") {
            if (auto f = assign(out.per_subscriber_buffer, as_u64(node))) return f;
            // Runs after the value is stored, which is harmless: a fault makes map_config return
            // the fault instead of the configuration.
            return check_buffer_limit(node, out.per_subscriber_buffer);
        }
        // "metrics" is the one name left at this point. A name added to the list above needs its
        // own branch before this line, or it would be read as this table.
        auto metrics = as_struct(node, "Metrics");
        if (!metrics) return std::move(metrics.error());
        return map_metrics(**metrics, out.metrics);
    });
    // Faults in keys that are present come before missing ones, and of two missing fields the
    // socket path is reported first.
    if (fault) return fault;
    if (!has_ipc) return missing_field(table, "ipc_socket_path");
    if (!has_ws) return missing_field(table, "ws_bind");
    return std::nullopt;
}

std::optional<Fault> map_logging(const toml::table& table, Logging& out) {
    static constexpr std::string_view names[] = {"level", "format"};
    return visit_known(table, names, [&](std::string_view name, const toml::node& node) {
        return assign(name == "level" ? out.level : out.format, as_string(node));
    });
}

Mapped<Config> map_config(const toml::table& root) {
    static constexpr std::string_view names[] = {"server", "logging"};
    Config config;
    bool has_server = false;
    auto fault = visit_known(root, names, [&](std::string_view name, const toml::node& node) -> std::optional<Fault> {
        const bool server = name == "server";
        auto table = as_struct(node, server ? "Server" : "Logging");
        if (!table) return std::move(table.error());
        if (!server) return map_logging(**table, config.logging);
        has_server = true;
        return map_server(**table, config.server);
    });
    if (fault) return std::unexpected(std::move(*fault));
    // Without the table there is no position to take, so the fault points to the start of the
    // document. [logging] may be left out.
    if (!has_server) return std::unexpected(Fault{{1, 1}, {1, 1}, "missing field `server`"});
    return config;
}

// ---------------------------------------------------------------------------
// Reading the file.

Result<std::string> read_file(const std::filesystem::path& path) {
    // The close-on-exec flag keeps the descriptor from passing to a program started by another
    // thread while the file is being read.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return make_error(std::strerror(errno));
    std::string data;
    char chunk[16384];
    for (;;) {
        // A read may return fewer bytes than asked for, so the loop goes on until 0 marks the end
        // of the file.
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            // Saved first, because close may overwrite errno.
            const int err = errno;
            ::close(fd);
            return make_error(std::strerror(err));
        }
        data.append(chunk, static_cast<std::size_t>(n));
    }
    ::close(fd);
    // Checked before parsing, so this error gives a byte offset in the file, with a byte order
    // mark counted, and not a line and column.
    if (const std::size_t valid = utf8::valid_prefix_length(data); valid != data.size())
        return make_error(fmt::format("invalid UTF-8 sequence at byte offset {}", valid));
    return data;
}

}  // namespace

Result<Config> parse_config(std::string_view text) {
    // Removed before both the line index and the parser see the text, so that their positions
    // agree and column 1 is the first visible character.
    if (text.starts_with(utf8_bom)) text.remove_prefix(utf8_bom.size());
    const SourceText source(text);
    toml::table root;
    try {
        root = toml::parse(text);
    } catch (const toml::parse_error& error) {
        return make_error(render_report(source, syntax_fault(source, error)));
    }
    auto config = map_config(root);
    // Faults of type, range or missing fields take the same report form as syntax errors, heading
    // included.
    if (!config) return make_error(render_report(source, config.error()));
    return std::move(*config);
}

Result<Config> load_config(const std::filesystem::path& path) {
    const std::string message = fmt::format("load config from {}", path.string());
    auto text = read_file(path);
    if (!text) return std::unexpected(Error(message, {std::move(text.error().message)}));
    auto config = parse_config(*text);
    if (!config) {
        // The flat list runs from the outer to the inner cause: the parser's report first, then
        // whatever causes it had itself.
        std::vector<std::string> causes{std::move(config.error().message)};
        for (auto& cause : config.error().causes) causes.push_back(std::move(cause));
        return std::unexpected(Error(message, std::move(causes)));
    }
    return config;
}

std::string format_error_report(const Error& error) {
    std::string out = fmt::format("Error: {}\n", error.message);
    if (error.causes.empty()) return out;
    out += "\nCaused by:\n";
    for (const std::string& cause : error.causes) {
        std::size_t start = 0;
        // With <= an empty cause, or the end of one that closes with a line feed, still gives a
        // line. The loop ends because `start` becomes size + 1 after the last piece.
        while (start <= cause.size()) {
            const std::size_t end = std::min(cause.find('\n', start), cause.size());
            const std::string_view line = std::string_view(cause).substr(start, end - start);
            // Empty lines get no indentation, which avoids trailing spaces.
            out += line.empty() ? "\n" : fmt::format("    {}\n", line);
            start = end + 1;
        }
    }
    return out;
}

}  // namespace tidewhirl
