// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "core/error.hpp"
#include "core/string_hash.hpp"

// The process-wide metric families and the default registry. Families are
// created and registered on their first use, from any thread, exactly once.
namespace tidewhirl::metrics {

enum class MetricType { counter, gauge };

class Gauge {
public:
    void set(std::int64_t v) noexcept { value_.store(v, std::memory_order_relaxed); }
    void add(std::int64_t v) noexcept { value_.fetch_add(v, std::memory_order_relaxed); }
    void sub(std::int64_t v) noexcept { value_.fetch_sub(v, std::memory_order_relaxed); }
    std::int64_t get() const noexcept { return value_.load(std::memory_order_relaxed); }

private:
    std::atomic<std::int64_t> value_{0};
};

class Counter {
public:
    void add(std::uint64_t v = 1) noexcept { value_.fetch_add(v, std::memory_order_relaxed); }
    std::uint64_t get() const noexcept { return value_.load(std::memory_order_relaxed); }

private:
    std::atomic<std::uint64_t> value_{0};
};

struct SeriesSnapshot {
    std::string label_value;  // empty for an unlabelled family
    std::variant<std::int64_t, std::uint64_t> value;

    bool operator==(const SeriesSnapshot&) const = default;
};

struct FamilySnapshot {
    std::string name;
    std::string help;
    MetricType type{};
    std::string label_name;  // empty for an unlabelled family
    std::vector<SeriesSnapshot> series;

    bool operator==(const FamilySnapshot&) const = default;
};

class Family {
public:
    virtual ~Family() = default;
    virtual FamilySnapshot snapshot() const = 0;
    virtual std::string_view name() const noexcept = 0;
};

// An unlabelled gauge family.
class GaugeFamily final : public Family {
public:
    GaugeFamily(std::string name, std::string help);
    Gauge& gauge() noexcept { return gauge_; }
    FamilySnapshot snapshot() const override;
    std::string_view name() const noexcept override { return name_; }

private:
    std::string name_, help_;
    Gauge gauge_;
};

// A counter family with one label. Series live as long as the family, so a
// reference returned by with_label stays valid for the process's life.
class CounterFamily final : public Family {
public:
    CounterFamily(std::string name, std::string help, std::string label_name);
    // Finds the series under a shared lock without allocating; only a label
    // value seen for the first time takes the lock exclusively.
    Counter& with_label(std::string_view value);
    FamilySnapshot snapshot() const override;
    std::string_view name() const noexcept override { return name_; }

private:
    std::string name_, help_, label_name_;
    mutable std::shared_mutex mutex_;
    // Map nodes never move, so a Counter's address is stable once inserted.
    std::unordered_map<std::string, Counter, StringHash, std::equal_to<>> series_;
};

class Registry {
public:
    // Refuses a second family of the same name with
    // "Duplicate metrics collector registration attempted", and a family
    // with an invalid name or label name or an empty help text.
    Result<void> add(std::shared_ptr<const Family> family);
    std::vector<FamilySnapshot> gather() const;

private:
    mutable std::shared_mutex mutex_;
    std::vector<std::shared_ptr<const Family>> families_;
};

Registry& default_registry();

// The six families.
Gauge& subscribers_connected();
CounterFamily& subscribers_total();          // label outcome
CounterFamily& events_sent_total();          // label compressed
CounterFamily& subscriber_dropouts_total();  // label reason
Gauge& translator_connected();
CounterFamily& bytes_sent_total();  // label compressed

}  // namespace tidewhirl::metrics
