// Command line of ry-morvo-service: GNU-style long options ("--name value" or "--name=value").
// Parsing is a pure function of the argument list; thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace morvo::svc {

// How the CGNAT emulator treats a session's connections beyond its limit.
enum class NatMode { off, evict, reject };

// What one process of a fleet does: everything (one process, as without a fleet), the control
// plane only, or the data plane only.
enum class Role { all, control, data };

struct ServiceOptions {
  Role role = Role::all;
  // The file holding the secret the fleet's session tokens are signed with (see `fleet`).
  std::string fleetSecretFile;
  std::string nodeId;  // empty: derived from the announced host and the first data port

  // Control plane (HTTP). Port 0 picks a free port; the ready line names the one chosen.
  std::string listenHost = "127.0.0.1";
  int listenPort = 8080;
  std::vector<std::string> prefixes = {"/api", "/wp-json/ry-morvo/v1"};
  // Control-plane connections open at once, per source address and in all, and the time a
  // whole request (head and body) may take to arrive. A connection costs a few KiB on the
  // control plane's event loop, not a thread; many subscribers may share one address (CGNAT).
  int httpMaxPerAddress = 256;
  int httpMaxConnections = 4096;
  std::chrono::milliseconds httpRequestTimeout{10000};
  // HTTPS when both are set: PEM certificate (chain) and key, reloaded on SIGHUP.
  std::string tlsCert, tlsKey;
  // Listener for /metrics; empty host: none. Port 0 picks a free port.
  std::string adminHost = "127.0.0.1";
  int adminPort = 9464;
  // After the first SIGTERM/SIGINT, the longest wait for running sessions to finish.
  std::chrono::seconds drainTime{120};

  // Data plane: IPv4 listeners on portBase..portBase+portCount-1 at dataAddress.
  std::string dataAddress = "127.0.0.1";
  std::string dataHost;  // announced by /start; empty: dataAddress unless it is the wildcard
  int portBase = 20000;
  int portCount = 10;
  // 0: paced by each session's size within heartbeatBudget heartbeats per second.
  std::chrono::milliseconds heartbeat{0};
  int64_t heartbeatBudget = 40000;
  // Data-plane shards (threads), each with its own slice of the ports; 0: one per core.
  int threads = 0;
  std::chrono::milliseconds helloTimeout{5000};
  // Connections still owing their hello, per source address and in all (a client ramping at
  // 2000 connections a second keeps about 200 dials in flight).
  int maxPendingPerAddress = 1000;
  int maxPending = 4000;

  // Sessions.
  int64_t maxTier = 20000;
  int maxSessions = 16;
  std::chrono::seconds sessionTtl{30};
  std::chrono::seconds maxSessionTime{600};  // hard lifetime, reports or not

  // Admission: data connections held at once (0: the descriptor limit less a reserve), and
  // per source address the concurrent sessions and the session starts in any hour.
  int64_t maxConnections = 0;
  int maxSessionsPerAddress = 4;
  int startsPerAddressPerHour = 60;

  // CGNAT emulator, off unless natLimit > 0.
  int64_t natLimit = 0;
  NatMode natMode = NatMode::evict;
  int sporadicCuts = 0;
  std::chrono::milliseconds cutEvery{1000};

  std::string reportLog;  // empty: no report log

  // Results store (SQLite file; empty: none) and how long its rows are kept.
  std::string db;
  int keepDays = 90;

  // Fleet mode: a libpq connection string for the fleet's PostgreSQL database, which then
  // holds the results (instead of --db). Empty: a single node, no database needed. It may
  // carry a password: never log it (pg::describe() gives the part that may be shown).
  std::string fleet;
  // Networks of the load balancers in front of the control plane, as given (each checked by
  // parseProxyNetwork): only a peer in one of them has its X-Forwarded-For believed.
  std::vector<std::string> trustedProxies;
};

struct ParsedArgs {
  ServiceOptions options;
  bool help = false;
};

// args excludes the program name. The error text is one line for standard error.
std::expected<ParsedArgs, std::string> parseArgs(const std::vector<std::string>& args);

// The --help text.
std::string usage(std::string_view program);

// The host /start announces for the data plane.
std::string announcedDataHost(const ServiceOptions& o);

// The node id a data node registers under: --node-id, or "<host>-<first port>" with the
// host's dots as dashes.
std::string fleetNodeId(const ServiceOptions& o);

// Whether this process serves the control plane, and the data plane.
inline bool servesControl(const ServiceOptions& o) { return o.role != Role::data; }
inline bool servesData(const ServiceOptions& o) { return o.role != Role::control; }

}  // namespace morvo::svc
