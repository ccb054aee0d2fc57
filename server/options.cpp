#include "server/options.h"

#include <arpa/inet.h>

#include <charconv>
#include <optional>

#include "control/text.h"

namespace morvo::svc {
namespace {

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

bool isIPv6(const std::string& s) {
  in6_addr a{};
  return inet_pton(AF_INET6, s.c_str(), &a) == 1;
}

// Prefixes become part of route patterns: keep them to plain path characters.
bool validPrefix(std::string_view p) {
  if (p.size() < 2 || p.front() != '/' || p.back() == '/') return false;
  for (char c : p) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '/' || c == '-' || c == '_' || c == '.' || c == '~';
    if (!ok) return false;
  }
  return p.find("//") == std::string_view::npos;
}

using Result = std::expected<ParsedArgs, std::string>;

std::expected<void, std::string> parseListen(std::string_view v, ServiceOptions& o) {
  std::string host;
  std::string_view port;
  if (!v.empty() && v.front() == '[') {
    const auto close = v.find("]:");
    if (close == std::string_view::npos) return std::unexpected("--listen: expected [IPv6]:PORT");
    host = std::string(v.substr(1, close - 1));
    port = v.substr(close + 2);
    if (!isIPv6(host)) return std::unexpected("--listen: not an IPv6 address: " + host);
  } else {
    const auto colon = v.rfind(':');
    if (colon == std::string_view::npos) return std::unexpected("--listen: expected HOST:PORT");
    host = std::string(v.substr(0, colon));
    port = v.substr(colon + 1);
    if (!isIPv4(host)) return std::unexpected("--listen: not an IPv4 address: " + host);
  }
  const auto p = toInt(port);
  if (!p || *p < 0 || *p > 65535) return std::unexpected("--listen: bad port");
  o.listenHost = host;
  o.listenPort = static_cast<int>(*p);
  return {};
}

}  // namespace

std::expected<ParsedArgs, std::string> parseArgs(const std::vector<std::string>& args) {
  ParsedArgs out;
  ServiceOptions& o = out.options;
  bool prefixesGiven = false;

  struct IntOpt {
    std::string_view name;
    int64_t min, max;
  };
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view a = args[i];
    if (a == "--help" || a == "-h") {
      out.help = true;
      continue;
    }
    if (!a.starts_with("--")) return std::unexpected("unexpected argument: " + std::string(a));
    a.remove_prefix(2);
    std::string name;
    std::optional<std::string> value;
    if (const auto eq = a.find('='); eq != std::string_view::npos) {
      name = std::string(a.substr(0, eq));
      value = std::string(a.substr(eq + 1));
    } else {
      name = std::string(a);
    }
    auto need = [&]() -> std::expected<std::string, std::string> {
      if (value) return *value;
      if (i + 1 >= args.size()) return std::unexpected("--" + name + " needs a value");
      return args[++i];
    };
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
      if (auto r = parseListen(*v, o); !r) return std::unexpected(r.error());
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
        n = intIn(1, 10000);
        if (n) o.httpMaxPerAddress = static_cast<int>(*n);
      } else if (name == "http-max-connections") {
        n = intIn(1, 1000);
        if (n) o.httpMaxConnections = static_cast<int>(*n);
      } else if (name == "http-request-timeout-ms") {
        n = intIn(100, 600000);
        if (n) o.httpRequestTimeout = std::chrono::milliseconds(*n);
      } else if (name == "max-tier") {
        n = intIn(1, 20000);
        if (n) o.maxTier = *n;
      } else if (name == "max-sessions") {
        n = intIn(1, 1000);
        if (n) o.maxSessions = static_cast<int>(*n);
      } else if (name == "session-ttl") {
        n = intIn(1, 86400);
        if (n) o.sessionTtl = std::chrono::seconds(*n);
      } else if (name == "keep-days") {
        n = intIn(1, 36500);
        if (n) o.keepDays = static_cast<int>(*n);
      } else if (name == "nat-limit") {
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
  if (o.portBase + o.portCount - 1 > 65535)
    return std::unexpected("--port-base + --port-count - 1 must not exceed 65535");
  return out;
}

std::string announcedDataHost(const ServiceOptions& o) {
  if (!o.dataHost.empty()) return o.dataHost;
  // The wildcard is no address a client can reach: announce nothing, so the client falls back
  // to the host it reached the control plane at.
  if (o.dataAddress == "0.0.0.0") return "";
  return o.dataAddress;
}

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
         "  --report-log FILE       append every accepted report to FILE as a JSON line\n"
         "  --http-max-per-address N\n"
         "                          HTTP connections open at once from one address;\n"
         "                          beyond: 503 and closed (default 8)\n"
         "  --http-max-connections N\n"
         "                          HTTP connections open at once in all (default 32)\n"
         "  --http-request-timeout-ms MS\n"
         "                          time a whole request may take to arrive; slower ones\n"
         "                          are closed (default 10000)\n"
         "\n"
         "Results:\n"
         "  --db FILE               keep one row per ended test in this SQLite file and\n"
         "                          serve the results page at / (default: none)\n"
         "  --keep-days N           delete rows older than N days, hourly (default 90)\n"
         "\n"
         "Data plane:\n"
         "  --data-address IPV4     address the data listeners bind (default 127.0.0.1)\n"
         "  --data-host HOST        host /start announces (default: the data address, or\n"
         "                          nothing when it is 0.0.0.0)\n"
         "  --port-base PORT        first data port (default 20000)\n"
         "  --port-count N          number of data ports, 1..1000 (default 10)\n"
         "  --heartbeat-ms MS       heartbeat interval (default 250)\n"
         "  --hello-timeout-ms MS   time allowed for the hello line (default 5000)\n"
         "  --max-pending-per-address N\n"
         "                          connections still owing their hello from one address;\n"
         "                          beyond: closed at once (default 1000)\n"
         "  --max-pending N         the same in all (default 4000)\n"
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
         "Session events go to standard error. SIGINT or SIGTERM closes everything, exit 0.\n";
}

}  // namespace morvo::svc
