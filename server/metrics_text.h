// The service's metrics in the Prometheus text exposition format (version 0.0.4): one HELP and
// one TYPE line per family, then its samples; labelled families list every label value, zeros
// included, so a scraper sees each series from the first scrape on.
// Pure function of what it is given; thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "server/metrics.h"

namespace morvo::svc {

inline constexpr std::string_view kPrometheusContentType = "text/plain; version=0.0.4; charset=utf-8";

// What the control plane knows beyond the shared record.
struct ControlGauges {
  std::size_t controlConnections = 0;
  bool draining = false;
  int64_t resultsLost = 0;  // the results store's rows dropped or not written, ever
};

std::string renderMetrics(const Metrics& m, const ControlGauges& c);

}  // namespace morvo::svc
