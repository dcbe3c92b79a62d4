#include "core/event_encoder.hpp"

#include <charconv>
#include <cstdint>
#include <string_view>

#include "core/json_text.hpp"

namespace tidewhirl {

namespace {

// Appends `"name":` ; `name` carries its own leading comma where needed.
inline void put_name(std::string& out, std::string_view name_and_colon) {
    out.append(name_and_colon);
}

inline void put_string(std::string& out, std::string_view text) {
    out.push_back('"');
    json::append_escaped(out, text);
    out.push_back('"');
}

inline void put_int(std::string& out, std::int64_t value) {
    char buf[24];
    const auto res = std::to_chars(buf, buf + sizeof buf, value);
    out.append(buf, res.ptr);
}

void put_commit(std::string& out, const Commit& c) {
    put_name(out, "{\"rev\":");
    put_string(out, c.rev);
    put_name(out, ",\"operation\":\"");
    out.append(to_string(c.operation));
    put_name(out, "\",\"collection\":");
    put_string(out, c.collection);
    put_name(out, ",\"rkey\":");
    put_string(out, c.rkey);
    if (c.cid) {
        put_name(out, ",\"cid\":");
        put_string(out, *c.cid);
    }
    if (c.record) {
        // Already in output form.
        put_name(out, ",\"record\":");
        out.append(c.record->text);
    }
    out.push_back('}');
}

void put_account(std::string& out, const Account& a) {
    put_name(out, "{\"seq\":");
    put_int(out, a.seq);
    put_name(out, ",\"did\":");
    put_string(out, a.did);
    put_name(out, ",\"time\":");
    put_string(out, a.time);
    put_name(out, a.active ? ",\"active\":true" : ",\"active\":false");
    if (a.status) {
        put_name(out, ",\"status\":");
        put_string(out, *a.status);
    }
    out.push_back('}');
}

void put_identity(std::string& out, const Identity& i) {
    put_name(out, "{\"seq\":");
    put_int(out, i.seq);
    put_name(out, ",\"did\":");
    put_string(out, i.did);
    put_name(out, ",\"time\":");
    put_string(out, i.time);
    if (i.handle) {
        put_name(out, ",\"handle\":");
        put_string(out, *i.handle);
    }
    out.push_back('}');
}

std::size_t opt_size(const std::optional<std::string>& s) {
    return s ? s->size() : 0;
}

// Close to the final size when nothing needs escaping, so one allocation is
// the usual case; the fixed part covers member names and numbers.
std::size_t size_hint(const Event& e) {
    std::size_t n = 128 + e.did.size();
    if (e.commit) {
        const Commit& c = *e.commit;
        n += 96 + c.rev.size() + c.collection.size() + c.rkey.size() + opt_size(c.cid) +
             (c.record ? c.record->text.size() : 0);
    }
    if (e.account) {
        n += 96 + e.account->did.size() + e.account->time.size() + opt_size(e.account->status);
    }
    if (e.identity) {
        n += 80 + e.identity->did.size() + e.identity->time.size() + opt_size(e.identity->handle);
    }
    return n;
}

}  // namespace

void encode_event_to(const Event& event, std::string& out) {
    out.reserve(out.size() + size_hint(event));
    put_name(out, "{\"did\":");
    put_string(out, event.did);
    put_name(out, ",\"time_us\":");
    put_int(out, event.time_us);
    put_name(out, ",\"kind\":\"");
    out.append(to_string(event.kind));
    out.push_back('"');
    if (event.commit) {
        put_name(out, ",\"commit\":");
        put_commit(out, *event.commit);
    }
    if (event.account) {
        put_name(out, ",\"account\":");
        put_account(out, *event.account);
    }
    if (event.identity) {
        put_name(out, ",\"identity\":");
        put_identity(out, *event.identity);
    }
    out.push_back('}');
}

std::string encode_event(const Event& event) {
    std::string out;
    encode_event_to(event, out);
    return out;
}

}  // namespace tidewhirl
