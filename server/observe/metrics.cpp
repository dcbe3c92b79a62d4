// SPDX-License-Identifier: Apache-2.0
#include "server/observe/metrics.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <utility>

namespace tidewhirl::metrics {
namespace {

// Compares character ranges directly, so the locale has no influence and bytes above 127 are
// refused. Digits are left to is_valid_name, which accepts them only after the first character.
bool is_name_start(char c, bool colon_allowed) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || (colon_allowed && c == ':');
}

// The empty test must come first, since front() needs at least one character. With colons allowed
// "a:b1" passes, while "1ab" fails on its first character.
bool is_valid_name(std::string_view s, bool colon_allowed) {
    if (s.empty() || !is_name_start(s.front(), colon_allowed)) return false;
    return std::ranges::all_of(s, [&](char c) { return is_name_start(c, colon_allowed) || (c >= '0' && c <= '9'); });
}

bool is_valid_metric_name(std::string_view s) { return is_valid_name(s, true); }

// Label names starting with "__" are reserved for the scraper's own use.
bool is_valid_label_name(std::string_view s) { return is_valid_name(s, false) && !s.starts_with("__"); }

// An empty label name marks an unlabelled family and skips the label check; a labelled family with
// a bad name is refused.
Result<void> validate(const FamilySnapshot& f) {
    if (!is_valid_metric_name(f.name)) return make_error("invalid metric name \"" + f.name + "\"");
    if (f.help.empty()) return make_error("empty help text for metric \"" + f.name + "\"");
    if (!f.label_name.empty() && !is_valid_label_name(f.label_name)) {
        return make_error("invalid label name \"" + f.label_name + "\" for metric \"" + f.name + "\"");
    }
    return {};
}

// The six families must register; failing to is a programming error, so it
// ends the process where it happens.
template <class F>
F* register_or_abort(std::shared_ptr<F> family) {
    // The call converts a copy of the pointer, so this function still holds the family when add
    // fails and can print its name.
    if (auto added = default_registry().add(family); !added) {
        // A string_view need not end in a null byte, so the name is printed with an explicit
        // length, which printf takes as an int.
        std::fprintf(stderr, "failed to register metric family %.*s: %s\n", static_cast<int>(family->name().size()),
                     family->name().data(), added.error().message.c_str());
        std::abort();
    }
    // The registry, which is never destroyed, keeps the family alive.
    return family.get();
}

}  // namespace

GaugeFamily::GaugeFamily(std::string name, std::string help) : name_(std::move(name)), help_(std::move(help)) {}

// The single series exists even before the gauge is first set, so a gauge family always has a
// sample, starting at 0.
FamilySnapshot GaugeFamily::snapshot() const {
    return FamilySnapshot{name_, help_, MetricType::gauge, {}, {SeriesSnapshot{{}, gauge_.get()}}};
}

CounterFamily::CounterFamily(std::string name, std::string help, std::string label_name)
    : name_(std::move(name)), help_(std::move(help)), label_name_(std::move(label_name)) {}

Counter& CounterFamily::with_label(std::string_view value) {
    {
        // This block ends the shared lock before the exclusive one is requested. A shared_mutex
        // cannot be upgraded, and asking for exclusive ownership while still holding the shared
        // lock would deadlock.
        std::shared_lock lock(mutex_);
        if (auto it = series_.find(value); it != series_.end()) return it->second;
    }
    std::unique_lock lock(mutex_);
    // Another thread may have created it between the two locks.
    if (auto it = series_.find(value); it != series_.end()) return it->second;
    // A Counter holds an atomic and can be neither copied nor moved, so it is built in place,
    // starting at 0.
    return series_.try_emplace(std::string(value)).first->second;
}

FamilySnapshot CounterFamily::snapshot() const {
    FamilySnapshot out{name_, help_, MetricType::counter, label_name_, {}};
    // The lock keeps new series out during the walk but does not stop increments, which are atomic
    // and take no lock. Values of different series may therefore come from slightly different
    // moments.
    std::shared_lock lock(mutex_);
    out.series.reserve(series_.size());
    for (const auto& [label, counter] : series_) out.series.push_back(SeriesSnapshot{label, counter.get()});
    return out;
}

Result<void> Registry::add(std::shared_ptr<const Family> family) {
    if (!family) return make_error("null metric family");
    // Validation takes a snapshot, which may lock the family, and releases it before the registry
    // is locked.
    if (auto valid = validate(family->snapshot()); !valid) return valid;
    // One exclusive lock spans the name check and the insertion; otherwise two threads could both
    // find the name free and both add it.
    std::unique_lock lock(mutex_);
    const bool taken = std::ranges::any_of(families_, [&](const auto& f) { return f->name() == family->name(); });
    if (taken) return make_error("Duplicate metrics collector registration attempted");
    families_.push_back(std::move(family));
    return {};
}

// Holds the registry lock while each snapshot takes its family's own lock, so the order is
// registry first, then family. Families come out in registration order.
std::vector<FamilySnapshot> Registry::gather() const {
    std::shared_lock lock(mutex_);
    std::vector<FamilySnapshot> out;
    out.reserve(families_.size());
    for (const auto& f : families_) out.push_back(f->snapshot());
    return out;
}

// Never destroyed: worker threads may still update metrics while static
// destructors run at exit.
Registry& default_registry() {
    // Only the pointer is static, so no destructor is scheduled for exit, and concurrent first
    // calls still create one registry.
    static Registry* const registry = new Registry();
    return *registry;
}

Gauge& subscribers_connected() {
    static GaugeFamily* const family = register_or_abort(
        std::make_shared<GaugeFamily>("tidewhirl_server_subscribers_connected", "Currently-connected WS subscribers"));
    return family->gauge();
}

// The family is registered on the first call but has no series until with_label is used, so until
// then metrics_answer leaves it out.
CounterFamily& subscribers_total() {
    static CounterFamily* const family = register_or_abort(std::make_shared<CounterFamily>(
        "tidewhirl_server_subscribers_total", "Lifetime count of subscriber connections", "outcome"));
    return *family;
}

CounterFamily& events_sent_total() {
    static CounterFamily* const family = register_or_abort(std::make_shared<CounterFamily>(
        "tidewhirl_server_events_sent_total", "Events sent to subscribers", "compressed"));
    return *family;
}

CounterFamily& subscriber_dropouts_total() {
    static CounterFamily* const family = register_or_abort(std::make_shared<CounterFamily>(
        "tidewhirl_server_subscriber_dropouts_total", "Subscribers disconnected by reason", "reason"));
    return *family;
}

Gauge& translator_connected() {
    static GaugeFamily* const family = register_or_abort(std::make_shared<GaugeFamily>(
        "tidewhirl_server_translator_connected", "1 if the translator UDS is attached, else 0"));
    return family->gauge();
}

CounterFamily& bytes_sent_total() {
    static CounterFamily* const family = register_or_abort(std::make_shared<CounterFamily>(
        "tidewhirl_server_bytes_sent_total", "Bytes written to subscribers (post-compression)", "compressed"));
    return *family;
}

}  // namespace tidewhirl::metrics
