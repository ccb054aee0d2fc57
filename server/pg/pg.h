// PostgreSQL access for the fleet: one RAII connection over libpq, results, transactions that
// retry serialization failures, LISTEN/NOTIFY, and versioned schema migrations shared by every
// component that keeps tables in the fleet's database.
//
// Every value goes to the server as a parameter (PQexecParams), never pasted into SQL text.
// A connection string may carry a password: nothing here logs one, errors never quote it, and
// describe() gives the part that may be shown (host, port, database).
//
// Threads: a Connection is used by one thread at a time (libpq's own rule); distinct
// connections may be used from distinct threads at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct pg_conn;
struct pg_result;
typedef struct pg_conn PGconn;
typedef struct pg_result PGresult;

namespace morvo::pg {

// SQLSTATE codes callers act on.
inline constexpr std::string_view kSerializationFailure = "40001";
inline constexpr std::string_view kDeadlockDetected = "40P01";
inline constexpr std::string_view kUniqueViolation = "23505";

// "host=db1 port=5432 dbname=morvo" for a connection string (key=value or URI form): what may
// appear in a log line. Never the user's password or any other option. A string libpq cannot
// parse gives "(malformed connection string)", without quoting it.
std::string describe(const std::string& conninfo);

class Result {
 public:
  Result() = default;
  explicit Result(PGresult* r) : res_(r) {}

  int rows() const;
  int cols() const;
  bool isNull(int r, int c) const;
  // "" for NULL or a cell out of range.
  std::string_view text(int r, int c) const;
  // Empty for NULL, out of range, or text that is no integer.
  std::optional<int64_t> int64(int r, int c) const;
  // Rows an INSERT, UPDATE or DELETE touched (0 for other statements).
  long affected() const;
  // The command tag: "INSERT 0 1", "COMMIT", "ROLLBACK", ...
  std::string_view command() const;

 private:
  friend class Connection;
  PGresult* get() const { return res_.get(); }
  struct Clear {
    void operator()(PGresult* r) const;
  };
  std::unique_ptr<PGresult, Clear> res_;
};

class Connection {
 public:
  using Params = std::initializer_list<std::optional<std::string>>;

  Connection() = default;
  // Connects (blocking; the string's connect_timeout bounds it). The error is one line naming
  // describe(conninfo) and libpq's reason.
  static std::expected<Connection, std::string> open(const std::string& conninfo);

  // One statement; each std::nullopt parameter is SQL NULL. The error is the server's message
  // (one line) with its SQLSTATE; lastSqlState() keeps the code.
  std::expected<Result, std::string> exec(std::string_view sql, Params params = {});
  std::expected<Result, std::string> exec(std::string_view sql,
                                          std::span<const std::optional<std::string>> params);
  // Statements separated by ";" and no parameters (schema steps); runs in the current
  // transaction when one is open.
  std::expected<void, std::string> execScript(std::string_view sql);

  // Runs fn inside BEGIN ... COMMIT (SERIALIZABLE if asked); ROLLBACK on error; retries
  // serialization failures and deadlocks (40001, 40P01; from fn or from COMMIT) up to
  // `attempts` times in all, after a short random pause. fn may run more than once: it must
  // not keep effects outside the database between attempts. Not for nesting.
  std::expected<void, std::string> transaction(
      const std::function<std::expected<void, std::string>(Connection&)>& fn,
      bool serializable = false, int attempts = 5);

  // LISTEN on a channel (any text: quoted as an identifier).
  std::expected<void, std::string> listen(std::string_view channel);
  // pg_notify(channel, payload): delivered at COMMIT when inside a transaction.
  std::expected<void, std::string> notify(std::string_view channel, std::string_view payload);
  // Waits up to timeout for notifications on channels this connection listens to; returns as
  // soon as some arrived (those already received first), empty at the timeout. An error when
  // the connection is lost.
  std::expected<std::vector<std::pair<std::string, std::string>>, std::string> waitNotifications(
      std::chrono::milliseconds timeout);

  // Connects again with the same parameters after the server or the network went away;
  // LISTENs are not restored. False when it still cannot connect.
  bool reconnect();

  bool ok() const;
  PGconn* raw() { return conn_.get(); }
  // SQLSTATE of the last failed statement; empty after a success or a failure without one.
  const std::string& lastSqlState() const { return lastSqlState_; }
  // describe() of the string this connection was opened with.
  const std::string& where() const { return where_; }

 private:
  struct Finish {
    void operator()(PGconn* c) const;
  };
  // The statement's result, or its error with lastSqlState_ set.
  std::expected<Result, std::string> check(Result r);
  std::string connectionError() const;
  void drainNotifications(std::vector<std::pair<std::string, std::string>>& out);

  std::unique_ptr<PGconn, Finish> conn_;
  std::string where_;
  std::string lastSqlState_;
};

// Brings `component`'s tables to the latest version: steps[i] takes version i to i+1. Applied
// steps are recorded in morvo_schema(component, version); each step runs once, in order, all
// in one transaction under a transaction-scoped advisory lock, so nodes starting together
// neither race nor see half a schema. A database already past steps.size() (written by a newer
// build) is an error. Never edit a released step: add one. `applied` (optional) receives the
// number of steps this call ran.
std::expected<void, std::string> migrate(Connection& conn, std::string_view component,
                                         const std::vector<std::string>& steps,
                                         int* applied = nullptr);

}  // namespace morvo::pg
