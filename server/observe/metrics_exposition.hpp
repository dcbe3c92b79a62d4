// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <string>
#include <vector>

#include "core/error.hpp"
#include "server/observe/metrics.hpp"

// The Prometheus text exposition (format 0.0.4) of the metric families.
namespace tidewhirl {

struct MetricsAnswer {
    unsigned status;
    std::string content_type;
    std::string body;
};

// Gathers the default registry and renders it: 200 with the exposition, or
// 500 with "encode failed: " and the renderer's error.
MetricsAnswer metrics_answer();

// The same answer for an already gathered snapshot. Families without series
// are left out before rendering.
MetricsAnswer metrics_answer(std::vector<metrics::FamilySnapshot> families);

// Renders families in name order and their series in label value order.
// Fails for a family without series or without a name.
Result<std::string> render_exposition(const std::vector<metrics::FamilySnapshot>& families);

}  // namespace tidewhirl
