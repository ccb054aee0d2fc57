/*
 * Renders the shared Metrics record and the control plane's ControlGauges as one Prometheus text
 * page. Small helpers append to a single growing string: family writes a family's HELP and TYPE
 * lines, sample and labelled write one value line each, and gauge and counter pair a header with
 * one unlabelled sample. renderMetrics calls them in a fixed order, gauges first and then
 * counters. Labelled families get their header once, followed by one line per entry of the label
 * array. Each atomic is loaded separately with relaxed order, so the numbers on one page may come
 * from slightly different moments.
 */
#include "server/metrics_text.h"

namespace morvo::svc {
namespace {

// Both header lines must come before a family's samples. The labelled families below therefore
// call this directly, once, before their loop of labelled() lines, rather than going through
// gauge() or counter().
void family(std::string& out, std::string_view name, std::string_view type, std::string_view help) {
  out.append("# HELP ").append(name).append(" ").append(help).append("\n");
  out.append("# TYPE ").append(name).append(" ").append(type).append("\n");
}

// An unlabelled sample is the family name, a space and the decimal value, for example
// morvo_sessions_active 3.
void sample(std::string& out, std::string_view name, int64_t value) {
  out.append(name).append(" ").append(std::to_string(value)).append("\n");
}

// Writes name{label="value"} value, for example morvo_sessions_ended_total{reason="done"} 12. The
// label value is copied between quotes as it stands; every caller here passes an entry of the
// constant label arrays from metrics.h.
void labelled(std::string& out, std::string_view name, std::string_view label,
              std::string_view labelValue, int64_t value) {
  out.append(name).append("{").append(label).append("=\"").append(labelValue).append("\"} ");
  out.append(std::to_string(value)).append("\n");
}

void gauge(std::string& out, std::string_view name, std::string_view help, int64_t value) {
  family(out, name, "gauge", help);
  sample(out, name, value);
}

void counter(std::string& out, std::string_view name, std::string_view help, int64_t value) {
  family(out, name, "counter", help);
  sample(out, name, value);
}

}  // namespace

// The 4096-byte reservation lets the page be appended into one buffer without regrowing it at each
// step.
std::string renderMetrics(const Metrics& m, const ControlGauges& c) {
  std::string out;
  out.reserve(4096);
  gauge(out, "morvo_sessions_active", "Test sessions running now.", Metrics::read(m.sessionsActive));
  gauge(out, "morvo_data_connections_held", "Admitted data connections open now.",
        Metrics::read(m.connectionsHeld));
  gauge(out, "morvo_data_connections_pending",
        "Data connections accepted whose hello has not arrived yet.",
        Metrics::read(m.connectionsPending));
  gauge(out, "morvo_budget_connections",
        "Data connections the service can serve at once (its connection budget).",
        Metrics::read(m.budgetTotal));
  gauge(out, "morvo_budget_reserved_connections",
        "Part of the connection budget reserved by running sessions.",
        Metrics::read(m.budgetReserved));
  // controlConnections is a size_t, and the sample helpers take int64_t, hence the cast.
  gauge(out, "morvo_control_connections", "Control-plane connections open now.",
        static_cast<int64_t>(c.controlConnections));
  gauge(out, "morvo_draining", "1 while the service refuses new sessions before stopping.",
        c.draining ? 1 : 0);

  counter(out, "morvo_sessions_started_total", "Test sessions started.",
          Metrics::read(m.sessionsStarted));
  family(out, "morvo_sessions_ended_total", "counter", "Test sessions ended, by reason.");
  // The label array and the sessionsEnded array are both sized by EndReason::count, so index i
  // names the same reason in both. A new enumerator needs its label added to kEndReasonLabels, or
  // the arrays stop matching.
  for (std::size_t i = 0; i < kEndReasonLabels.size(); ++i)
    labelled(out, "morvo_sessions_ended_total", "reason", kEndReasonLabels[i],
             Metrics::read(m.sessionsEnded[i]));
  family(out, "morvo_start_refusals_total", "counter", "Session starts refused, by reason.");
  // This loop has the same pairing as the one above, between kStartRefusalLabels and
  // startRefusals, both sized by StartRefusal::count.
  for (std::size_t i = 0; i < kStartRefusalLabels.size(); ++i)
    labelled(out, "morvo_start_refusals_total", "reason", kStartRefusalLabels[i],
             Metrics::read(m.startRefusals[i]));
  counter(out, "morvo_accept_errors_total",
          "Failed accepts on the data listeners (descriptors or buffers exhausted).",
          Metrics::read(m.acceptErrors));
  counter(out, "morvo_late_sweeps_total", "Heartbeat sweeps that ran more than 500 ms late.",
          Metrics::read(m.lateSweeps));
  counter(out, "morvo_heartbeat_bytes_sent_total", "Heartbeat bytes written to data connections.",
          Metrics::read(m.heartbeatBytesSent));
  // resultsLost arrives already as int64_t in ControlGauges, not as an atomic of the shared
  // record, so it is passed on without Metrics::read.
  counter(out, "morvo_results_lost_total",
          "Result rows the results store dropped (queue full) or failed to write.", c.resultsLost);
  return out;
}

}  // namespace morvo::svc
