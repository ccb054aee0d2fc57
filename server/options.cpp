/*
 * Turns the command line into ServiceOptions, or into the first error met, worded for the
 * operator. parseArgs walks the arguments once and accepts --name=value or --name value. It checks
 * each value as soon as it is read, then checks combinations of options after the loop. Options
 * not given keep whatever ServiceOptions already holds. Repeating an option overwrites its value,
 * except for --prefix and --trusted-proxy, which collect their values. announcedDataHost and
 * fleetNodeId derive the address a data node announces and the name it goes by in a fleet, and
 * usage returns the help text.
 */
#include "server/options.h"

#include <arpa/inet.h>

#include <charconv>
#include <optional>

#include "base/text.h"
#include "server/fleet/token.h"
#include "server/forwarded.h"

namespace morvo::svc {
namespace {

// The whole string must be a decimal integer. from_chars stops at the first character that is not
// a digit, so p != end rejects "12ab". It accepts neither a leading "+" nor spaces, so "+5" and "
// 5" fail. A value too large for int64_t gives an error code instead of wrapping.
std::optional<int64_t> toInt(std::string_view s) {
  int64_t v = 0;
  const char* end = s.data() + s.size();
  auto [p, ec] = std::from_chars(s.data(), end, v);
  if (s.empty() || ec != std::errc() || p != end) return std::nullopt;
  return v;
}

bool isIPv4(const std::string& s) {
  in_addr a{};
  return inet_pton(AF_INET, s.c_str(), &a) == 1;
}

// Accepts IPv6 literals such as "::1". The text reaches inet_pton unchanged, so the brackets must
// already be stripped, as parseHostPort does.
bool isIPv6(const std::string& s) {
  in6_addr a{};
  return inet_pton(AF_INET6, s.c_str(), &a) == 1;
}

// Prefixes become part of route patterns: keep them to plain path characters.
bool validPrefix(std::string_view p) {
  // Examples: "/api" passes, while "/" (too short), "api" (no leading slash), "/api/" (trailing
  // slash) and "/a b" (space) fail. The check at the end refuses empty segments, as in "/a//b".
  if (p.size() < 2 || p.front() != '/' || p.back() == '/') return false;
  for (char c : p) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '/' || c == '-' || c == '_' || c == '.' || c == '~';
    if (!ok) return false;
  }
  return p.find("//") == std::string_view::npos;
}

using Result = std::expected<ParsedArgs, std::string>;

std::expected<void, std::string> parseHostPort(std::string_view v, std::string_view option,
                                               std::string& hostOut, int& portOut) {
  const std::string opt(option);
  std::string host;
  std::string_view port;
  if (!v.empty() && v.front() == '[') {
    const auto close = v.find("]:");
    if (close == std::string_view::npos) return std::unexpected(opt + ": expected [IPv6]:PORT");
    host = std::string(v.substr(1, close - 1));
    port = v.substr(close + 2);
    if (!isIPv6(host)) return std::unexpected(opt + ": not an IPv6 address: " + host);
  } else {
    const auto colon = v.rfind(':');
    if (colon == std::string_view::npos) return std::unexpected(opt + ": expected HOST:PORT");
    host = std::string(v.substr(0, colon));
    port = v.substr(colon + 1);
    if (!isIPv4(host)) return std::unexpected(opt + ": not an IPv4 address: " + host);
  }
  const auto p = toInt(port);
  if (!p || *p < 0 || *p > 65535) return std::unexpected(opt + ": bad port");
  hostOut = host;
  portOut = static_cast<int>(*p);
  return {};
}

}  // namespace

std::expected<ParsedArgs, std::string> parseArgs(const std::vector<std::string>& args) {
  ParsedArgs out;
  ServiceOptions& o = out.options;
  // The first --prefix discards the default prefixes, and later ones append to it. So "--prefix /a
  // --prefix /b" gives exactly [/a, /b], and giving no --prefix keeps the defaults.
  bool prefixesGiven = false;

  struct IntOpt {
    std::string_view name;
    int64_t min, max;
  };
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view a = args[i];
    // --help only sets a flag, and parsing goes on. An error anywhere else on the line is still
    // returned, and main reports it instead of printing the usage.
    if (a == "--help" || a == "-h") {
      out.help = true;
      continue;
    }
    // Every argument must be an option. A bare word or a single-dash form other than -h is
    // refused. A lone "--" gets through here with an empty name and is then refused as an unknown
    // option.
    if (!a.starts_with("--")) return std::unexpected("unexpected argument: " + std::string(a));
    a.remove_prefix(2);
    std::string name;
    std::optional<std::string> value;
    // The split is at the first "=", so the value may contain more of them. For example,
    // "--fleet=host=db dbname=x" gives the name "fleet" and the value "host=db dbname=x".
    // "--listen=" gives an empty value rather than taking the next argument.
    if (const auto eq = a.find('='); eq != std::string_view::npos) {
      name = std::string(a.substr(0, eq));
      value = std::string(a.substr(eq + 1));
    } else {
      name = std::string(a);
    }
    // An inline value wins. Otherwise the next argument is taken by advancing i, whatever it looks
    // like, so "--data-host --threads" sets the data host to "--threads" and consumes it. Only
    // running out of arguments is an error.
    auto need = [&]() -> std::expected<std::string, std::string> {
      if (value) return *value;
      if (i + 1 >= args.size()) return std::unexpected("--" + name + " needs a value");
      return args[++i];
    };
    // Both bounds are inclusive. The error quotes the raw text and the range, for example
    // "--threads: expected an integer in 1..256, got \"0\"".
    auto intIn = [&](int64_t lo, int64_t hi) -> std::expected<int64_t, std::string> {
      auto v = need();
      if (!v) return std::unexpected(v.error());
      const auto n = toInt(*v);
      if (!n || *n < lo || *n > hi)
        return std::unexpected(strprintf("--%s: expected an integer in %lld..%lld, got \"%s\"",
                                         name.c_str(), static_cast<long long>(lo),
                                         static_cast<long long>(hi), v->c_str()));
      return *n;
    };

    if (name == "listen") {
      auto v = need();
      if (!v) return std::unexpected(v.error());
      if (auto r = parseHostPort(*v, "--listen", o.listenHost, o.listenPort); !r)
        return std::unexpected(r.error());
    } else if (name == "admin-listen") {
      auto v = need();
      if (!v) return std::unexpected(v.error());
      // An empty value turns the admin listener off by clearing its host. The port is left as it
      // was.
      if (v->empty()) {
        o.adminHost.clear();
      } else if (auto r = parseHostPort(*v, "--admin-listen", o.adminHost, o.adminPort); !r) {
        return std::unexpected(r.error());
      }
    } else if (name == "tls-cert" || name == "tls-key") {
      auto v = need();
      if (!v) return std::unexpected(v.error());
      // The ternary on the next line picks which of the two fields receives the file name, so one
      // branch serves both options.
      if (v->empty()) return std::unexpected("--" + name + " needs a file name");
      (name == "tls-cert" ? o.tlsCert : o.tlsKey) = *v;
    } else if (name == "prefix") {
      auto v = need();
      if (!v) return std::unexpected(v.error());
      if (!validPrefix(*v))
        return std::unexpected("--prefix: expected a path such as /api, got \"" + *v + "\"");
      if (!prefixesGiven) o.prefixes.clear();
      prefixesGiven = true;
      o.prefixes.push_back(*v);
    } else if (name == "data-address") {
      auto v = need();
      if (!v) return std::unexpected(v.error());
      // The bind address must be an IPv4 literal. --data-host below is free text and is checked
      // only for a fleet, at the end of parseArgs.
      if (!isIPv4(*v)) return std::unexpected("--data-address: not an IPv4 address: " + *v);
      o.dataAddress = *v;
    } else if (name == "data-host") {
      auto v = need();
      if (!v) return std::unexpected(v.error());
      o.dataHost = *v;
    } else if (name == "report-log") {
      auto v = need();
      if (!v) return std::unexpected(v.error());
      if (v->empty()) return std::unexpected("--report-log needs a file name");
      o.reportLog = *v;
    } else if (name == "db") {
      auto v = need();
      if (!v) return std::unexpected(v.error());
      if (v->empty()) return std::unexpected("--db needs a file name");
      o.db = *v;
    } else if (name == "role") {
      auto v = need();
      if (!v) return std::unexpected(v.error());
      if (*v == "all") {
        o.role = Role::all;
      } else if (*v == "control") {
        o.role = Role::control;
      } else if (*v == "data") {
        o.role = Role::data;
      } else {
        return std::unexpected("--role: expected all, control or data, got \"" + *v + "\"");
      }
    } else if (name == "fleet-secret-file") {
      auto v = need();
      if (!v) return std::unexpected(v.error());
      if (v->empty()) return std::unexpected("--fleet-secret-file needs a file name");
      o.fleetSecretFile = *v;
    } else if (name == "node-id") {
      auto v = need();
      if (!v) return std::unexpected(v.error());
      // Validity is decided by fleet::validNodeId. The error text spells out the accepted form for
      // the operator.
      if (!fleet::validNodeId(*v))
        return std::unexpected("--node-id: expected 1 to 32 of A-Z a-z 0-9 _ -, got \"" + *v +
                               "\"");
      o.nodeId = *v;
    } else if (name == "fleet") {
      auto v = need();
      if (!v) return std::unexpected(v.error());
      // The value may hold a password: no error quotes it.
      if (v->empty()) return std::unexpected("--fleet needs a PostgreSQL connection string");
      o.fleet = *v;
    } else if (name == "trusted-proxy") {
      auto v = need();
      if (!v) return std::unexpected(v.error());
      // The parsed network is used only as a check, and the text as given is what gets stored.
      // Each valid occurrence appends, so several load-balancer networks can be listed.
      if (auto n = parseProxyNetwork(*v); !n) return std::unexpected("--trusted-proxy: " + n.error());
      o.trustedProxies.push_back(*v);
    } else if (name == "nat-mode") {
      auto v = need();
      if (!v) return std::unexpected(v.error());
      if (*v == "evict") {
        o.natMode = NatMode::evict;
      } else if (*v == "reject") {
        o.natMode = NatMode::reject;
      } else {
        return std::unexpected("--nat-mode: expected evict or reject, got \"" + *v + "\"");
      }
    } else {
      // n starts as an error so that it always has a value. Each known name overwrites it with
      // intIn's result, and an unknown name returns before the check at the end. Each branch
      // stores into the option only when the value was accepted.
      std::expected<int64_t, std::string> n = std::unexpected("");
      if (name == "port-base") {
        n = intIn(1, 65535);
        if (n) o.portBase = static_cast<int>(*n);
      } else if (name == "port-count") {
        n = intIn(1, 1000);
        if (n) o.portCount = static_cast<int>(*n);
      } else if (name == "heartbeat-ms") {
        n = intIn(10, 60000);
        if (n) o.heartbeat = std::chrono::milliseconds(*n);
      } else if (name == "heartbeat-budget") {
        n = intIn(100, 100000000);
        if (n) o.heartbeatBudget = *n;
      } else if (name == "threads") {
        n = intIn(1, 256);
        if (n) o.threads = static_cast<int>(*n);
      } else if (name == "hello-timeout-ms") {
        n = intIn(100, 60000);
        if (n) o.helloTimeout = std::chrono::milliseconds(*n);
      } else if (name == "max-pending-per-address") {
        n = intIn(1, 1000000);
        if (n) o.maxPendingPerAddress = static_cast<int>(*n);
      } else if (name == "max-pending") {
        n = intIn(1, 1000000);
        if (n) o.maxPending = static_cast<int>(*n);
      } else if (name == "http-max-per-address") {
        n = intIn(1, 100000);
        if (n) o.httpMaxPerAddress = static_cast<int>(*n);
      } else if (name == "http-max-connections") {
        n = intIn(1, 100000);
        if (n) o.httpMaxConnections = static_cast<int>(*n);
      } else if (name == "http-request-timeout-ms") {
        n = intIn(100, 600000);
        if (n) o.httpRequestTimeout = std::chrono::milliseconds(*n);
      } else if (name == "drain-sec") {
        // 0 is allowed. main then sets the drain deadline to the moment of the first signal, so
        // its next check either finds no session left or finds the deadline passed, and the
        // service stops without waiting.
        n = intIn(0, 86400);
        if (n) o.drainTime = std::chrono::seconds(*n);
      } else if (name == "max-tier") {
        n = intIn(1, 20000);
        if (n) o.maxTier = *n;
      } else if (name == "max-sessions") {
        n = intIn(1, 1000);
        if (n) o.maxSessions = static_cast<int>(*n);
      } else if (name == "session-ttl") {
        n = intIn(1, 86400);
        if (n) o.sessionTtl = std::chrono::seconds(*n);
      } else if (name == "max-session-sec") {
        n = intIn(1, 604800);
        if (n) o.maxSessionTime = std::chrono::seconds(*n);
      } else if (name == "max-connections") {
        n = intIn(1, 100000000);
        if (n) o.maxConnections = *n;
      } else if (name == "max-sessions-per-address") {
        n = intIn(1, 100000);
        if (n) o.maxSessionsPerAddress = static_cast<int>(*n);
      } else if (name == "starts-per-address-per-hour") {
        n = intIn(1, 1000000);
        if (n) o.startsPerAddressPerHour = static_cast<int>(*n);
      } else if (name == "keep-days") {
        n = intIn(1, 36500);
        if (n) o.keepDays = static_cast<int>(*n);
      } else if (name == "nat-limit") {
        // 0 turns the NAT emulator off, as the usage text says. Likewise a --sporadic-cuts of 0
        // means no cuts.
        n = intIn(0, 1000000);
        if (n) o.natLimit = *n;
      } else if (name == "sporadic-cuts") {
        n = intIn(0, 1000000);
        if (n) o.sporadicCuts = static_cast<int>(*n);
      } else if (name == "cut-every-ms") {
        n = intIn(10, 3600000);
        if (n) o.cutEvery = std::chrono::milliseconds(*n);
      } else {
        return std::unexpected("unknown option --" + name);
      }
      if (!n) return std::unexpected(n.error());
    }
  }
  // The certificate and key come as a pair. "--tls-cert a.pem" without --tls-key is refused, and
  // so is the reverse. These combination checks run after the loop, so the order of options on the
  // line does not matter.
  if (o.tlsCert.empty() != o.tlsKey.empty())
    return std::unexpected("--tls-cert and --tls-key go together");
  if (!o.fleet.empty() && !o.db.empty())
    return std::unexpected("--db and --fleet: a fleet keeps its results in PostgreSQL");
  // With the defaults this is 20000 + 10 - 1 = 20009. "--port-base 65530 --port-count 10" reaches
  // 65539 and is refused. Both values are capped above, so the sum cannot overflow an int.
  if (o.portBase + o.portCount - 1 > 65535)
    return std::unexpected("--port-base + --port-count - 1 must not exceed 65535");
  // A split role needs the fleet's database to find the other processes. Without --fleet, only
  // "all" is allowed.
  if (o.role != Role::all && o.fleet.empty())
    return std::unexpected("--role control and --role data need --fleet");
  if (!o.fleet.empty()) {
    if (servesData(o) && !isIPv4(announcedDataHost(o)))
      return std::unexpected(
          "a data node of a fleet announces an IPv4 address: set --data-address or --data-host");
  }
  return out;
}

// --data-host is returned as given whenever it is set. Otherwise the bind address is announced,
// unless it is the wildcard.
std::string announcedDataHost(const ServiceOptions& o) {
  if (!o.dataHost.empty()) return o.dataHost;
  // The wildcard is no address a client can reach: announce nothing, so the client falls back
  // to the host it reached the control plane at.
  if (o.dataAddress == "0.0.0.0") return "";
  return o.dataAddress;
}

std::string fleetNodeId(const ServiceOptions& o) {
  if (!o.nodeId.empty()) return o.nodeId;
  std::string host = announcedDataHost(o);
  for (char& c : host)
    if (c == '.') c = '-';
  return host + "-" + std::to_string(o.portBase);
}

// The defaults named in this text are literal strings, not values read from ServiceOptions. A
// changed default or range must be edited here as well as where it is set.
std::string usage(std::string_view program) {
  std::string p(program);
  return "Usage: " + p + " [OPTION]...\n" +
         "ry-morvo reference test service: control plane (HTTP/JSON) and data plane (TCP\n"
         "heartbeats), with an optional CGNAT emulator per session.\n"
         "\n"
         "Control plane:\n"
         "  --listen HOST:PORT      HTTP address (default 127.0.0.1:8080; [::1]:PORT for IPv6;\n"
         "                          port 0 picks a free port, named on the ready line)\n"
         "  --prefix PATH           API prefix, repeatable; replaces the defaults\n"
         "                          (/api and /wp-json/ry-morvo/v1)\n"
         "  --max-sessions N        concurrent sessions (default 16)\n"
         "  --max-tier N            largest connection cap granted, 1..20000 (default 20000)\n"
         "  --session-ttl SEC       a session without a report for SEC seconds expires\n"
         "                          (default 30)\n"
         "  --max-session-sec SEC   a session ends SEC seconds after its start, however\n"
         "                          often it reports (default 600)\n"
         "  --max-sessions-per-address N\n"
         "                          concurrent sessions from one address; beyond: 429\n"
         "                          (default 4)\n"
         "  --starts-per-address-per-hour N\n"
         "                          session starts from one address in any hour; beyond:\n"
         "                          429 (default 60)\n"
         "  --report-log FILE       append every accepted report to FILE as a JSON line\n"
         "  --http-max-per-address N\n"
         "                          HTTP connections open at once from one address;\n"
         "                          beyond: 503 and closed (default 256)\n"
         "  --http-max-connections N\n"
         "                          HTTP connections open at once in all (default 4096)\n"
         "  --http-request-timeout-ms MS\n"
         "                          time a whole request may take to arrive; slower ones\n"
         "                          are closed (default 10000)\n"
         "  --tls-cert FILE         serve the control plane over HTTPS with this PEM\n"
         "                          certificate (chain first: the server's own); SIGHUP\n"
         "                          reloads it and the key\n"
         "  --tls-key FILE          the certificate's PEM private key\n"
         "  --admin-listen HOST:PORT\n"
         "                          Prometheus /metrics listener (default 127.0.0.1:9464;\n"
         "                          empty: none)\n"
         "  --drain-sec SEC         after SIGTERM or SIGINT, wait at most SEC seconds for\n"
         "                          running sessions (default 120)\n"
         "  --trusted-proxy CIDR    a load balancer's network (IPv4 or IPv6, repeatable):\n"
         "                          from there X-Forwarded-For names the caller, for\n"
         "                          /whoami, the per-address limits and the results\n"
         "\n"
         "Results:\n"
         "  --db FILE               keep one row per ended test in this SQLite file and\n"
         "                          serve the results page at / (default: none)\n"
         "  --keep-days N           delete rows older than N days, hourly (default 90)\n"
         "  --fleet CONNINFO        keep the rows in this PostgreSQL database (a libpq\n"
         "                          connection string; put the password in a password\n"
         "                          file, not here) instead of --db\n"
         "\n"
         "Data plane:\n"
         "  --data-address IPV4     address the data listeners bind (default 127.0.0.1)\n"
         "  --data-host HOST        host /start announces (default: the data address, or\n"
         "                          nothing when it is 0.0.0.0)\n"
         "  --port-base PORT        first data port (default 20000)\n"
         "  --port-count N          number of data ports, 1..1000 (default 10)\n"
         "  --heartbeat-ms MS       fixed heartbeat interval (default: paced by session size,\n"
         "                          50 ms for small sessions, up to 500 ms within the budget)\n"
         "  --heartbeat-budget N    heartbeats per second one session may cause when paced\n"
         "                          (default 40000)\n"
         "  --threads N             data-plane threads, each with a slice of the ports\n"
         "                          (default: one per core, at most one per port)\n"
         "  --hello-timeout-ms MS   time allowed for the hello line (default 5000)\n"
         "  --max-pending-per-address N\n"
         "                          connections still owing their hello from one address;\n"
         "                          beyond: closed at once (default 1000)\n"
         "  --max-pending N         the same in all (default 4000)\n"
         "  --max-connections N     data connections held at once (default: the descriptor\n"
         "                          limit less a reserve for pending hellos, control\n"
         "                          connections and listeners); each session reserves the\n"
         "                          tier it asks for, at most 20000, and /start answers\n"
         "                          503 busy when that does not fit\n"
         "\n"
         "Fleet (several processes behind one address, coordinated by PostgreSQL):\n"
         "  --fleet CONNINFO        libpq connection string of the fleet's database; keep\n"
         "                          the password in a password file, not here\n"
         "  --fleet-secret-file FILE\n"
         "                          the secret every node signs and checks session tokens\n"
         "                          with (required with --fleet)\n"
         "  --role all|control|data all (default): control and data plane in this process;\n"
         "                          control: /start, /report and the results only; data:\n"
         "                          the data plane only, registered in the database\n"
         "  --node-id ID            a data node's name in the fleet (default: its announced\n"
         "                          address and first port, e.g. 10-0-0-2-20000)\n"
         "\n"
         "CGNAT emulator (per session, off by default):\n"
         "  --nat-limit N           emulate a NAT that holds N sessions (0: off)\n"
         "  --nat-mode evict|reject evict (default): beyond N, the oldest connections go\n"
         "                          silent until the session ends; reject: connections\n"
         "                          beyond N live ones are closed right after their hello\n"
         "  --sporadic-cuts K       reset K random established connections per session,\n"
         "                          one every --cut-every-ms (default 1000)\n"
         "\n"
         "  -h, --help              show this text and exit\n"
         "\n"
         "Once listening it prints one line on standard output:\n"
         "  listening control=HOST:PORT data=IPV4:FIRST-LAST\n"
         "(with \" admin=HOST:PORT\" appended when the admin listener is on).\n"
         "Session events go to standard error. The first SIGINT or SIGTERM refuses new\n"
         "sessions and waits for the running ones (--drain-sec); a second one closes\n"
         "everything at once; exit 0 either way. SIGHUP reloads the certificate.\n";
}

}  // namespace morvo::svc
