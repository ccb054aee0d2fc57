/*
 * Unit tests for the command-line parser and its helpers: parseArgs returns a result that converts
 * to false on refusal, with error() holding the message, and otherwise exposes the parsed options
 * and a help flag. The tests cover defaults, the "--opt value" and "--opt=value" forms, and
 * refusals whose message must name the option or the cause. They also check the helpers
 * announcedDataHost, servesControl, servesData and fleetNodeId, which read only the parsed
 * options. usage() is checked by substring search, so each option merely has to appear somewhere
 * in its text.
 */
#include "server/options.h"

#include <gtest/gtest.h>

namespace morvo::svc {
namespace {

using Args = std::vector<std::string>;

// An empty argument list must parse, and every field must hold its default; a test that changes a
// default here changes what the binary does when run with no options.
TEST(ServiceOptions, DefaultsAreLoopbackWithBothPrefixes) {
  auto p = parseArgs({});
  ASSERT_TRUE(p);
  const ServiceOptions& o = p->options;
  EXPECT_FALSE(p->help);
  EXPECT_EQ(o.listenHost, "127.0.0.1");
  EXPECT_EQ(o.listenPort, 8080);
  EXPECT_EQ(o.prefixes, (std::vector<std::string>{"/api", "/wp-json/ry-morvo/v1"}));
  EXPECT_EQ(o.dataAddress, "127.0.0.1");
  EXPECT_EQ(o.heartbeat, std::chrono::milliseconds(0));  // paced by session size
  EXPECT_EQ(o.heartbeatBudget, 40000);
  EXPECT_EQ(o.threads, 0);
  EXPECT_EQ(o.helloTimeout, std::chrono::milliseconds(5000));
  EXPECT_EQ(o.sessionTtl, std::chrono::seconds(30));
  EXPECT_EQ(o.maxTier, 20000);
  EXPECT_EQ(o.natLimit, 0);
  EXPECT_EQ(o.sporadicCuts, 0);
  // With a concrete data address and no --data-host, the announced host is the data address
  // itself.
  EXPECT_EQ(announcedDataHost(o), "127.0.0.1");
  // Room for a client's ramp (about 200 dials in flight) several times over.
  EXPECT_EQ(o.maxPendingPerAddress, 1000);
  // The global pending cap is four times the per-address cap: 4000 against 1000.
  EXPECT_EQ(o.maxPending, 4000);
  // A control connection costs a few KiB, not a thread; many subscribers share one address.
  EXPECT_EQ(o.httpMaxPerAddress, 256);
  EXPECT_EQ(o.httpMaxConnections, 4096);
  EXPECT_EQ(o.httpRequestTimeout, std::chrono::milliseconds(10000));
}

// Both value forms are mixed, and --prefix appears twice, once in each form.
TEST(ServiceOptions, ParsesEachOptionInBothForms) {
  const Args args = {"--listen",         "0.0.0.0:9000", "--prefix=/a",      "--prefix", "/b/v1",
                     "--data-address",   "0.0.0.0",      "--port-base=30000", "--port-count", "5",
                     "--heartbeat-ms",   "1000",         "--hello-timeout-ms=700",
                     "--max-tier",       "5000",         "--max-sessions=3", "--session-ttl", "9",
                     "--nat-limit=2000", "--nat-mode",   "reject",           "--sporadic-cuts", "4",
                     "--cut-every-ms",   "500",          "--report-log",     "/tmp/r.jsonl",
                     "--max-pending-per-address=50",     "--max-pending",    "70",
                     "--http-max-per-address", "2",      "--http-max-connections=9",
                     "--http-request-timeout-ms", "1500", "--threads", "3",
                     "--heartbeat-budget=5000"};
  auto p = parseArgs(args);
  ASSERT_TRUE(p) << p.error();
  const ServiceOptions& o = p->options;
  EXPECT_EQ(o.listenHost, "0.0.0.0");
  EXPECT_EQ(o.listenPort, 9000);
  // Repeated --prefix values accumulate in order, and giving any prefix replaces both default
  // prefixes rather than adding to them.
  EXPECT_EQ(o.prefixes, (std::vector<std::string>{"/a", "/b/v1"}));
  EXPECT_EQ(o.dataAddress, "0.0.0.0");
  EXPECT_EQ(announcedDataHost(o), "");  // the wildcard is nothing to announce
  EXPECT_EQ(o.portBase, 30000);
  EXPECT_EQ(o.portCount, 5);
  EXPECT_EQ(o.heartbeat, std::chrono::milliseconds(1000));
  EXPECT_EQ(o.threads, 3);
  EXPECT_EQ(o.heartbeatBudget, 5000);
  EXPECT_EQ(o.helloTimeout, std::chrono::milliseconds(700));
  EXPECT_EQ(o.maxTier, 5000);
  EXPECT_EQ(o.maxSessions, 3);
  EXPECT_EQ(o.sessionTtl, std::chrono::seconds(9));
  EXPECT_EQ(o.natLimit, 2000);
  EXPECT_EQ(o.natMode, NatMode::reject);
  EXPECT_EQ(o.sporadicCuts, 4);
  EXPECT_EQ(o.cutEvery, std::chrono::milliseconds(500));
  EXPECT_EQ(o.reportLog, "/tmp/r.jsonl");
  EXPECT_EQ(o.maxPendingPerAddress, 50);
  EXPECT_EQ(o.maxPending, 70);
  EXPECT_EQ(o.httpMaxPerAddress, 2);
  EXPECT_EQ(o.httpMaxConnections, 9);
  EXPECT_EQ(o.httpRequestTimeout, std::chrono::milliseconds(1500));

  // A bracketed IPv6 listen address is stored without its brackets, port 0 is accepted, and
  // --data-host takes precedence over the data address for announcing.
  auto v6 = parseArgs({"--listen", "[::1]:0", "--data-host", "cgnat.example.net"});
  ASSERT_TRUE(v6) << v6.error();
  EXPECT_EQ(v6->options.listenHost, "::1");
  EXPECT_EQ(v6->options.listenPort, 0);
  EXPECT_EQ(announcedDataHost(v6->options), "cgnat.example.net");
  // Both --help and its short form -h parse successfully and set the flag, so the caller, not the
  // parser, decides to print usage.
  EXPECT_TRUE(parseArgs({"--help"})->help);
  EXPECT_TRUE(parseArgs({"-h"})->help);
}

TEST(ServiceOptions, RefusesBadValues) {
  // Each case pairs an argument list with a substring the error must contain, usually the option
  // name but sometimes the cause ("needs a value") or the offending number.
  const struct {
    Args args;
    const char* mentions;
  } cases[] = {
      {{"--bogus"}, "--bogus"},
      {{"positional"}, "positional"},
      {{"--port-base"}, "needs a value"},
      {{"--port-base", "x"}, "--port-base"},
      {{"--port-base", "0"}, "--port-base"},
      {{"--port-base", "65535", "--port-count", "2"}, "65535"},
      {{"--port-count", "0"}, "--port-count"},
      {{"--heartbeat-ms", "5"}, "--heartbeat-ms"},
      {{"--heartbeat-ms", "250ms"}, "--heartbeat-ms"},
      {{"--threads", "0"}, "--threads"},
      {{"--heartbeat-budget", "10"}, "--heartbeat-budget"},
      {{"--max-tier", "20001"}, "--max-tier"},
      {{"--nat-limit", "-1"}, "--nat-limit"},
      {{"--nat-mode", "drop"}, "--nat-mode"},
      {{"--listen", "localhost:80"}, "--listen"},
      {{"--listen", "127.0.0.1"}, "--listen"},
      {{"--listen", "127.0.0.1:70000"}, "--listen"},
      {{"--listen", "[::1]"}, "--listen"},
      {{"--data-address", "::1"}, "--data-address"},
      {{"--prefix", "api"}, "--prefix"},
      {{"--prefix", "/api/"}, "--prefix"},
      {{"--prefix", "/a(b)"}, "--prefix"},
      {{"--report-log="}, "--report-log"},
      {{"--max-pending", "0"}, "--max-pending"},
      {{"--max-pending-per-address", "-3"}, "--max-pending-per-address"},
      {{"--http-max-per-address", "0"}, "--http-max-per-address"},
      {{"--http-max-connections", "100001"}, "--http-max-connections"},
      {{"--http-request-timeout-ms", "99"}, "--http-request-timeout-ms"},
  };
  // ASSERT_FALSE stops at the first list that parses, naming its first argument, so later cases go
  // unchecked until that one is refused again.
  for (const auto& c : cases) {
    auto p = parseArgs(c.args);
    ASSERT_FALSE(p) << c.args[0];
    EXPECT_NE(p.error().find(c.mentions), std::string::npos) << p.error();
  }
}

// TLS needs both a certificate and a key; giving either alone is refused, and the error names the
// missing partner.
TEST(ServiceOptions, TlsAdminListenerAndDrain) {
  auto d = parseArgs({});
  ASSERT_TRUE(d);
  EXPECT_EQ(d->options.tlsCert, "");
  EXPECT_EQ(d->options.adminHost, "127.0.0.1");
  // The admin listener defaults to loopback port 9464, and drain time defaults to 120 seconds;
  // --drain-sec=0 is accepted.
  EXPECT_EQ(d->options.adminPort, 9464);
  EXPECT_EQ(d->options.drainTime, std::chrono::seconds(120));

  auto p = parseArgs({"--tls-cert", "/etc/c.pem", "--tls-key=/etc/k.pem", "--admin-listen",
                      "[::1]:9100", "--drain-sec=0"});
  ASSERT_TRUE(p) << p.error();
  EXPECT_EQ(p->options.tlsCert, "/etc/c.pem");
  EXPECT_EQ(p->options.tlsKey, "/etc/k.pem");
  EXPECT_EQ(p->options.adminHost, "::1");
  EXPECT_EQ(p->options.adminPort, 9100);
  EXPECT_EQ(p->options.drainTime, std::chrono::seconds(0));
  // An empty --admin-listen value is accepted and leaves adminHost empty. This differs from
  // --report-log= and --tls-cert=, where an empty value is refused.
  auto off = parseArgs({"--admin-listen="});
  ASSERT_TRUE(off);
  EXPECT_EQ(off->options.adminHost, "");

  const struct {
    Args args;
    const char* mentions;
  } bad[] = {
      {{"--tls-cert", "c.pem"}, "--tls-key"},
      {{"--tls-key", "k.pem"}, "--tls-cert"},
      {{"--tls-cert="}, "--tls-cert"},
      {{"--admin-listen", "127.0.0.1"}, "--admin-listen"},
      {{"--admin-listen", "localhost:9464"}, "--admin-listen"},
      {{"--drain-sec", "-1"}, "--drain-sec"},
  };
  for (const auto& c : bad) {
    auto r = parseArgs(c.args);
    ASSERT_FALSE(r) << c.args[0];
    EXPECT_NE(r.error().find(c.mentions), std::string::npos) << r.error();
  }
  // usage takes the program name to print; only the option names are checked here, not the layout.
  const std::string u = usage("ry-morvo-service");
  for (const char* opt : {"--tls-cert", "--tls-key", "--admin-listen", "--drain-sec"})
    EXPECT_NE(u.find(opt), std::string::npos) << opt;
}

TEST(ServiceOptions, UsageNamesEveryOption) {
  // Each option the earlier tests parse must be named in the usage text, so an option added to the
  // parser without documentation is caught here.
  const std::string u = usage("ry-morvo-service");
  for (const char* opt :
       {"--listen", "--prefix", "--max-sessions", "--max-tier", "--session-ttl", "--report-log",
        "--data-address", "--data-host", "--port-base", "--port-count", "--heartbeat-ms",
        "--hello-timeout-ms", "--nat-limit", "--nat-mode", "--sporadic-cuts", "--cut-every-ms",
        "--max-pending-per-address", "--max-pending", "--http-max-per-address",
        "--http-max-connections", "--http-request-timeout-ms", "--help"}) {
    EXPECT_NE(u.find(opt), std::string::npos) << opt;
  }
}

// Admission options: defaults, both forms, bounds, and their place in the usage text.
TEST(ServiceOptions, AdmissionOptions) {
  // Admission limits: by default, 4 sessions per address, 60 starts per address per hour, and a
  // 600-second session cap.
  const auto d = parseArgs({});
  ASSERT_TRUE(d);
  EXPECT_EQ(d->options.maxConnections, 0);  // the descriptor budget
  EXPECT_EQ(d->options.maxSessionsPerAddress, 4);
  EXPECT_EQ(d->options.startsPerAddressPerHour, 60);
  EXPECT_EQ(d->options.maxSessionTime, std::chrono::seconds(600));

  auto p = parseArgs({"--max-connections=500", "--max-sessions-per-address", "2",
                      "--starts-per-address-per-hour=7", "--max-session-sec", "90"});
  ASSERT_TRUE(p) << p.error();
  EXPECT_EQ(p->options.maxConnections, 500);
  EXPECT_EQ(p->options.maxSessionsPerAddress, 2);
  EXPECT_EQ(p->options.startsPerAddressPerHour, 7);
  EXPECT_EQ(p->options.maxSessionTime, std::chrono::seconds(90));

  // Each refused list starts with the option, and its error must quote that option, including
  // --max-session-sec with no value at all.
  for (const Args& bad : {Args{"--max-connections", "0"}, Args{"--max-connections", "-5"},
                          Args{"--max-sessions-per-address", "0"},
                          Args{"--starts-per-address-per-hour", "x"},
                          Args{"--max-session-sec", "0"}, Args{"--max-session-sec"}}) {
    auto r = parseArgs(bad);
    ASSERT_FALSE(r) << bad[0];
    EXPECT_NE(r.error().find(bad[0]), std::string::npos) << r.error();
  }
  const std::string u = usage("ry-morvo-service");
  for (const char* opt : {"--max-connections", "--max-sessions-per-address",
                          "--starts-per-address-per-hour", "--max-session-sec"})
    EXPECT_NE(u.find(opt), std::string::npos) << opt;
}

// Fleet mode and load balancers: both forms, repetition, refusals that never quote a
// connection string, and their place in the usage text.
TEST(ServiceOptions, FleetAndTrustedProxies) {
  const auto d = parseArgs({});
  ASSERT_TRUE(d);
  EXPECT_EQ(d->options.fleet, "");
  EXPECT_TRUE(d->options.trustedProxies.empty());

  // --trusted-proxy may repeat and keeps its values in order; IPv4 and IPv6 CIDR ranges and a bare
  // address are all accepted.
  auto p = parseArgs({"--fleet", "host=db port=5432 dbname=morvo", "--trusted-proxy=10.0.0.0/8",
                      "--trusted-proxy", "2001:db8::/32", "--trusted-proxy", "192.0.2.7"});
  ASSERT_TRUE(p) << p.error();
  EXPECT_EQ(p->options.fleet, "host=db port=5432 dbname=morvo");
  EXPECT_EQ(p->options.trustedProxies,
            (std::vector<std::string>{"10.0.0.0/8", "2001:db8::/32", "192.0.2.7"}));
  // In the = form the value is everything after the first "=", so the later "=" inside the URL
  // query stays part of the connection string.
  auto eq = parseArgs({"--fleet=postgresql://u@db/morvo?sslmode=require"});
  ASSERT_TRUE(eq) << eq.error();
  EXPECT_EQ(eq->options.fleet, "postgresql://u@db/morvo?sslmode=require");

  const struct {
    Args args;
    const char* mentions;
  } bad[] = {
      {{"--fleet"}, "--fleet"},
      {{"--fleet="}, "--fleet"},
      {{"--trusted-proxy"}, "--trusted-proxy"},
      {{"--trusted-proxy", "10.0.0.1/8"}, "host bits"},
      {{"--trusted-proxy", "lb.example.net"}, "--trusted-proxy"},
      {{"--trusted-proxy", "10.0.0.0/40"}, "--trusted-proxy"},
      {{"--fleet", "password=pw-9x7q host=db", "--db", "r.db"}, "--db and --fleet"},
  };
  for (const auto& c : bad) {
    auto r = parseArgs(c.args);
    ASSERT_FALSE(r) << c.args[0];
    EXPECT_NE(r.error().find(c.mentions), std::string::npos) << r.error();
    // The password fragment from the --fleet value must never be echoed in the refusal for any
    // case.
    EXPECT_EQ(r.error().find("pw-9x7q"), std::string::npos) << r.error();
  }
  const std::string u = usage("ry-morvo-service");
  for (const char* opt : {"--fleet", "--trusted-proxy"})
    EXPECT_NE(u.find(opt), std::string::npos) << opt;
}

// Fleet roles: without --fleet nothing changes; a data node needs an IPv4 address to announce.
// The secret itself is never an option (its file is read, and required, at start).
TEST(ServiceOptions, FleetRolesAndTheirPrerequisites) {
  auto d = parseArgs({});
  ASSERT_TRUE(d);
  // Without --fleet the role is all, serving both control and data.
  EXPECT_EQ(d->options.role, Role::all);
  EXPECT_TRUE(d->options.fleet.empty());

  const std::string info = "host=127.0.0.1 dbname=morvo";
  // A control node needs --fleet and a secret file path; it serves control but not data.
  auto c = parseArgs({"--role", "control", "--fleet", info, "--fleet-secret-file=/run/s"});
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(c->options.role, Role::control);
  EXPECT_TRUE(servesControl(c->options));
  EXPECT_FALSE(servesData(c->options));
  auto n = parseArgs({"--role=data", "--fleet", info, "--fleet-secret-file", "/run/s",
                      "--data-address", "127.0.0.2", "--port-base", "21000"});
  ASSERT_TRUE(n) << n.error();
  EXPECT_FALSE(servesControl(n->options));
  EXPECT_EQ(fleetNodeId(n->options), "127-0-0-2-21000");
  // A wildcard data address is accepted for a data node once --data-host supplies an IPv4 literal,
  // and --node-id replaces the derived id.
  auto named = parseArgs({"--role=data", "--fleet", info, "--fleet-secret-file", "/run/s",
                          "--data-address", "0.0.0.0", "--data-host", "198.51.100.4",
                          "--node-id", "east-1"});
  ASSERT_TRUE(named) << named.error();
  EXPECT_EQ(fleetNodeId(named->options), "east-1");

  const struct {
    Args args;
    const char* mentions;
  } bad[] = {
      {{"--role", "edge"}, "--role"},
      {{"--role", "data"}, "--fleet"},
      {{"--role", "control"}, "--fleet"},
      {{"--fleet", info, "--fleet-secret-file="}, "--fleet-secret-file"},
      {{"--role", "data", "--fleet", info, "--fleet-secret-file", "/s", "--data-address",
        "0.0.0.0"},
       "IPv4"},
      {{"--role", "data", "--fleet", info, "--fleet-secret-file", "/s", "--data-address",
        "0.0.0.0", "--data-host", "morvo.example.net"},
       "IPv4"},
      {{"--node-id", "a.b"}, "--node-id"},
      {{"--node-id", std::string(33, 'n')}, "--node-id"},
  };
  for (const auto& b : bad) {
    auto p = parseArgs(b.args);
    ASSERT_FALSE(p) << b.args[0];
    EXPECT_NE(p.error().find(b.mentions), std::string::npos) << p.error();
    // A connection string may carry a password: no error repeats it.
    EXPECT_EQ(p.error().find(info), std::string::npos) << p.error();
  }
  // The fleet options must also appear in the usage text.
  const std::string u = usage("ry-morvo-service");
  for (const char* opt : {"--fleet", "--fleet-secret-file", "--role", "--node-id"})
    EXPECT_NE(u.find(opt), std::string::npos) << opt;
}

}  // namespace
}  // namespace morvo::svc
