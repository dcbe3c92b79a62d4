// SPDX-License-Identifier: Apache-2.0
#include "server/observe/metrics_exposition.hpp"

#include <algorithm>
#include <charconv>
#include <utility>

namespace tidewhirl {
namespace {

using metrics::FamilySnapshot;
using metrics::SeriesSnapshot;

// Help text escapes backslash and line feed; label values also the quote.
void append_escaped(std::string& out, std::string_view text, bool escape_quote) {
    // One pass over the input, so added backslashes are not escaped again. A backslash followed by
    // the letter n becomes two backslashes and n, which stays distinct from a line feed, written
    // as one backslash and n.
    for (char c : text) {
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '"' && escape_quote) {
            out += "\\\"";
        } else {
            out += c;
        }
    }
}

void append_value(std::string& out, const std::variant<std::int64_t, std::uint64_t>& value) {
    // The longest values, -9223372036854775808 and 18446744073709551615, take 20 characters each,
    // so the conversion always fits and its error code is not looked at.
    char buf[24];
    auto end = std::visit([&](auto v) { return std::to_chars(buf, buf + sizeof buf, v).ptr; }, value);
    out.append(buf, end);
}

void append_series(std::string& out, const FamilySnapshot& family, const SeriesSnapshot& series) {
    out += family.name;
    // The family's label name decides, not the series' value, so a labelled series with an empty
    // value still gets its braces.
    if (!family.label_name.empty()) {
        out += '{';
        out += family.label_name;
        out += "=\"";
        append_escaped(out, series.label_value, true);
        out += "\"}";
    }
    out += ' ';
    append_value(out, series.value);
    out += '\n';
}

void append_family(std::string& out, const FamilySnapshot& family) {
    out += "# HELP ";
    out += family.name;
    out += ' ';
    append_escaped(out, family.help, false);
    out += "\n# TYPE ";
    out += family.name;
    out += family.type == metrics::MetricType::counter ? " counter\n" : " gauge\n";

    // Pointers are sorted because the family is const and its strings need no copying. Counter
    // snapshots arrive in hash map order, so without the sort the output order could change
    // between scrapes.
    std::vector<const SeriesSnapshot*> series;
    series.reserve(family.series.size());
    for (const auto& s : family.series) series.push_back(&s);
    std::ranges::sort(series, {}, &SeriesSnapshot::label_value);
    for (const auto* s : series) append_series(out, family, *s);
}

Result<void> check_renderable(const FamilySnapshot& family) {
    if (family.name.empty()) return make_error("metric family has no name");
    if (family.series.empty()) return make_error("metric family " + family.name + " has no series");
    return {};
}

}  // namespace

Result<std::string> render_exposition(const std::vector<FamilySnapshot>& families) {
    std::vector<const FamilySnapshot*> ordered;
    ordered.reserve(families.size());
    for (const auto& f : families) {
        // One bad family fails the whole rendering, before any text is produced.
        if (auto ok = check_renderable(f); !ok) return std::unexpected(std::move(ok.error()));
        ordered.push_back(&f);
    }
    // std::string compares as unsigned bytes, which is the order wanted here.
    std::ranges::sort(ordered, {}, &FamilySnapshot::name);

    std::string out;
    // The reservation is only an estimate; longer output makes the string grow.
    out.reserve(256 * families.size());
    for (const auto* f : ordered) append_family(out, *f);
    return out;
}

MetricsAnswer metrics_answer(std::vector<FamilySnapshot> families) {
    // A counter family whose labels were never used has no series, and render_exposition would
    // turn that into an error for the entire answer.
    std::erase_if(families, [](const FamilySnapshot& f) { return f.series.empty(); });
    auto body = render_exposition(families);
    if (!body) return {500, "text/plain; charset=utf-8", "encode failed: " + body.error().message};
    return {200, "text/plain; version=0.0.4", std::move(*body)};
}

MetricsAnswer metrics_answer() { return metrics_answer(metrics::default_registry().gather()); }

}  // namespace tidewhirl
