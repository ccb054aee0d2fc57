/*
 * Keeps the fleet's shared state in PostgreSQL: one table of data nodes with their budgets and
 * reservation counts, and one of sessions with their placement, client reports, node tallies and
 * whether the result has been taken. Nodes register, heartbeat and leave. Control nodes reserve a
 * place for each new session, write report batches and end sessions. A sweep ends the sessions of
 * silent nodes and overdue sessions, writeTally records a node's counts, and takeResults hands
 * each ended row out once. Ends that release one reservation go through endInTx, which locks the
 * session row before the node row and notifies the node at commit. migrateSchema must have run
 * before any of these.
 */
#include "server/fleet/registry.h"

#include <algorithm>
#include <charconv>

namespace morvo::svc::fleet {
namespace {

using Param = std::optional<std::string>;

std::string num(int64_t v) { return std::to_string(v); }
// An absent value becomes a null parameter, so the column is stored as NULL.
Param optNum(const std::optional<int64_t>& v) {
  return v ? Param(std::to_string(*v)) : std::nullopt;
}

// Each slice becomes "base:count", joined by commas: slices {20000,5} and {20005,5} give
// "20000:5,20005:5", which parseSlices reads back.
std::string slicesText(const std::vector<PortSlice>& slices) {
  std::string out;
  for (const auto& s : slices) {
    if (!out.empty()) out += ",";
    out += std::to_string(s.base) + ":" + std::to_string(s.count);
  }
  return out;
}

std::vector<PortSlice> parseSlices(std::string_view text) {
  std::vector<PortSlice> out;
  while (!text.empty()) {
    const auto comma = text.find(',');
    const std::string_view one = text.substr(0, comma);
    // A part without a colon, such as the "x" in "20000:5,x", is skipped. A part whose two numbers
    // are not both above zero after parsing is dropped as well.
    const auto colon = one.find(':');
    PortSlice s;
    if (colon != std::string_view::npos) {
      std::from_chars(one.data(), one.data() + colon, s.base);
      std::from_chars(one.data() + colon + 1, one.data() + one.size(), s.count);
      if (s.base > 0 && s.count > 0) out.push_back(s);
    }
    // The last part has no comma after it, so the loop ends here.
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return out;
}

// A text[] literal of hex session ids (nothing in them needs quoting).
std::string textArray(const std::vector<std::string>& ids) {
  // Ids "ab" and "cd" give "{ab,cd}"; an empty list gives "{}", though heartbeat returns before
  // building one.
  std::string out = "{";
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i) out += ",";
    out += ids[i];
  }
  return out + "}";
}

// This is interval text for the $n::interval casts: a node whose last seen time is older than this
// counts as gone.
const std::string kSilent = std::to_string(kNodeSilent.count()) + " seconds";
// The first key of the per-address advisory locks (the second is the address's hash); the
// two-key locks never meet the migrations' one-key lock.
const std::string kAddressLockSpace = "1836020342";
// A row whose node has not sent its tally waits until the node would count as gone: a lost
// node's sessions are then marked as such before their rows are written.
const std::string kUntalliedWait = std::to_string(kNodeSilent.count() + 2) + " seconds";

// Inside a transaction: marks the session ended, returns its node's reservation and tells the
// node. Empty when the session had ended already.
std::expected<std::optional<std::string>, std::string> endInTx(pg::Connection& c,
                                                               std::string_view id,
                                                               std::string_view reason) {
  // The ended IS NULL condition makes ending idempotent. A second end matches no row and returns
  // an empty optional, and only the first end gets the node and reservation to release.
  auto r = c.exec(
      "UPDATE fleet_sessions SET ended = now(), end_reason = $2 "
      "WHERE id = $1 AND ended IS NULL RETURNING node, reservation",
      {std::string(id), std::string(reason)});
  if (!r) return std::unexpected(r.error());
  if (r->rows() == 0) return std::optional<std::string>();
  std::string node(r->text(0, 0));
  const std::string reservation(r->text(0, 1));
  // The floor at zero keeps the counters from going negative. A node reserved 0 after a reset,
  // minus 100, stays at 0.
  auto u = c.exec(
      "UPDATE fleet_nodes SET reserved = greatest(reserved - $2::bigint, 0), "
      "sessions = greatest(sessions - 1, 0) WHERE id = $1",
      {node, reservation});
  if (!u) return std::unexpected(u.error());
  // Delivered at commit, and only then.
  auto n = c.exec("SELECT pg_notify($1, $2)",
                  {std::string(kEndChannel), node + " " + std::string(id)});
  if (!n) return std::unexpected(n.error());
  return std::optional<std::string>(std::move(node));
}

}  // namespace

// Statements are listed in order. The partial indexes serve the by-node lookups of open sessions,
// takeResults' scan of unrecorded rows by end time, and reserve's per-address count of recent
// starts.
std::expected<void, std::string> migrateSchema(pg::Connection& c) {
  return pg::migrate(
      c, "fleet",
      {R"(CREATE TABLE fleet_nodes (
            id text PRIMARY KEY,
            host text NOT NULL,
            slices text NOT NULL,
            budget bigint NOT NULL,
            max_sessions integer NOT NULL,
            reserved bigint NOT NULL DEFAULT 0,
            sessions integer NOT NULL DEFAULT 0,
            draining boolean NOT NULL DEFAULT false,
            seen timestamptz NOT NULL DEFAULT now(),
            registered timestamptz NOT NULL DEFAULT now())
       )",
       R"(CREATE TABLE fleet_sessions (
            id text PRIMARY KEY,
            node text NOT NULL REFERENCES fleet_nodes(id),
            slice integer NOT NULL,
            reservation bigint NOT NULL,
            tier_asked bigint NOT NULL,
            tier_granted bigint NOT NULL,
            address_key text NOT NULL,
            network text NOT NULL,
            user_agent text NOT NULL,
            started timestamptz NOT NULL DEFAULT now(),
            expires timestamptz NOT NULL,
            last_report timestamptz NOT NULL DEFAULT now(),
            reports bigint NOT NULL DEFAULT 0,
            opened bigint, failed bigint, live bigint, broken bigint, rejected bigint,
            ser_peak bigint, ser_estimate bigint, ser_last_live bigint,
            ser_broken bigint NOT NULL DEFAULT 0, ser_rejected bigint NOT NULL DEFAULT 0,
            ser_settled boolean NOT NULL DEFAULT false,
            ended timestamptz,
            end_reason text,
            tallied boolean NOT NULL DEFAULT false,
            admitted bigint NOT NULL DEFAULT 0, refused bigint NOT NULL DEFAULT 0,
            evicted bigint NOT NULL DEFAULT 0, cut bigint NOT NULL DEFAULT 0,
            nat_limit bigint, nat_mode text, sporadic_cuts bigint, cut_every_ms bigint,
            recorded boolean NOT NULL DEFAULT false)
       )",
       "CREATE INDEX fleet_sessions_running ON fleet_sessions (node) WHERE ended IS NULL",
       "CREATE INDEX fleet_sessions_unrecorded ON fleet_sessions (ended) WHERE NOT recorded",
       "CREATE INDEX fleet_sessions_address ON fleet_sessions (address_key, started)"});
}

std::expected<void, std::string> registerNode(pg::Connection& c, const NodeInfo& n) {
  return c.transaction([&](pg::Connection& tx) -> std::expected<void, std::string> {
    // A node that registers again keeps its row: its host, slices and limits are replaced,
    // draining is cleared and seen is set to now.
    auto r = tx.exec(
        "INSERT INTO fleet_nodes (id, host, slices, budget, max_sessions) "
        "VALUES ($1, $2, $3, $4, $5) ON CONFLICT (id) DO UPDATE SET host = $2, slices = $3, "
        "budget = $4, max_sessions = $5, draining = false, seen = now(), registered = now()",
        {n.id, n.host, slicesText(n.slices), num(n.budget), num(n.maxSessions)});
    if (!r) return std::unexpected(r.error());
    // Lock the row before ending its leftovers, so a racing reservation sees the reset.
    auto l = tx.exec("SELECT 1 FROM fleet_nodes WHERE id = $1 FOR UPDATE", {n.id});
    if (!l) return std::unexpected(l.error());
    // Sessions left open by the node's previous run end as 'data_node_restart'. They do not go
    // through endInTx, so no notice is sent, and the counters are zeroed together below.
    auto e = tx.exec(
        "UPDATE fleet_sessions SET ended = now(), end_reason = 'data_node_restart' "
        "WHERE node = $1 AND ended IS NULL",
        {n.id});
    if (!e) return std::unexpected(e.error());
    // Zeroing is correct here because every open session on the node has just ended.
    auto z = tx.exec("UPDATE fleet_nodes SET reserved = 0, sessions = 0 WHERE id = $1", {n.id});
    if (!z) return std::unexpected(z.error());
    return {};
  });
}

std::expected<std::vector<std::string>, std::string> heartbeat(
    pg::Connection& c, const NodeInfo& n, bool draining, const std::vector<std::string>& local) {
  auto r = c.exec("UPDATE fleet_nodes SET seen = now(), draining = $2 WHERE id = $1 RETURNING id",
                  {n.id, std::string(draining ? "true" : "false")});
  if (!r) return std::unexpected(r.error());
  // No row for the node means registering it again, which also ends any sessions still recorded as
  // open on it.
  if (r->rows() == 0) {
    if (auto reg = registerNode(c, n); !reg) return std::unexpected(reg.error());
  }
  std::vector<std::string> ended;
  // With no local sessions there is nothing to check, and no query is run.
  if (local.empty()) return ended;
  // Returns the local ids that have ended, or whose row names another node, so the node can close
  // them. Ids the table does not know are not returned.
  auto q = c.exec(
      "SELECT id FROM fleet_sessions WHERE id = ANY($1::text[]) AND (ended IS NOT NULL OR node "
      "<> $2)",
      {textArray(local), n.id});
  if (!q) return std::unexpected(q.error());
  for (int i = 0; i < q->rows(); ++i) ended.emplace_back(q->text(i, 0));
  return ended;
}

std::expected<void, std::string> leave(pg::Connection& c, std::string_view nodeId) {
  return c.transaction([&](pg::Connection& tx) -> std::expected<void, std::string> {
    auto l = tx.exec("SELECT 1 FROM fleet_nodes WHERE id = $1 FOR UPDATE", {std::string(nodeId)});
    if (!l) return std::unexpected(l.error());
    auto e = tx.exec(
        "UPDATE fleet_sessions SET ended = now(), end_reason = 'shutdown' "
        "WHERE node = $1 AND ended IS NULL",
        {std::string(nodeId)});
    if (!e) return std::unexpected(e.error());
    // Setting seen back a day makes the node count as silent at once, for reserve's candidates and
    // for sweep.
    auto z = tx.exec(
        "UPDATE fleet_nodes SET reserved = 0, sessions = 0, draining = true, "
        "seen = now() - interval '1 day' WHERE id = $1",
        {std::string(nodeId)});
    if (!z) return std::unexpected(z.error());
    return {};
  });
}

// The outer expected carries database errors and the inner one carries a refusal with its retry
// delay.
std::expected<std::expected<Placement, Refused>, std::string> reserve(pg::Connection& c,
                                                                     const SessionRequest& req) {
  std::expected<Placement, Refused> out = std::unexpected(Refused{});
  auto tx = c.transaction([&](pg::Connection& t) -> std::expected<void, std::string> {
    // out is reset at the top of the body, so the value returned reflects only what the body's
    // last run decided.
    out = std::unexpected(Refused{});
    // Starts from one address are counted one at a time across the fleet: two control nodes
    // counting the same sessions at once would each admit one more than the limit. The count
    // below then runs after the lock, on what the other start committed.
    if (auto g = t.exec("SELECT pg_advisory_xact_lock($1::integer, hashtext($2))",
                        {kAddressLockSpace, req.addressKey});
        !g)
      return std::unexpected(g.error());
    // The address's own limits first: one address cannot make the others wait.
    auto a = t.exec(
        "SELECT count(*) FILTER (WHERE ended IS NULL), count(*), "
        "coalesce(ceil(3600 - extract(epoch FROM now() - min(started))), 1)::bigint "
        "FROM fleet_sessions WHERE address_key = $1 AND started > now() - interval '1 hour'",
        {req.addressKey});
    if (!a) return std::unexpected(a.error());
    // Too many open sessions from this address is refused with a 30-second retry.
    if (a->int64(0, 0).value_or(0) >= req.maxPerAddress) {
      out = std::unexpected(Refused{Refusal::perAddress, 30});
      return {};
    }
    if (a->int64(0, 1).value_or(0) >= req.startsPerHour) {
      // The rate refusal tells the client to retry when the oldest start leaves the hour, and
      // never sooner than 1 second.
      out = std::unexpected(Refused{Refusal::rate, std::max<int64_t>(1, a->int64(0, 2).value_or(1))});
      return {};
    }
    const std::string res = num(req.reservation);
    // Every live node's row, locked in one order (no deadlock between control nodes) and read
    // as the last committed reservation left it: the choice below cannot go stale.
    auto cand = t.exec(
        "SELECT id, budget - reserved, sessions < max_sessions, host, slices FROM fleet_nodes "
        "WHERE seen > now() - $1::interval AND NOT draining ORDER BY id FOR UPDATE",
        {kSilent});
    if (!cand) return std::unexpected(cand.error());
    int best = -1;
    int64_t bestFree = 0;
    bool fullOfSessions = false;
    for (int i = 0; i < cand->rows(); ++i) {
      // A node without room for the whole reservation is passed over. A node with room but at its
      // session limit only marks fullOfSessions.
      const int64_t free = cand->int64(i, 1).value_or(0);
      if (free < req.reservation) continue;
      if (cand->text(i, 2) != "t") {
        fullOfSessions = true;
        continue;
      }
      // The candidate with the most free budget wins, and a tie keeps the first in id order. With
      // free 500 and 800 and a reservation of 300, the second node is chosen.
      if (best < 0 || free > bestFree) {
        best = i;
        bestFree = free;
      }
    }
    if (best < 0) {
      // tooMany means some node had the budget but every such node was at its session limit. busy
      // covers everything else, including no live node at all.
      out = std::unexpected(Refused{fullOfSessions ? Refusal::tooMany : Refusal::busy, 30});
      return {};
    }
    Placement p;
    p.nodeId = std::string(cand->text(best, 0));
    p.host = std::string(cand->text(best, 3));
    const std::string slicesTextValue(cand->text(best, 4));
    // The node's counters are raised before the slice is chosen, inside the same transaction as
    // the insert below.
    auto u = t.exec(
        "UPDATE fleet_nodes SET reserved = reserved + $2::bigint, sessions = sessions + 1 "
        "WHERE id = $1",
        {p.nodeId, res});
    if (!u) return std::unexpected(u.error());
    const auto slices = parseSlices(slicesTextValue);
    // A node with no usable slice yields an error, not a refusal.
    if (slices.empty()) return std::unexpected("node " + p.nodeId + " registered no ports");
    // The node's row is locked by now: the load per slice cannot change under us.
    auto load = t.exec(
        "SELECT slice, sum(reservation)::bigint FROM fleet_sessions "
        "WHERE node = $1 AND ended IS NULL GROUP BY slice",
        {p.nodeId});
    if (!load) return std::unexpected(load.error());
    // Each slice's room starts at 0 and loses the reservations of the open sessions on it, so
    // pickShard sees the same negated counts as DataShards::attach. Loads {0:300, 1:100} on three
    // slices give {-300, -100, 0}, and the third slice is picked. Slice numbers outside the node's
    // list are ignored.
    std::vector<int64_t> room(slices.size(), 0);
    for (int i = 0; i < load->rows(); ++i) {
      const auto s = load->int64(i, 0).value_or(-1);
      if (s >= 0 && static_cast<std::size_t>(s) < room.size())
        room[static_cast<std::size_t>(s)] -= load->int64(i, 1).value_or(0);
    }
    const std::size_t at = pickShard(room);
    p.slice = slices[at];
    // The row stores the slice's index, not its ports, and the expiry is converted from Unix
    // seconds.
    auto ins = t.exec(
        "INSERT INTO fleet_sessions (id, node, slice, reservation, tier_asked, tier_granted, "
        "address_key, network, user_agent, expires) "
        "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, to_timestamp($10::bigint))",
        {req.id, p.nodeId, num(static_cast<int64_t>(at)), res, num(req.tierAsked),
         num(req.tierGranted), req.addressKey, req.network, req.userAgent,
         num(req.expiresUnix)});
    if (!ins) return std::unexpected(ins.error());
    out = std::move(p);
    return {};
  });
  if (!tx) return std::unexpected(tx.error());
  return out;
}

std::expected<Written, std::string> writeReports(pg::Connection& c, std::string_view sessionId,
                                                 const Batch& b) {
  // gone means the session has no open row; deferred means a non-final batch arrived before
  // kReportWriteEvery had passed since the last write.
  Written out = Written::gone;
  auto tx = c.transaction([&](pg::Connection& t) -> std::expected<void, std::string> {
    out = Written::gone;
    auto r = t.exec(
        "SELECT ser_peak, ser_estimate, ser_last_live, ser_broken, ser_rejected, ser_settled, "
        "last_report <= now() - $2::interval FROM fleet_sessions "
        "WHERE id = $1 AND ended IS NULL FOR UPDATE",
        {std::string(sessionId), std::to_string(kReportWriteEvery.count()) + " seconds"});
    if (!r) return std::unexpected(r.error());
    if (r->rows() == 0) return {};
    // Column 6 holds the database's "t" or "f" for whether the last write is old enough; a final
    // batch is written regardless.
    if (!b.final && r->text(0, 6) != "t") {
      out = Written::deferred;
      return {};
    }
    // The series resumes from the stored state. Peak, estimate and last live may be NULL, while
    // broken and rejected default to 0.
    ReportSeries::State st;
    st.peakLive = r->int64(0, 0);
    st.estimate = r->int64(0, 1);
    st.lastLive = r->int64(0, 2);
    st.broken = r->int64(0, 3).value_or(0);
    st.rejected = r->int64(0, 4).value_or(0);
    st.settled = r->text(0, 5) == "t";
    ReportSeries series(st);
    for (const auto& rep : b.reports) series.note(rep.live, rep.broken, rep.rejected);
    st = series.state();
    // The opened, failed, live, broken and rejected columns take the batch's last report. An empty
    // batch has no last report, so those columns are written as NULL.
    const ReportCounters last = b.reports.empty() ? ReportCounters{} : b.reports.back();
    auto u = t.exec(
        "UPDATE fleet_sessions SET last_report = now(), reports = reports + $2::bigint, "
        "opened = $3, failed = $4, live = $5, broken = $6, rejected = $7, ser_peak = $8, "
        "ser_estimate = $9, ser_last_live = $10, ser_broken = $11, ser_rejected = $12, "
        "ser_settled = $13 WHERE id = $1",
        {std::string(sessionId), num(static_cast<int64_t>(b.reports.size())),
         optNum(last.opened), optNum(last.failed), optNum(last.live), optNum(last.broken),
         optNum(last.rejected), optNum(st.peakLive), optNum(st.estimate), optNum(st.lastLive),
         num(st.broken), num(st.rejected), std::string(st.settled ? "true" : "false")});
    if (!u) return std::unexpected(u.error());
    if (b.final) {
      // A final batch ends the session in the same transaction, so its last report and its end
      // commit together.
      auto e = endInTx(t, sessionId, b.reason);
      if (!e) return std::unexpected(e.error());
    }
    out = Written::written;
    return {};
  });
  if (!tx) return std::unexpected(tx.error());
  return out;
}

std::expected<bool, std::string> endSession(pg::Connection& c, std::string_view sessionId,
                                            std::string_view reason) {
  bool ended = false;
  auto tx = c.transaction([&](pg::Connection& t) -> std::expected<void, std::string> {
    auto e = endInTx(t, sessionId, reason);
    if (!e) return std::unexpected(e.error());
    // true only when this call ended the session; false when it had ended already.
    ended = e->has_value();
    return {};
  });
  if (!tx) return std::unexpected(tx.error());
  return ended;
}

std::expected<std::vector<Ended>, std::string> sweep(pg::Connection& c,
                                                     std::chrono::seconds ttl) {
  std::vector<Ended> out;
  auto tx = c.transaction([&](pg::Connection& t) -> std::expected<void, std::string> {
    out.clear();
    // Nodes gone silent: their sessions end and their reservations are released. Session rows
    // are locked before node rows, as everywhere a session ends, so sweeps and final reports
    // never wait on each other in a circle.
    auto e = t.exec(
        "UPDATE fleet_sessions SET ended = now(), end_reason = 'data_node_lost' "
        "WHERE ended IS NULL AND node IN (SELECT id FROM fleet_nodes "
        "WHERE seen <= now() - $1::interval) RETURNING id, node",
        {kSilent});
    if (!e) return std::unexpected(e.error());
    for (int j = 0; j < e->rows(); ++j)
      out.push_back(Ended{std::string(e->text(j, 0)), std::string(e->text(j, 1)),
                          "data_node_lost"});
    // A final report that came after its node died says what the client saw (all its
    // connections gone at once), which is no carrier limit: such sessions, ended but never
    // tallied by their node, are marked as what they are before their rows are written.
    auto relabel = t.exec(
        "UPDATE fleet_sessions SET end_reason = 'data_node_lost' "
        "WHERE ended IS NOT NULL AND NOT tallied AND NOT recorded "
        "AND end_reason <> 'data_node_lost' AND node IN (SELECT id FROM fleet_nodes "
        "WHERE seen <= now() - $1::interval) RETURNING id, node",
        {kSilent});
    if (!relabel) return std::unexpected(relabel.error());
    for (int j = 0; j < relabel->rows(); ++j)
      out.push_back(Ended{std::string(relabel->text(j, 0)), std::string(relabel->text(j, 1)),
                          "data_node_lost"});
    // Only silent nodes with something to clear are written.
    auto z = t.exec(
        "UPDATE fleet_nodes SET reserved = 0, sessions = 0 "
        "WHERE seen <= now() - $1::interval AND (reserved > 0 OR sessions > 0)",
        {kSilent});
    if (!z) return std::unexpected(z.error());
    // Lifetime over, or no report for the ttl.
    auto due = t.exec(
        "SELECT id, CASE WHEN expires <= now() THEN 'lifetime' ELSE 'expired' END "
        "FROM fleet_sessions WHERE ended IS NULL AND (expires <= now() OR "
        "last_report <= now() - $1::interval) FOR UPDATE SKIP LOCKED",
        {std::to_string(ttl.count()) + " seconds"});
    if (!due) return std::unexpected(due.error());
    for (int i = 0; i < due->rows(); ++i) {
      const std::string id(due->text(i, 0));
      const std::string reason(due->text(i, 1));
      auto e = endInTx(t, id, reason);
      if (!e) return std::unexpected(e.error());
      // An empty result means the session had already ended, and it is not listed.
      if (*e) out.push_back(Ended{id, **e, reason});
    }
    return {};
  });
  if (!tx) return std::unexpected(tx.error());
  return out;
}

std::expected<void, std::string> writeTally(pg::Connection& c, std::string_view sessionId,
                                            const Tally& t) {
  // Emulator settings stay NULL when the tally has none; an empty mode string is also stored as
  // NULL.
  Param natLimit, natMode, cuts, cutEvery;
  if (t.emulator) {
    natLimit = optNum(t.emulator->natLimit);
    if (!t.emulator->natMode.empty()) natMode = t.emulator->natMode;
    cuts = optNum(t.emulator->sporadicCuts);
    cutEvery = optNum(t.emulator->cutEveryMs);
  }
  // $10 is true for an empty tally. Such a tally is written only when the row is not tallied yet,
  // which still sets tallied so takeResults need not wait for it. A tally with counts is always
  // written, whether or not the session has ended.
  auto r = c.exec(
      "UPDATE fleet_sessions SET tallied = true, admitted = $2, refused = $3, evicted = $4, "
      "cut = $5, nat_limit = $6, nat_mode = $7, sporadic_cuts = $8, cut_every_ms = $9 "
      "WHERE id = $1 AND NOT (tallied AND $10)",
      {std::string(sessionId), num(t.admitted), num(t.refused), num(t.evicted), num(t.cut),
       natLimit, natMode, cuts, cutEvery,
       // An empty tally (no connection came) never replaces one with counts.
       std::string(t.admitted == 0 && t.refused == 0 && t.evicted == 0 && t.cut == 0 &&
                           !t.emulator
                       ? "true"
                       : "false")});
  if (!r) return std::unexpected(r.error());
  return {};
}

std::expected<std::vector<ResultRow>, std::string> takeResults(pg::Connection& c, int limit) {
  // Rows are marked and returned in one statement: ended, not yet recorded, and either tallied or
  // ended longer ago than kUntalliedWait. The oldest ended come first, up to limit, and SKIP
  // LOCKED lets two callers take disjoint rows. Times are milliseconds since the epoch.
  auto r = c.exec(
      "UPDATE fleet_sessions SET recorded = true WHERE id IN ("
      "  SELECT id FROM fleet_sessions WHERE ended IS NOT NULL AND NOT recorded "
      "  AND (tallied OR ended <= now() - $2::interval) ORDER BY ended LIMIT $1 "
      "  FOR UPDATE SKIP LOCKED) "
      "RETURNING (extract(epoch FROM started) * 1000)::bigint, "
      "(extract(epoch FROM ended) * 1000)::bigint, end_reason, network, user_agent, "
      "tier_asked, tier_granted, reports, opened, failed, live, broken, rejected, ser_peak, "
      "ser_estimate, admitted, refused, evicted, cut, nat_limit, nat_mode, sporadic_cuts, "
      "cut_every_ms",
      {num(limit), kUntalliedWait});
  if (!r) return std::unexpected(r.error());
  std::vector<ResultRow> rows;
  for (int i = 0; i < r->rows(); ++i) {
    ResultRow row;
    row.startedMs = r->int64(i, 0).value_or(0);
    row.endedMs = r->int64(i, 1).value_or(0);
    row.reason = std::string(r->text(i, 2));
    row.network = std::string(r->text(i, 3));
    row.userAgent = std::string(r->text(i, 4));
    row.tierAsked = r->int64(i, 5).value_or(0);
    row.tierGranted = r->int64(i, 6).value_or(0);
    row.reports = r->int64(i, 7).value_or(0);
    row.opened = r->int64(i, 8);
    row.failed = r->int64(i, 9);
    row.live = r->int64(i, 10);
    row.broken = r->int64(i, 11);
    row.rejected = r->int64(i, 12);
    row.peakLive = r->int64(i, 13);
    row.estimate = r->int64(i, 14);
    row.admitted = r->int64(i, 15).value_or(0);
    row.refused = r->int64(i, 16).value_or(0);
    row.evicted = r->int64(i, 17).value_or(0);
    row.cut = r->int64(i, 18).value_or(0);
    // Emulator settings are returned only when the row has a NAT limit or a cut count; a stored
    // mode alone does not produce them.
    if (!r->isNull(i, 19) || !r->isNull(i, 21)) {
      EmulatorSettings e;
      e.natLimit = r->int64(i, 19);
      if (!r->isNull(i, 20)) e.natMode = std::string(r->text(i, 20));
      e.sporadicCuts = r->int64(i, 21);
      e.cutEveryMs = r->int64(i, 22);
      row.emulator = std::move(e);
    }
    rows.push_back(std::move(row));
  }
  // Recorded rows are deleted once they ended more than two hours ago, beyond the one-hour window
  // that reserve counts per address.
  auto prune = c.exec(
      "DELETE FROM fleet_sessions WHERE recorded AND ended < now() - interval '2 hours'");
  if (!prune) return std::unexpected(prune.error());
  return rows;
}

}  // namespace morvo::svc::fleet
