// Believing X-Forwarded-For only from trusted load balancers: the address rule as a table, and
// the running service through a trusted and an untrusted peer (/whoami, the per-address
// limits, the stored network, the connection cap).
#include "server/forwarded.h"

#include <filesystem>
#include <random>
#include <thread>

#include "service_fixture.h"

namespace morvo::svc {
namespace {

using namespace morvo::svc::testing;
using nlohmann::json;
namespace fs = std::filesystem;

// Parses each text with parseProxyNetwork; a refused one fails the calling test and is left out,
// so the list can come back shorter than its input.
std::vector<ProxyNetwork> networks(std::initializer_list<const char*> cidrs) {
  std::vector<ProxyNetwork> out;
  for (const char* c : cidrs) {
    auto n = parseProxyNetwork(c);
    EXPECT_TRUE(n) << c;
    if (n) out.push_back(*n);
  }
  return out;
}

// Each text must parse to the given base and prefix, or be refused when base is nullptr: host bits
// set, a prefix beyond 32 or 128, a missing or signed prefix, a short address, a name, an empty
// string and a zone id are all refused.
TEST(ProxyNetworks, ParseCidrsAndSingleAddresses) {
  const struct {
    const char* text;
    const char* base;  // nullptr: refused
    int prefix;
  } cases[] = {
      {"10.0.0.0/8", "10.0.0.0", 8},
      {"192.0.2.7", "192.0.2.7", 32},
      {"192.0.2.7/32", "192.0.2.7", 32},
      {"0.0.0.0/0", "0.0.0.0", 0},
      {"2001:db8::/32", "2001:db8::", 32},
      {"::1", "::1", 128},
      {"::/0", "::", 0},
      {"10.0.0.1/8", nullptr, 0},  // host bits: a typo for some other network
      {"2001:db8::1/64", nullptr, 0},
      {"10.0.0.0/33", nullptr, 0},
      {"2001:db8::/129", nullptr, 0},
      {"10.0.0.0/", nullptr, 0},
      {"/8", nullptr, 0},
      {"10.0.0.0/8x", nullptr, 0},
      {"10.0.0.0/-8", nullptr, 0},
      {"10.0.0/24", nullptr, 0},
      {"localhost", nullptr, 0},
      {"", nullptr, 0},
      {"fe80::1%eth0", nullptr, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto n = parseProxyNetwork(c.text);
    if (!c.base) {
      // The streamed message is built only when the assertion fails, that is when n holds a value,
      // so n-> is valid there.
      ASSERT_FALSE(n) << n->base.to_string();
      // The error text must quote the refused input.
      EXPECT_NE(n.error().find(c.text), std::string::npos) << n.error();
      continue;
    }
    ASSERT_TRUE(n) << n.error();
    // Bases compare in the canonical text that to_string gives.
    EXPECT_EQ(n->base.to_string(), c.base);
    EXPECT_EQ(n->prefix, c.prefix);
  }
}

TEST(ProxyNetworks, ForwardedForIsBelievedOnlyAsFarAsTrustedProxiesReach) {
  const auto lb = networks({"10.0.0.0/8", "2001:db8:f::/48"});
  const auto lbAndCdn = networks({"10.0.0.0/8", "192.0.2.0/24"});
  using H = std::vector<std::string_view>;
  const struct {
    const char* name;
    const char* peer;
    H headers;
    const std::vector<ProxyNetwork>* trusted;
    const char* address;
  } cases[] = {
      {"no trusted proxies", "10.0.0.5", {"198.51.100.7"}, nullptr, "10.0.0.5"},
      {"untrusted peer", "203.0.113.9", {"198.51.100.7"}, &lb, "203.0.113.9"},
      {"trusted peer, no header", "10.0.0.5", {}, &lb, "10.0.0.5"},
      {"trusted peer", "10.0.0.5", {"198.51.100.7"}, &lb, "198.51.100.7"},
      {"trusted IPv6 peer", "2001:db8:f::2", {"2001:db8:1::9"}, &lb, "2001:db8:1::9"},
      {"IPv4-mapped trusted peer", "::ffff:10.0.0.5", {"198.51.100.7"}, &lb, "198.51.100.7"},
      // The client's own header is to the left of what the balancer appended: never read.
      {"client forged the left part", "10.0.0.5", {"1.2.3.4, 198.51.100.7"}, &lb,
       "198.51.100.7"},
      {"client sent garbage on the left", "10.0.0.5", {"<script>, 198.51.100.7"}, &lb,
       "198.51.100.7"},
      {"client claims a trusted address", "10.0.0.5", {"10.9.9.9, 198.51.100.7"}, &lb,
       "198.51.100.7"},
      // Trusted hops are passed over, right to left.
      {"chain of trusted proxies", "10.0.0.5", {"198.51.100.7, 192.0.2.1, 10.1.1.1"}, &lbAndCdn,
       "198.51.100.7"},
      {"chain across two headers", "10.0.0.5", {"198.51.100.7", "192.0.2.1"}, &lbAndCdn,
       "198.51.100.7"},
      {"untrusted hop stops the walk", "10.0.0.5", {"198.51.100.7, 192.0.2.1"}, &lb,
       "192.0.2.1"},
      {"only trusted addresses: the left-most", "10.0.0.5", {"10.2.2.2, 10.1.1.1"}, &lb,
       "10.2.2.2"},
      {"spaces, tabs and empty elements", "10.0.0.5", {" \t198.51.100.7 ,, "}, &lb,
       "198.51.100.7"},
      {"IPv6 client", "10.0.0.5", {"2001:db8:1:2::3"}, &lb, "2001:db8:1:2::3"},
      {"IPv4-mapped client", "10.0.0.5", {"::ffff:198.51.100.7"}, &lb, "198.51.100.7"},
      {"canonical text", "10.0.0.5", {"2001:DB8:0:0::1"}, &lb, "2001:db8::1"},
      // What the balancer appended must be an address; otherwise the header is no use.
      {"malformed right-most entry", "10.0.0.5", {"198.51.100.7, garbage"}, &lb, "10.0.0.5"},
      {"address with a port", "10.0.0.5", {"198.51.100.7:4711"}, &lb, "10.0.0.5"},
      {"bracketed IPv6", "10.0.0.5", {"[2001:db8::1]"}, &lb, "10.0.0.5"},
      {"zone id", "10.0.0.5", {"fe80::1%eth0"}, &lb, "10.0.0.5"},
      {"obfuscated name", "10.0.0.5", {"unknown"}, &lb, "10.0.0.5"},
      {"malformed trusted hop", "10.0.0.5", {"198.51.100.7, 10.1.1.1, x"}, &lb, "10.0.0.5"},
      {"only empty elements", "10.0.0.5", {" , "}, &lb, "10.0.0.5"},
      {"empty header", "10.0.0.5", {""}, &lb, "10.0.0.5"},
  };
  // A null trusted pointer is passed as this empty list, so the peer is the answer in those cases.
  const std::vector<ProxyNetwork> none;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(clientAddress(c.peer, c.headers, c.trusted ? *c.trusted : none), c.address);
  }
  // An IPv4-mapped IPv6 address is matched against the IPv4 networks; 2001:db8:e::1 lies outside
  // 2001:db8:f::/48 because its third group differs.
  EXPECT_TRUE(inNetworks(boost::asio::ip::make_address("::ffff:10.3.4.5"), lb));
  EXPECT_FALSE(inNetworks(boost::asio::ip::make_address("11.0.0.1"), lb));
  EXPECT_FALSE(inNetworks(boost::asio::ip::make_address("2001:db8:e::1"), lb));
}

// One GET through the fixture's client with the given X-Forwarded-For header.
HttpAnswer getWith(int port, const std::string& path, const std::string& forwardedFor) {
  auto c = client(port);
  return toAnswer(c.Get(path, httplib::Headers{{"X-Forwarded-For", forwardedFor}}));
}

// Asks /api/start for a session with the given forwarded address and tier, returning the status
// and parsed body.
HttpAnswer startFrom(int port, const std::string& forwardedFor, int64_t tier = 100) {
  auto c = client(port);
  return toAnswer(c.Post("/api/start", httplib::Headers{{"X-Forwarded-For", forwardedFor}},
                         json{{"browserUa", "test/1.0"}, {"tier", tier}}.dump(),
                         "application/json"));
}

TEST(TrustedProxyService, WhoamiShowsTheForwardedAddressOnlyThroughATrustedPeer) {
  const struct {
    const char* name;
    std::vector<std::string> trusted;
    const char* address;
  } cases[] = {
      {"no --trusted-proxy", {}, "127.0.0.1"},
      {"untrusted peer", {"10.0.0.0/8", "::1"}, "127.0.0.1"},
      {"trusted peer", {"10.0.0.0/8", "127.0.0.0/8"}, "198.51.100.7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServiceOptions o;
    o.trustedProxies = c.trusted;
    TestService t(o);
    ASSERT_TRUE(t.svc);
    const auto a = getWith(t.port, "/api/whoami", "203.0.113.1, 198.51.100.7");
    ASSERT_EQ(a.status, 200);
    EXPECT_EQ(a.body["address"], c.address);
    // Without the header the peer, in every case.
    EXPECT_EQ(get(t.port, "/api/whoami").body["address"], "127.0.0.1");
  }
}

TEST(TrustedProxyService, LimitsAndTheStoredNetworkCountTheForwardedAddress) {
  // The process id and a random number make the directory unique, so concurrent runs do not share
  // a results database.
  const fs::path dir = fs::temp_directory_path() /
                       ("morvo-xff-" + std::to_string(::getpid()) + "-" +
                        std::to_string(std::random_device{}()));
  fs::create_directories(dir);
  {
    ServiceOptions o;
    o.trustedProxies = {"127.0.0.0/8"};
    o.maxSessionsPerAddress = 1;
    o.db = (dir / "results.db").string();
    TestService t(o);
    ASSERT_TRUE(t.svc);
    // Two subscribers behind one balancer: each has its own session allowance.
    const auto first = startFrom(t.port, "198.51.100.7");
    ASSERT_EQ(first.status, 200) << first.body;
    EXPECT_EQ(startFrom(t.port, "198.51.100.7").status, 429);
    EXPECT_EQ(startFrom(t.port, "203.0.113.20").status, 200);
    SessionInfo s{first.body["sessionId"], first.body["token"], first.body["portBase"],
                  first.body["portCount"]};
    ASSERT_EQ(sendReport(t.port, s, {{"reason", "done"}, {"phase", "done"}}).status, 200);
    json rows;
    // Polls up to 250 times at 20 ms, about 5 s, until the finished session shows up in
    // /api/results.
    for (int i = 0; i < 250 && rows.empty(); ++i) {
      rows = get(t.port, "/api/results").body.value("results", json::array());
      if (rows.empty()) std::this_thread::sleep_for(milliseconds(20));
    }
    ASSERT_EQ(rows.size(), 1u);
    // The stored network is the forwarded address cut to /24, not the loopback peer.
    EXPECT_EQ(rows[0]["network"], "198.51.100.0/24");
    // The page marks the caller's network by the forwarded address too.
    auto c = client(t.port);
    auto page = c.Get("/", httplib::Headers{{"X-Forwarded-For", "198.51.100.99"}});
    ASSERT_TRUE(page);
    EXPECT_NE(page->body.find("您的网络 198.51.100.0/24 有 1 次测试"), std::string::npos);
  }
  // The error_code overload keeps a failed cleanup from throwing.
  std::error_code ec;
  fs::remove_all(dir, ec);
}

TEST(TrustedProxyService, ATrustedPeerIsNotHeldToThePerAddressConnectionCap) {
  ServiceOptions o;
  o.trustedProxies = {"127.0.0.1"};
  o.httpMaxPerAddress = 1;
  o.httpMaxConnections = 4;
  TestService t(o);
  ASSERT_TRUE(t.svc);
  std::vector<std::unique_ptr<DataConn>> held;
  // Sends only a request line without its end, so the connection stays open and counted.
  auto hold = [&](const char* source) {
    held.push_back(std::make_unique<DataConn>(t.port, source));
    held.back()->send("GET /api/whoami HTTP/1.1\r\n");
  };
  // A full request on a new connection; true when the service answers 503 and closes.
  auto refused = [&](const char* source) {
    DataConn c(t.port, source);
    c.send("GET /api/whoami HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(c.waitEnd(milliseconds(3000)), DataConn::Event::closed);
    return c.text().starts_with("HTTP/1.1 503 ");
  };
  hold("127.0.0.1");
  hold("127.0.0.1");
  ASSERT_EQ(t.waitControlConnections(2), 2u);
  // The balancer's third connection is served; another address still has its cap of one.
  EXPECT_EQ(get(t.port, "/api/whoami").status, 200);
  // Waits until the served GET's connection is released, so the count is back at 2 before the next
  // hold.
  ASSERT_EQ(t.waitControlConnections(2), 2u);
  hold("127.0.0.2");
  ASSERT_EQ(t.waitControlConnections(3), 3u);
  EXPECT_TRUE(refused("127.0.0.2"));
  ASSERT_EQ(t.waitControlConnections(3), 3u);
  // And the total binds the balancer too.
  hold("127.0.0.1");
  ASSERT_EQ(t.waitControlConnections(4), 4u);
  // Four held connections now reach the total, so even the trusted peer is refused.
  EXPECT_TRUE(refused("127.0.0.1"));
}

}  // namespace
}  // namespace morvo::svc
