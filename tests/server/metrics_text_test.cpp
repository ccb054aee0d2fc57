// The Prometheus text rendering: every family once with HELP and TYPE, labelled families with
// every label value (zeros included), values as recorded.
#include "server/metrics_text.h"

#include <gtest/gtest.h>

#include <map>
#include <sstream>

namespace morvo::svc {
namespace {

// Each family gets a distinct value so that a swapped or missing series shows up as a mismatch,
// not as a coincidental match.
TEST(MetricsText, RendersEveryFamilyWithItsValues) {
  Metrics m;
  Metrics::add(m.sessionsActive, 3);
  Metrics::add(m.connectionsHeld, 12000);
  Metrics::add(m.connectionsPending, 17);
  Metrics::add(m.budgetTotal, 40000);
  Metrics::add(m.budgetReserved, 20000);
  Metrics::add(m.sessionsStarted, 9);
  // Two done endings and one expired leave done at 2, expired at 1, and lifetime and other at 0,
  // which must still be rendered.
  m.ended(EndReason::done);
  m.ended(EndReason::done);
  m.ended(EndReason::expired);
  m.refused(StartRefusal::busy);
  m.refused(StartRefusal::rate);
  m.refused(StartRefusal::rate);
  Metrics::add(m.acceptErrors, 4);
  Metrics::add(m.lateSweeps, 1);
  // 123456789012 is above 2^32 (4294967296), so a counter cut to 32 bits would fail this value.
  Metrics::add(m.heartbeatBytesSent, 123456789012);
  // The three control gauges come out as control connections 42, draining 1 and results lost 5,
  // per the expected map.
  const std::string text = renderMetrics(m, ControlGauges{42, true, 5});

  // Keys are whole series as they appear before the value, label braces and quoting included;
  // values are compared as text.
  const std::map<std::string, std::string> want = {
      {"morvo_sessions_active", "3"},
      {"morvo_data_connections_held", "12000"},
      {"morvo_data_connections_pending", "17"},
      {"morvo_budget_connections", "40000"},
      {"morvo_budget_reserved_connections", "20000"},
      {"morvo_control_connections", "42"},
      {"morvo_draining", "1"},
      {"morvo_sessions_started_total", "9"},
      {"morvo_sessions_ended_total{reason=\"done\"}", "2"},
      {"morvo_sessions_ended_total{reason=\"expired\"}", "1"},
      {"morvo_sessions_ended_total{reason=\"lifetime\"}", "0"},
      {"morvo_sessions_ended_total{reason=\"other\"}", "0"},
      {"morvo_start_refusals_total{reason=\"busy\"}", "1"},
      {"morvo_start_refusals_total{reason=\"rate\"}", "2"},
      {"morvo_start_refusals_total{reason=\"per_address\"}", "0"},
      {"morvo_start_refusals_total{reason=\"shutting_down\"}", "0"},
      {"morvo_accept_errors_total", "4"},
      {"morvo_late_sweeps_total", "1"},
      {"morvo_heartbeat_bytes_sent_total", "123456789012"},
      {"morvo_results_lost_total", "5"},
  };
  std::map<std::string, std::string> samples;
  std::map<std::string, int> helps, types;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    ASSERT_FALSE(line.empty());
    if (line.starts_with("# HELP ")) {
      // The family name runs from offset 7, just past "# HELP ", to the next space: "# HELP
      // morvo_draining ..." gives morvo_draining.
      ++helps[line.substr(7, line.find(' ', 7) - 7)];
    } else if (line.starts_with("# TYPE ")) {
      const std::string rest = line.substr(7);
      const std::string name = rest.substr(0, rest.find(' '));
      const std::string type = rest.substr(rest.find(' ') + 1);
      // Names ending in _total must be typed counter, and every other name gauge.
      EXPECT_EQ(type, name.ends_with("_total") ? "counter" : "gauge") << line;
      ++types[name];
    } else {
      // The value follows the last space on the line; emplace fails on a repeated series, so a
      // duplicate line is reported.
      const auto sp = line.rfind(' ');
      ASSERT_NE(sp, std::string::npos) << line;
      EXPECT_TRUE(samples.emplace(line.substr(0, sp), line.substr(sp + 1)).second) << line;
    }
  }
  EXPECT_TRUE(text.ends_with("\n"));
  for (const auto& [series, value] : want) {
    ASSERT_TRUE(samples.contains(series)) << series;
    EXPECT_EQ(samples[series], value) << series;
  }
  // One series per label value, and each family introduced exactly once.
  EXPECT_EQ(samples.size(), 12 + kEndReasonLabels.size() + kStartRefusalLabels.size());
  for (const auto& [series, value] : samples) {
    // The family is the series up to its label brace. operator[] yields 0 for a family that never
    // had a HELP or TYPE line, so a missing line fails the check just as a repeated one does.
    const std::string family = series.substr(0, series.find('{'));
    EXPECT_EQ(helps[family], 1) << family;
    EXPECT_EQ(types[family], 1) << family;
  }
}

}  // namespace
}  // namespace morvo::svc
