/*
 * Thin ownership wrappers over libpq. describe reduces a connection string to a part that may be
 * logged, Result owns a PGresult and reads its fields with bounds checks, and Connection owns a
 * PGconn. Connection runs parameterised statements and scripts, turning each failure into a
 * one-line message and recording the SQLSTATE in lastSqlState_, which every exec clears first.
 * transaction builds on exec and retries on serialization failure or deadlock, and the
 * LISTEN/NOTIFY helpers poll the connection's socket. migrate applies numbered schema steps per
 * component inside one transaction.
 */
#include "server/pg/pg.h"

#include <libpq-fe.h>
#include <poll.h>

#include <cerrno>
#include <charconv>
#include <random>
#include <thread>

namespace morvo::pg {
namespace {

// libpq's messages end in a newline and may span lines ("DETAIL: ..."): one line for logs.
std::string oneLine(const char* msg) {
  // A null message becomes empty and so "unknown error", the text check tests for.
  std::string s = msg ? msg : "";
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  for (char& c : s)
    if (c == '\n' || c == '\r' || c == '\t') c = ' ';
  return s.empty() ? "unknown error" : s;
}

// NOTICEs ("relation ... already exists, skipping") would go to standard error unasked.
void ignoreNotice(void*, const char*) {}

// One fixed key for every component's migrations: morvo_schema itself is created under it.
constexpr const char* kMigrationLockKey = "7318072466200331001";

}  // namespace

// Only host, hostaddr, port and dbname are copied, so user, password and other keywords never
// reach the output; host wins over hostaddr.
std::string describe(const std::string& conninfo) {
  char* err = nullptr;
  PQconninfoOption* opts = PQconninfoParse(conninfo.c_str(), &err);
  // The parser's message may quote the text it stumbled on, which could be a password.
  if (err) PQfreemem(err);
  // Connection::open compares against this exact text.
  if (!opts) return "(malformed connection string)";
  std::string host, hostaddr, port, dbname;
  for (PQconninfoOption* o = opts; o->keyword; ++o) {
    if (!o->val) continue;
    const std::string_view k = o->keyword;
    if (k == "host") host = o->val;
    if (k == "hostaddr") hostaddr = o->val;
    if (k == "port") port = o->val;
    if (k == "dbname") dbname = o->val;
  }
  PQconninfoFree(opts);
  // Example: "host=db port=5432 dbname=runs password=x" gives "host=db port=5432 dbname=runs".
  std::string out = "host=" + (host.empty() ? (hostaddr.empty() ? "(default)" : hostaddr) : host);
  if (!port.empty()) out += " port=" + port;
  if (!dbname.empty()) out += " dbname=" + dbname;
  return out;
}

// ---- Result ----

void Result::Clear::operator()(PGresult* r) const { PQclear(r); }

int Result::rows() const { return res_ ? PQntuples(res_.get()) : 0; }
int Result::cols() const { return res_ ? PQnfields(res_.get()) : 0; }

bool Result::isNull(int r, int c) const {
  // Out-of-range cells count as NULL, so text returns an empty view and int64 returns nullopt for
  // them.
  if (!res_ || r < 0 || c < 0 || r >= rows() || c >= cols()) return true;
  return PQgetisnull(res_.get(), r, c) != 0;
}

std::string_view Result::text(int r, int c) const {
  if (isNull(r, c)) return {};
  // The view points into the PGresult and is valid only while this Result holds it.
  return {PQgetvalue(res_.get(), r, c),
          static_cast<std::size_t>(PQgetlength(res_.get(), r, c))};
}

std::optional<int64_t> Result::int64(int r, int c) const {
  if (isNull(r, c)) return std::nullopt;
  const std::string_view t = text(r, c);
  int64_t v = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  // The whole cell must parse: "12a" and "" give nullopt, "-5" gives -5.
  if (t.empty() || ec != std::errc() || p != t.data() + t.size()) return std::nullopt;
  return v;
}

// The command tag, which transaction uses to tell a real COMMIT from a ROLLBACK.
std::string_view Result::command() const {
  if (!res_) return {};
  const char* s = PQcmdStatus(res_.get());
  return s ? std::string_view(s) : std::string_view();
}

long Result::affected() const {
  if (!res_) return 0;
  const char* n = PQcmdTuples(res_.get());
  long v = 0;
  if (!n || !*n) return 0;
  // An empty count, as libpq gives for commands without one, or unparsable text leaves 0.
  std::from_chars(n, n + std::char_traits<char>::length(n), v);
  return v;
}

// ---- Connection ----

void Connection::Finish::operator()(PGconn* c) const { PQfinish(c); }

std::expected<Connection, std::string> Connection::open(const std::string& conninfo) {
  const std::string where = describe(conninfo);
  // The message leaves out the connection string, which may carry a password.
  if (where == "(malformed connection string)")
    return std::unexpected("PostgreSQL: malformed connection string (not shown)");
  Connection c;
  c.where_ = where;
  c.conn_.reset(PQconnectdb(conninfo.c_str()));
  // PQconnectdb returns null only when it cannot allocate.
  if (!c.conn_) return std::unexpected("PostgreSQL " + where + ": out of memory");
  if (PQstatus(c.conn_.get()) != CONNECTION_OK)
    return std::unexpected("PostgreSQL " + where + ": " + c.connectionError());
  // Notices are silenced only on a connection that opened successfully.
  PQsetNoticeProcessor(c.conn_.get(), ignoreNotice, nullptr);
  return c;
}

bool Connection::ok() const { return conn_ && PQstatus(conn_.get()) == CONNECTION_OK; }

// PQreset closes and reopens with the same parameters; a never-opened Connection cannot reconnect.
bool Connection::reconnect() {
  if (!conn_) return false;
  PQreset(conn_.get());
  return ok();
}

std::string Connection::connectionError() const {
  return conn_ ? oneLine(PQerrorMessage(conn_.get())) : "not connected";
}

// A null result means the connection itself failed; any status but the three successes becomes an
// error carrying its SQLSTATE.
std::expected<Result, std::string> Connection::check(Result r) {
  PGresult* res = r.get();
  if (!res) return std::unexpected(connectionError());
  const ExecStatusType st = PQresultStatus(res);
  if (st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK || st == PGRES_EMPTY_QUERY) return r;
  if (const char* code = PQresultErrorField(res, PG_DIAG_SQLSTATE)) lastSqlState_ = code;
  // The server's own words without the "ERROR:  " and CONTEXT decoration; libpq's whole
  // message when the server sent none (a lost connection).
  const char* primary = PQresultErrorField(res, PG_DIAG_MESSAGE_PRIMARY);
  std::string msg = primary ? oneLine(primary) : oneLine(PQresultErrorMessage(res));
  // An empty server message falls back to the connection's error text.
  if (msg == "unknown error") msg = connectionError();
  if (!lastSqlState_.empty()) msg += " (SQLSTATE " + lastSqlState_ + ")";
  return std::unexpected(msg);
}

std::expected<Result, std::string> Connection::exec(std::string_view sql, Params params) {
  // Overload for braced lists such as {name, value}.
  return exec(sql, std::span<const std::optional<std::string>>(params.begin(), params.size()));
}

std::expected<Result, std::string> Connection::exec(
    std::string_view sql, std::span<const std::optional<std::string>> params) {
  // Cleared so the state always describes this statement, which transaction reads right after.
  lastSqlState_.clear();
  if (!conn_) return std::unexpected("not connected");
  std::vector<const char*> values;
  values.reserve(params.size());
  // nullopt becomes a SQL NULL; all parameters go as text, and results come back as text.
  for (const auto& p : params) values.push_back(p ? p->c_str() : nullptr);
  const std::string text(sql);  // libpq wants it NUL-terminated
  return check(Result(PQexecParams(conn_.get(), text.c_str(), static_cast<int>(values.size()),
                                   nullptr, values.data(), nullptr, nullptr, 0)));
}

std::expected<void, std::string> Connection::execScript(std::string_view sql) {
  lastSqlState_.clear();
  if (!conn_) return std::unexpected("not connected");
  const std::string text(sql);
  // The simple protocol runs every statement; an error stops the script there and is the
  // result returned.
  auto r = check(Result(PQexec(conn_.get(), text.c_str())));
  if (!r) return std::unexpected(r.error());
  return {};
}

std::expected<void, std::string> Connection::transaction(
    const std::function<std::expected<void, std::string>(Connection&)>& fn, bool serializable,
    int attempts) {
  // Fewer than one attempt is treated as one; the generator is per thread so threads share no
  // state.
  if (attempts < 1) attempts = 1;
  thread_local std::minstd_rand rng{std::random_device{}()};
  std::string last;
  for (int attempt = 1; attempt <= attempts; ++attempt) {
    if (attempt > 1) {
      // Two transactions that collided once collide again when retried in step.
      std::uniform_int_distribution<int> jitter(1, 5 * attempt);
      std::this_thread::sleep_for(std::chrono::milliseconds(jitter(rng)));
    }
    // A failed BEGIN returns at once, without retrying.
    if (auto b = exec(serializable ? "BEGIN ISOLATION LEVEL SERIALIZABLE" : "BEGIN"); !b)
      return std::unexpected(b.error());
    auto r = fn(*this);
    std::string state;
    if (r) {
      auto c = exec("COMMIT");
      // COMMIT of a transaction that failed part-way answers "ROLLBACK": nothing was kept.
      if (c && c->command() == "COMMIT") return {};
      last = c ? "the transaction failed and was rolled back" : c.error();
      state = lastSqlState_;  // a failed COMMIT has already ended the transaction
    } else {
      last = r.error();
      state = lastSqlState_;
      const std::string keep = lastSqlState_;
      (void)exec("ROLLBACK");
      lastSqlState_ = keep;
    }
    // Only a serialization failure or deadlock retries; anything else, or running out of attempts,
    // returns the last error.
    if (state != kSerializationFailure && state != kDeadlockDetected) break;
  }
  return std::unexpected(last);
}

std::expected<void, std::string> Connection::listen(std::string_view channel) {
  if (!conn_) return std::unexpected("not connected");
  // LISTEN takes an identifier, not a parameter, so the channel is quoted for any name.
  char* quoted = PQescapeIdentifier(conn_.get(), channel.data(), channel.size());
  if (!quoted) return std::unexpected(connectionError());
  const std::string sql = std::string("LISTEN ") + quoted;
  PQfreemem(quoted);
  auto r = exec(sql);
  if (!r) return std::unexpected(r.error());
  return {};
}

std::expected<void, std::string> Connection::notify(std::string_view channel,
                                                    std::string_view payload) {
  // pg_notify takes the channel as a value, so no quoting is needed here.
  auto r = exec("SELECT pg_notify($1, $2)", {std::string(channel), std::string(payload)});
  if (!r) return std::unexpected(r.error());
  return {};
}

void Connection::drainNotifications(std::vector<std::pair<std::string, std::string>>& out) {
  // Assumes conn_ is set; it is called only after waitNotifications has checked ok().
  while (PGnotify* n = PQnotifies(conn_.get())) {
    out.emplace_back(n->relname ? n->relname : "", n->extra ? n->extra : "");
    PQfreemem(n);
  }
}

std::expected<std::vector<std::pair<std::string, std::string>>, std::string>
Connection::waitNotifications(std::chrono::milliseconds timeout) {
  std::vector<std::pair<std::string, std::string>> out;
  if (!ok()) return std::unexpected("not connected");
  // Some may have arrived with an earlier statement's answer.
  if (PQconsumeInput(conn_.get()) == 0) return std::unexpected(connectionError());
  drainNotifications(out);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Returns as soon as any notification has arrived; timeout 0 returns only those already pending.
  while (out.empty()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{PQsocket(conn_.get()), POLLIN, 0};
    if (p.fd < 0) return std::unexpected("not connected");
    // Readable data need not be a notification, in which case out stays empty and the loop waits
    // again.
    const int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0) {
      // An interrupted poll retries with the remaining time recomputed.
      if (errno == EINTR) continue;
      return std::unexpected("poll failed");
    }
    // A timeout is a success with an empty list.
    if (n == 0) break;
    if (PQconsumeInput(conn_.get()) == 0) return std::unexpected(connectionError());
    drainNotifications(out);
  }
  return out;
}

// ---- migrations ----

std::expected<void, std::string> migrate(Connection& conn, std::string_view component,
                                         const std::vector<std::string>& steps, int* applied) {
  int ran = 0;
  const std::string name(component);
  auto r = conn.transaction([&](Connection& c) -> std::expected<void, std::string> {
    // Reset inside the lambda because transaction may run it again after a conflict.
    ran = 0;
    // Transaction-scoped advisory lock: migrations of every component, across processes, run one
    // at a time until commit or rollback. It is taken before CREATE TABLE so two first starts do
    // not race creating morvo_schema.
    if (auto l = c.exec("SELECT pg_advisory_xact_lock($1::bigint)", {kMigrationLockKey}); !l)
      return std::unexpected(l.error());
    if (auto t = c.exec(
            "CREATE TABLE IF NOT EXISTS morvo_schema ("
            " component text NOT NULL,"
            " version integer NOT NULL,"
            " applied_at timestamptz NOT NULL DEFAULT now(),"
            " PRIMARY KEY (component, version))");
        !t)
      return std::unexpected(t.error());
    auto v = c.exec("SELECT coalesce(max(version), 0) FROM morvo_schema WHERE component = $1",
                    {name});
    if (!v) return std::unexpected(v.error());
    // An empty table gives version 0 through coalesce.
    const int64_t current = v->int64(0, 0).value_or(0);
    const auto known = static_cast<int64_t>(steps.size());
    // Example: version 5 recorded but 3 steps known refuses to run rather than touch a newer
    // schema.
    if (current > known)
      return std::unexpected("schema of " + name + " is version " + std::to_string(current) +
                             ", written by a newer service (this one knows up to " +
                             std::to_string(known) + ")");
    // Example: version 2 recorded and 4 steps run steps[2] and steps[3], recording versions 3 and
    // 4; any failure rolls all of them back.
    for (int64_t step = current + 1; step <= known; ++step) {
      if (auto s = c.execScript(steps[static_cast<std::size_t>(step - 1)]); !s)
        return std::unexpected("migration of " + name + " to version " + std::to_string(step) +
                               " failed: " + s.error());
      if (auto m = c.exec("INSERT INTO morvo_schema (component, version) VALUES ($1, $2)",
                          {name, std::to_string(step)});
          !m)
        return std::unexpected(m.error());
      ++ran;
    }
    return {};
  });
  if (!r) return std::unexpected(r.error());
  // applied may be null and is written only on success.
  if (applied) *applied = ran;
  return {};
}

}  // namespace morvo::pg
