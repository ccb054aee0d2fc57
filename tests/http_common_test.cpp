/*
 * Tests the HTTP helpers shared by the platform code: proxy settings read from environment
 * variables, proxy choice per address under NO_PROXY rules, URL splitting, the stricter
 * request-address reader, reference resolution against a base, and exchangeWithRedirects, which
 * runs one request through its redirects. The exchange is driven through ScriptedHops, a scripted
 * hop function on a fake clock. The tests therefore see each hop's method, address, body, headers
 * and deadline without a network.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "platform/http.h"

namespace morvo::platform {
namespace {

// For each of the three settings, the upper-case variable is used when set and non-empty,
// otherwise the lower-case one; when neither is set the value is an empty string.
TEST(ProxyVars, UpperCaseFirstThenLowerCaseAndEmptyCountsAsUnset) {
  const struct {
    const char* name;
    std::map<std::string, std::string> env;
    ProxyVars want;
  } cases[] = {
      {"none", {}, {"", "", ""}},
      {"upper only", {{"HTTPS_PROXY", "a:1"}, {"HTTP_PROXY", "b:2"}, {"NO_PROXY", "x"}}, {"a:1", "b:2", "x"}},
      {"lower only", {{"https_proxy", "a:1"}, {"http_proxy", "b:2"}, {"no_proxy", "x"}}, {"a:1", "b:2", "x"}},
      {"upper wins", {{"HTTPS_PROXY", "U:1"}, {"https_proxy", "l:1"}}, {"U:1", "", ""}},
      {"empty upper falls back", {{"HTTP_PROXY", ""}, {"http_proxy", "l:2"}}, {"", "l:2", ""}},
  };
  for (const auto& c : cases) {
    // Names missing from the map answer nullopt, so an empty string in the map is a variable that
    // is set but empty.
    const auto got = proxyVarsFrom([&](const char* n) -> std::optional<std::string> {
      auto it = c.env.find(n);
      if (it == c.env.end()) return std::nullopt;
      return it->second;
    });
    EXPECT_EQ(got.httpsProxy, c.want.httpsProxy) << c.name;
    EXPECT_EQ(got.httpProxy, c.want.httpProxy) << c.name;
    EXPECT_EQ(got.noProxy, c.want.noProxy) << c.name;
  }
}

TEST(ProxyFor, ChoosesByTheAddressSchemeAndHonoursNoProxy) {
  // One proxy carries a scheme and the other does not, showing that a scheme is kept when present
  // and added when absent.
  const ProxyVars both{"https://sp.example:3128", "hp.example:8080", ""};
  const struct {
    const char* name;
    const char* url;
    ProxyVars vars;
    const char* want;
  } cases[] = {
      {"https uses HTTPS_PROXY", "https://svc.example:443/api/whoami", both, "https://sp.example:3128"},
      {"http uses HTTP_PROXY, scheme added", "http://svc.example:80/x", both, "http://hp.example:8080"},
      {"scheme compared without case", "HTTPS://svc.example/x", both, "https://sp.example:3128"},
      {"no variable for the scheme", "https://svc.example/x", {"", "hp:1", ""}, ""},
      {"other schemes go direct", "ftp://svc.example/x", both, ""},
      {"unset", "http://svc.example/x", {}, ""},
      {"loopback is proxied unless listed", "http://127.0.0.1:8080/x", both, "http://hp.example:8080"},
      {"star bypasses all", "https://svc.example/x", {"p:1", "p:1", "*"}, ""},
      {"name matches itself", "https://svc.example/x", {"p:1", "", "other, svc.example"}, ""},
      {"name matches subdomains", "https://a.svc.example/x", {"p:1", "", "svc.example"}, ""},
      {"name is not a substring match", "https://xsvc.example/x", {"p:1", "", "svc.example"}, "http://p:1"},
      {"leading dot: subdomains only", "https://svc.example/x", {"p:1", "", ".svc.example"}, "http://p:1"},
      {"leading dot matches a subdomain", "https://a.svc.example/x", {"p:1", "", ".svc.example"}, ""},
      {"star-dot like leading dot", "https://a.svc.example/x", {"p:1", "", "*.svc.example"}, ""},
      {"names ignore case", "https://SVC.Example/x", {"p:1", "", "svc.EXAMPLE"}, ""},
      {"port must match when given", "https://svc.example:8443/x", {"p:1", "", "svc.example:443"}, "http://p:1"},
      {"default port counts", "https://svc.example/x", {"p:1", "", "svc.example:443"}, ""},
      {"ip literal", "http://10.1.2.3:80/x", {"", "p:1", "10.1.2.3"}, ""},
      {"other ip", "http://10.1.2.4:80/x", {"", "p:1", "10.1.2.3"}, "http://p:1"},
      {"cidr v4", "http://10.200.0.9/x", {"", "p:1", "192.168.0.0/16, 10.0.0.0/8"}, ""},
      {"cidr v4 miss", "http://11.0.0.1/x", {"", "p:1", "10.0.0.0/8"}, "http://p:1"},
      {"cidr v6", "http://[fd00::5]:80/x", {"", "p:1", "fd00::/8"}, ""},
      {"v6 literal entry with brackets and port", "http://[::1]:9000/x", {"", "p:1", "[::1]:9000"}, ""},
      {"cidr does not match names", "http://svc.example/x", {"", "p:1", "10.0.0.0/8"}, "http://p:1"},
      {"blanks and empty entries", "http://svc.example/x", {"", "p:1", " , svc.example ,"}, ""},
      {"userinfo ignored for the host", "http://u:pw@svc.example/x", {"", "p:1", "svc.example"}, ""},
      {"not an address", "no scheme here", both, ""},
  };
  // A NO_PROXY match gives a direct connection. * matches every host, and a bare name matches
  // itself and its subdomains but not a longer name such as xsvc.example. A leading dot or *.
  // matches subdomains only. A port in an entry must equal the effective port, IP and CIDR entries
  // match only IP hosts, and user info is ignored.
  for (const auto& c : cases) EXPECT_EQ(proxyFor(c.url, c.vars), c.want) << c.name;
}

// Scheme and host come back lower-cased, and an IPv6 host loses its brackets. A missing port
// becomes 80 or 443 by scheme, and an empty host or scheme makes the split fail.
TEST(SplitUrl, GivesSchemeHostAndEffectivePort) {
  const struct {
    const char* url;
    bool ok;
    const char* scheme;
    const char* host;
    const char* port;
  } cases[] = {
      {"https://Host.Example:8443/api", true, "https", "host.example", "8443"},
      {"http://host/x?y#z", true, "http", "host", "80"},
      {"https://[::1]:9000/x", true, "https", "::1", "9000"},
      {"https://[::1]/x", true, "https", "::1", "443"},
      {"http://", false, "", "", ""},
      {"://host", false, "", "", ""},
  };
  for (const auto& c : cases) {
    const auto u = splitURL(c.url);
    ASSERT_EQ(u.has_value(), c.ok) << c.url;
    if (!u) continue;
    EXPECT_EQ(u->scheme, c.scheme) << c.url;
    EXPECT_EQ(u->host, c.host) << c.url;
    EXPECT_EQ(u->port, c.port) << c.url;
  }
}

// A path already valid in a request line is kept byte for byte. Otherwise it is percent-decoded
// and re-escaped whole in upper-case hex, so /a%41 b becomes /aA%20b. An empty or missing port
// takes the scheme default and is left out of the text, an empty path becomes /, the fragment is
// dropped, and ports must lie between 1 and 65535.
TEST(ReadRequestUrl, AcceptsWhatTheModelAcceptsAndEscapesThePath) {
  const struct {
    const char* url;
    const char* host;  // nullptr: refused without a request
    int port;
    const char* target;
    const char* text;
    const char* why;  // part of the refusal text
  } cases[] = {
      {"http://127.0.0.1:8080/api/whoami", "127.0.0.1", 8080, "/api/whoami",
       "http://127.0.0.1:8080/api/whoami", ""},
      // "-api x": the port text becomes "8080x".
      {"http://127.0.0.1:8080x/whoami", nullptr, 0, "", "", "invalid port \":8080x\" after host"},
      // Blanks and non-ASCII in the path go out escaped, upper-case hex.
      {"http://127.0.0.1:8080/a b\xC3\xA9/whoami", "127.0.0.1", 8080, "/a%20b%C3%A9/whoami",
       "http://127.0.0.1:8080/a%20b%C3%A9/whoami", ""},
      // A path that may stand in a request line goes out exactly as written.
      {"http://h:80/a%20b/x;p=1,2/@:$&+=!*'()[]", "h", 80, "/a%20b/x;p=1,2/@:$&+=!*'()[]",
       "http://h:80/a%20b/x;p=1,2/@:$&+=!*'()[]", ""},
      // Otherwise the path is decoded first, then escaped again as a whole.
      {"http://h:80/a%41 b", "h", 80, "/aA%20b", "http://h:80/aA%20b", ""},
      {"http://h:80/x%zz", nullptr, 0, "", "", "invalid URL escape \"%zz\""},
      {"http://h:80/x%4", nullptr, 0, "", "", "invalid URL escape \"%4\""},
      {"http://[::1]:9000/api", "::1", 9000, "/api", "http://[::1]:9000/api", ""},
      {"http://[::1/api", nullptr, 0, "", "", "missing ']' in host"},
      {"http://[::1]x:9000/api", nullptr, 0, "", "", "invalid port \"x:9000\" after host"},
      // An empty port means the scheme's default.
      {"https://host:", "host", 443, "/", "https://host/", ""},
      {"http://host", "host", 80, "/", "http://host/", ""},
      // "-server https://host:8443/": the doubled "/" stays.
      {"https://host:8443//api/whoami", "host", 8443, "//api/whoami",
       "https://host:8443//api/whoami", ""},
      {"HTTP://h:81/p?q=a b&r=\xC3\xA9#frag", "h", 81, "/p?q=a%20b&r=%C3%A9",
       "http://h:81/p?q=a%20b&r=%C3%A9", ""},
      {"http://h:81/p?", "h", 81, "/p?", "http://h:81/p?", ""},
      {"http://a b:80/", nullptr, 0, "", "", "invalid character \" \" in host name"},
      {"http://h:0/", nullptr, 0, "", "", "invalid port"},
      {"http://h:65536/", nullptr, 0, "", "", "invalid port"},
      {"http://h:80/\x01", nullptr, 0, "", "", "invalid control character in URL"},
      {"ftp://h/x", nullptr, 0, "", "", "unsupported protocol scheme \"ftp\""},
      {"not a url", nullptr, 0, "", "", "unsupported protocol scheme \"\""},
      {"http:///x", nullptr, 0, "", "", "no host"},
      {"://h/x", nullptr, 0, "", "", "missing protocol scheme"},
  };
  for (const auto& c : cases) {
    const auto u = readRequestURL(c.url);
    // On a mismatch, the message shows either the parsed text or the error, whichever exists.
    ASSERT_EQ(u.has_value(), c.host != nullptr) << c.url << ": " << (u ? u->text() : u.error());
    if (!u) {
      // Only a substring of the error is checked, so the refusal text may carry more around it.
      EXPECT_NE(u.error().find(c.why), std::string::npos) << c.url << ": " << u.error();
      continue;
    }
    EXPECT_EQ(u->host, c.host) << c.url;
    EXPECT_EQ(u->port, c.port) << c.url;
    EXPECT_EQ(u->target, c.target) << c.url;
    EXPECT_EQ(u->text(), c.text) << c.url;
  }
}

TEST(ResolveReference, FollowsRfc3986) {
  const struct {
    const char* base;
    const char* ref;
    const char* want;
  } cases[] = {
      // What a Location from /api/whoami can say.
      {"http://127.0.0.1:8080/api/whoami", "?x=1", "http://127.0.0.1:8080/api/whoami?x=1"},
      {"http://127.0.0.1:8080/api/whoami?old", "?x=1", "http://127.0.0.1:8080/api/whoami?x=1"},
      {"http://127.0.0.1:8080/api/whoami", "../v2/whoami", "http://127.0.0.1:8080/v2/whoami"},
      {"http://127.0.0.1:8080/api/whoami", "v2/whoami", "http://127.0.0.1:8080/api/v2/whoami"},
      {"http://127.0.0.1:8080/api/whoami", "/v2/./x/../whoami", "http://127.0.0.1:8080/v2/whoami"},
      {"http://127.0.0.1:8080/api/whoami", "//other:81/p", "http://other:81/p"},
      {"https://127.0.0.1:8080/api/whoami", "//other/p?q", "https://other/p?q"},
      {"http://127.0.0.1:8080/api/whoami", "https://x:1/y/../z", "https://x:1/z"},
      {"http://127.0.0.1:8080/api/whoami", "/t#frag", "http://127.0.0.1:8080/t#frag"},
      {"http://127.0.0.1:8080/api/whoami", "#frag", "http://127.0.0.1:8080/api/whoami#frag"},
      {"http://h:1", "x", "http://h:1/x"},
      {"http://h:1", "?q", "http://h:1?q"},
      // The normal and abnormal examples of RFC 3986, section 5.4.
      {"http://a/b/c/d;p?q", "g:h", "g:h"},
      {"http://a/b/c/d;p?q", "g", "http://a/b/c/g"},
      {"http://a/b/c/d;p?q", "./g", "http://a/b/c/g"},
      {"http://a/b/c/d;p?q", "g/", "http://a/b/c/g/"},
      {"http://a/b/c/d;p?q", "/g", "http://a/g"},
      {"http://a/b/c/d;p?q", "//g", "http://g"},
      {"http://a/b/c/d;p?q", "?y", "http://a/b/c/d;p?y"},
      {"http://a/b/c/d;p?q", "g?y", "http://a/b/c/g?y"},
      {"http://a/b/c/d;p?q", "#s", "http://a/b/c/d;p?q#s"},
      {"http://a/b/c/d;p?q", "g?y#s", "http://a/b/c/g?y#s"},
      {"http://a/b/c/d;p?q", ";x", "http://a/b/c/;x"},
      {"http://a/b/c/d;p?q", "", "http://a/b/c/d;p?q"},
      {"http://a/b/c/d;p?q", ".", "http://a/b/c/"},
      {"http://a/b/c/d;p?q", "./", "http://a/b/c/"},
      {"http://a/b/c/d;p?q", "..", "http://a/b/"},
      {"http://a/b/c/d;p?q", "../", "http://a/b/"},
      {"http://a/b/c/d;p?q", "../g", "http://a/b/g"},
      {"http://a/b/c/d;p?q", "../..", "http://a/"},
      {"http://a/b/c/d;p?q", "../../g", "http://a/g"},
      {"http://a/b/c/d;p?q", "../../../g", "http://a/g"},
      {"http://a/b/c/d;p?q", "../../../../g", "http://a/g"},
      {"http://a/b/c/d;p?q", "/./g", "http://a/g"},
      {"http://a/b/c/d;p?q", "/../g", "http://a/g"},
      {"http://a/b/c/d;p?q", "g.", "http://a/b/c/g."},
      {"http://a/b/c/d;p?q", "..g", "http://a/b/c/..g"},
      {"http://a/b/c/d;p?q", "./../g", "http://a/b/g"},
      {"http://a/b/c/d;p?q", "./g/.", "http://a/b/c/g/"},
      {"http://a/b/c/d;p?q", "g/./h", "http://a/b/c/g/h"},
      {"http://a/b/c/d;p?q", "g/../h", "http://a/b/c/h"},
      {"http://a/b/c/d;p?q", "g;x=1/./y", "http://a/b/c/g;x=1/y"},
      {"http://a/b/c/d;p?q", "g;x=1/../y", "http://a/b/c/y"},
      {"http://a/b/c/d;p?q", "g?y/./x", "http://a/b/c/g?y/./x"},
      {"http://a/b/c/d;p?q", "g#s/../x", "http://a/b/c/g#s/../x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(resolveReference(c.base, c.ref), c.want) << c.base << " + " << c.ref;
  }
}

// A scripted transport on a fake clock: each hop takes `cost` of the clock and answers as told.
struct ScriptedHops {
  struct Step {
    int status;
    std::string location;
    std::string encoding;
    std::string body;
    // The time this hop moves the clock before it answers.
    std::chrono::milliseconds cost{0};
  };
  std::vector<Step> steps;
  // The clock starts at steady_clock's zero time point and moves only through hop costs.
  std::chrono::steady_clock::time_point clock{};
  // Everything a hop was asked, copied out of the HopRequest so it can be compared after the
  // exchange ends.
  struct Seen {
    std::string method, target, body;
    std::vector<std::pair<std::string, std::string>> headers;
    std::chrono::steady_clock::time_point deadline;
  };
  std::vector<Seen> seen;

  // Each call takes the next step by the number of hops seen, so a hop beyond the script throws
  // from at(). The cost is added before the deadline check, and the check is strictly later, so a
  // hop ending exactly at the deadline still answers. The function keeps this, so the ScriptedHops
  // must outlive the exchange.
  HopFn hop() {
    return [this](const HopRequest& r) -> std::expected<HopAnswer, std::string> {
      seen.push_back({r.method, r.url.text(), r.body, r.headers, r.deadline});
      const Step& s = steps.at(seen.size() - 1);
      clock += s.cost;
      if (clock > r.deadline) return std::unexpected(std::string("timed out"));
      return HopAnswer{s.status, s.location, s.encoding, s.body};
    };
  }
  // Reads the same clock the hops advance, so the exchange sees time pass only through hop costs.
  std::function<std::chrono::steady_clock::time_point()> now() {
    return [this] { return clock; };
  }
};

// The base request for the exchange tests: a POST with a JSON body, one Content-Type header, and a
// 10-second limit unless one is given.
HTTPRequest postTo(std::string url, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  return HTTPRequest{"POST", std::move(url), {{"Content-Type", "application/json"}}, "{\"a\":1}",
                     limit};
}

// One deadline is taken from the clock at the start and handed unchanged to every hop. With 3, 3
// and 4 seconds the last hop ends exactly at 10 s and is accepted. With 4 s each the third hop
// reaches 12 s and times out. With 6 then 4 seconds the redirecting second hop ends at 10 s, and
// no third hop starts.
TEST(ExchangeWithRedirects, OneDeadlineForEveryHop) {
  using std::chrono::seconds;
  const struct {
    const char* name;
    std::vector<seconds> costs;  // of the hops; every hop but the last redirects
    size_t hopsStarted;
    bool ok;
  } cases[] = {
      {"three quick hops", {seconds(1), seconds(1), seconds(1)}, 3, true},
      {"the last hop ends just in time", {seconds(3), seconds(3), seconds(4)}, 3, true},
      {"the third hop would pass the limit", {seconds(4), seconds(4), seconds(4)}, 3, false},
      {"no hop starts after the limit", {seconds(6), seconds(4), seconds(1)}, 2, false},
  };
  for (const auto& c : cases) {
    ScriptedHops h;
    for (size_t i = 0; i < c.costs.size(); ++i) {
      // Every hop but the last answers 307 to /hop1, /hop2 and so on, and the last answers 200.
      const bool last = i + 1 == c.costs.size();
      h.steps.push_back({last ? 200 : 307, last ? "" : "/hop" + std::to_string(i + 1), "", "{}",
                         c.costs[i]});
    }
    const auto start = h.clock;
    auto res = exchangeWithRedirects(postTo("http://h:1/hop0"), h.hop(), h.now());
    EXPECT_EQ(res.has_value(), c.ok) << c.name;
    ASSERT_EQ(h.seen.size(), c.hopsStarted) << c.name;
    for (const auto& s : h.seen) EXPECT_EQ(s.deadline, start + seconds(10)) << c.name;
    if (!res) {
      // The error names the method and an address from the redirect chain.
      EXPECT_NE(res.error().find("POST http://h:1/hop"), std::string::npos) << res.error();
    }
  }
}

// Each Location is resolved against the address of the hop that sent it, and any fragment is
// dropped before sending. The 307 and 308 answers keep POST and its body; from the 303 on, the
// hops are GET with an empty body. The header list is identical on every hop, including
// Content-Type after the switch to GET.
TEST(ExchangeWithRedirects, FollowsLocationsByTheRules) {
  ScriptedHops h;
  h.steps = {{307, "?x=1", "", ""},          {308, "../v2/whoami", "", ""},
             {303, "//other:2/p#f", "", ""}, {302, "https://third:3/q", "", ""},
             {200, "", "", "done"}};
  auto res = exchangeWithRedirects(postTo("http://h:1/api/whoami"), h.hop(), h.now());
  ASSERT_TRUE(res.has_value()) << res.error();
  EXPECT_EQ(res->body, "done");
  ASSERT_EQ(h.seen.size(), 5u);
  const struct {
    const char* method;
    const char* url;
    const char* body;
  } want[] = {{"POST", "http://h:1/api/whoami", "{\"a\":1}"},
              {"POST", "http://h:1/api/whoami?x=1", "{\"a\":1}"},
              {"POST", "http://h:1/v2/whoami", "{\"a\":1}"},
              {"GET", "http://other:2/p", ""},
              {"GET", "https://third:3/q", ""}};
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(h.seen[i].method, want[i].method) << i;
    EXPECT_EQ(h.seen[i].target, want[i].url) << i;
    EXPECT_EQ(h.seen[i].body, want[i].body) << i;
    // Our headers in order, then the one coding we can undo.
    const std::vector<std::pair<std::string, std::string>> headers = {
        {"Content-Type", "application/json"}, {"Accept-Encoding", "gzip"}};
    EXPECT_EQ(h.seen[i].headers, headers) << i;
  }
}

// Ten redirects plus the final answer take eleven hops. With eleven redirects, the eleventh
// redirect answer ends the exchange with an error, so the last scripted step is never requested.
TEST(ExchangeWithRedirects, TenRedirectsAreFollowedTheEleventhIsAnError) {
  for (const int redirects : {10, 11}) {
    ScriptedHops h;
    for (int i = 0; i < redirects; ++i) h.steps.push_back({302, "/r" + std::to_string(i), "", ""});
    h.steps.push_back({200, "", "", "{}"});
    auto res = exchangeWithRedirects(postTo("http://h:1/r"), h.hop(), h.now());
    EXPECT_EQ(res.has_value(), redirects == 10);
    EXPECT_EQ(h.seen.size(), 11u) << redirects;
    if (!res) {
      EXPECT_NE(res.error().find("stopped after 10 redirects"), std::string::npos) << res.error();
    }
  }
}

// A bad port and an unsupported scheme both fail the address check, so the hop function is never
// called. A redirect to port 99999 ends the exchange after the single hop that sent it.
TEST(ExchangeWithRedirects, AddressesAreCheckedBeforeAnyRequest) {
  for (const char* url : {"http://127.0.0.1:8080x/whoami", "ftp://h/x"}) {
    ScriptedHops h;
    h.steps = {{200, "", "", "{}"}};
    auto res = exchangeWithRedirects(postTo(url), h.hop(), h.now());
    EXPECT_FALSE(res.has_value()) << url;
    EXPECT_TRUE(h.seen.empty()) << url;
  }
  // A redirect to an address that cannot be read ends the exchange there.
  ScriptedHops h;
  h.steps = {{302, "http://h:99999/x", "", ""}, {200, "", "", "{}"}};
  auto res = exchangeWithRedirects(postTo("http://h:1/"), h.hop(), h.now());
  EXPECT_FALSE(res.has_value());
  EXPECT_EQ(h.seen.size(), 1u);
}

// Only a gzip coding is undone, matched without case or surrounding blanks and on any status,
// including 500. Deflate and br bodies come back unchanged, and a corrupt or truncated gzip body
// makes the exchange fail. A redirect status with no Location is returned as the final answer,
// with its body.
TEST(ExchangeWithRedirects, UndoesGzipOnlyAndKeepsARedirectWithoutLocation) {
  // "{}" compressed with gzip, and the same with zlib's deflate.
  const std::string gz("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03\xab\xae\x05\x00\x43\xbf\xa6\xa3\x02\x00\x00\x00", 22);
  const std::string deflated("\x78\x9c\xab\xae\x05\x00\x01\x75\x00\xf9", 10);
  const std::string brotli("\x0b\x00\x80", 3);
  const struct {
    const char* name;
    ScriptedHops::Step step;
    bool ok;
    std::string body;
  } cases[] = {
      {"gzip", {200, "", "gzip", gz}, true, "{}"},
      {"gzip, other letter case and blanks", {500, "", " GZip ", gz}, true, "{}"},
      {"deflate stays as it came", {200, "", "deflate", deflated}, true, deflated},
      {"br stays as it came", {200, "", "br", brotli}, true, brotli},
      {"corrupt gzip", {200, "", "gzip", "\x1f\x8b garbage"}, false, ""},
      {"cut-short gzip", {200, "", "gzip", gz.substr(0, 15)}, false, ""},
      {"redirect without Location", {302, "", "", "moved"}, true, "moved"},
  };
  for (const auto& c : cases) {
    ScriptedHops h;
    h.steps = {c.step};
    auto res = exchangeWithRedirects(postTo("http://h:1/"), h.hop(), h.now());
    ASSERT_EQ(res.has_value(), c.ok) << c.name;
    if (res) {
      // The status is passed through exactly as the hop gave it, redirect or error status
      // included.
      EXPECT_EQ(res->status, c.step.status) << c.name;
      EXPECT_EQ(res->body, c.body) << c.name;
    }
  }
}

}  // namespace
}  // namespace morvo::platform
