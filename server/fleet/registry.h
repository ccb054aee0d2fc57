// The fleet's shared state in PostgreSQL: the data nodes (announced host, port slices,
// connection budget, reservations, liveness stamp) and the sessions (which node serves each,
// its reservation, the counters reported, its end). Every function is one short transaction
// on the connection given, so a control node keeps nothing between requests that another
// could not take over.
//
// Overbooking: a reservation locks the live nodes' rows (SELECT ... FOR UPDATE, in id order),
// so two control nodes reserving at once take turns and the second sees the first's
// reservation; the session row is inserted in the same transaction.
// Ending: UPDATE ... WHERE ended IS NULL RETURNING, so whoever ends a session (a final report,
// the expiry sweep of any control node, the loss of its data node) does it exactly once and
// returns its reservation in the same transaction.
//
// Thread-safety: as the connection's (one thread at a time per connection).
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "server/pacing.h"
#include "server/pg/pg.h"
#include "server/session_table.h"
#include "server/store/store.h"

namespace morvo::svc::fleet {

// A data node stamps its row this often; one silent for kNodeSilent counts as gone.
inline constexpr std::chrono::seconds kHeartbeatEvery{2};
inline constexpr std::chrono::seconds kNodeSilent{10};
// The channel that tells data nodes to end a session; payload "<nodeId> <sessionId>".
inline constexpr std::string_view kEndChannel = "morvo_fleet_end";
// A session's counters are written at most this often (a final report always is).
inline constexpr std::chrono::seconds kReportWriteEvery{1};

// Creates or upgrades the fleet's tables.
std::expected<void, std::string> migrateSchema(pg::Connection& c);

struct NodeInfo {
  std::string id;
  std::string host;  // the IPv4 address clients dial
  std::vector<PortSlice> slices;
  int64_t budget = 0;  // data connections it can hold
  int maxSessions = 0;
};

// Registers (or re-registers) a data node. Sessions left on it by an earlier run of the same
// node are ended ("data_node_restart"): their connections died with that run.
std::expected<void, std::string> registerNode(pg::Connection& c, const NodeInfo& n);

// Stamps the node alive; returns those of `local` (its sessions) that the fleet has ended,
// so it closes them even if it missed the notification. Re-registers when its row is gone.
std::expected<std::vector<std::string>, std::string> heartbeat(
    pg::Connection& c, const NodeInfo& n, bool draining, const std::vector<std::string>& local);

// A node that stops in order: its sessions end ("shutdown") and it stops counting as live.
std::expected<void, std::string> leave(pg::Connection& c, std::string_view nodeId);

struct SessionRequest {
  std::string id;
  int64_t tierAsked = 0;
  int64_t tierGranted = 0;
  int64_t reservation = 0;
  std::string addressKey;  // per-address limits (admission.h addressKey)
  std::string network;     // what the results keep of the address
  std::string userAgent;
  int64_t expiresUnix = 0;
  int maxPerAddress = 4;
  int startsPerHour = 60;
};

struct Placement {
  std::string nodeId;
  std::string host;
  PortSlice slice;
};

enum class Refusal { busy, tooMany, perAddress, rate };
struct Refused {
  Refusal why = Refusal::busy;
  int64_t retryAfterSec = 30;
};

// Picks the live, not draining node with the most free budget that fits the reservation,
// reserves on it, chooses its least loaded slice and inserts the session: one transaction.
// Outer error: the database failed; inner: the fleet refuses.
std::expected<std::expected<Placement, Refused>, std::string> reserve(pg::Connection& c,
                                                                     const SessionRequest& r);

// One report as the series needs it, plus the final one's reason.
struct Batch {
  std::vector<ReportCounters> reports;  // oldest first, not yet written
  bool final = false;
  std::string reason;        // stored reason of the final report
};
enum class Written { written, deferred, gone };
// Writes the batch unless the session's counters were written less than kReportWriteEvery
// ago (deferred; never for a final batch); gone when the session has ended or is unknown.
// A final batch ends the session, returns its reservation and tells its data node.
std::expected<Written, std::string> writeReports(pg::Connection& c, std::string_view sessionId,
                                                 const Batch& b);

struct Ended {
  std::string id;
  std::string nodeId;
  std::string reason;  // expired, lifetime, data_node_lost
};
// Ends what is over, exactly once across control nodes: sessions with no report for `ttl`,
// past their lifetime, or on a node silent for kNodeSilent (whose reservations are released;
// its sessions that ended without its tally are marked data_node_lost as well).
std::expected<std::vector<Ended>, std::string> sweep(pg::Connection& c, std::chrono::seconds ttl);

// Ends one session (reason as stored); false when it had ended already.
std::expected<bool, std::string> endSession(pg::Connection& c, std::string_view sessionId,
                                            std::string_view reason);

// The data plane's own tally of an ended session, from its data node.
struct Tally {
  int64_t admitted = 0, refused = 0, evicted = 0, cut = 0;
  std::optional<EmulatorSettings> emulator;
};
std::expected<void, std::string> writeTally(pg::Connection& c, std::string_view sessionId,
                                            const Tally& t);

// Ended sessions whose result row is due (their node's tally is in, or the node has had time
// to count as gone), each taken by exactly one caller; and old ended rows pruned.
std::expected<std::vector<ResultRow>, std::string> takeResults(pg::Connection& c, int limit);

}  // namespace morvo::svc::fleet
