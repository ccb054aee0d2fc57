// Behaviour of the HTTP transport against morvo_http_fixture on loopback. These tests run in
// the Linux build and in the Windows build under Wine (fixture given by MORVO_HTTP_FIXTURE).
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "fixtures/fixture_client.h"
#include "platform/http.h"

namespace morvo::platform {
namespace {

using morvo::testing::headerOf;
using nlohmann::json;
using std::chrono::milliseconds;

// The last field is the time limit for the whole exchange, checked by
// TimeLimitCoversTheWholeExchange; five seconds keeps ordinary tests from hanging on a stuck
// fixture.
HTTPRequest post(std::string url, std::string body, milliseconds limit = milliseconds(5000)) {
  return HTTPRequest{"POST",
                     std::move(url),
                     {{"Content-Type", "application/json"}, {"User-Agent", "ry-morvo/test"}},
                     std::move(body),
                     limit};
}
// No body and only User-Agent, so the fixture's record of a GET must show neither Content-Type nor
// Content-Length (see the GET case's required set).
HTTPRequest get(std::string url, milliseconds limit = milliseconds(5000)) {
  return HTTPRequest{"GET", std::move(url), {{"User-Agent", "ry-morvo/test"}}, {}, limit};
}

// Header names (lower case) that the transport may add on its own besides ours.
std::set<std::string> headerNames(const json& rec) {
  std::set<std::string> names;
  // The fixture records headers as [name, value] pairs; lower-casing makes the comparison
  // independent of how the transport capitalises names, and the set collapses repeats.
  for (const auto& h : rec.at("headers")) {
    std::string k = h[0];
    for (auto& ch : k) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    names.insert(k);
  }
  return names;
}

// Comparing the exact set of received header names means any header the transport adds on its own
// fails the case, for example an Expect header on the 5000-byte body.
TEST(HttpExchange, SendsOnlyOurHeadersAndWhatHttpNeeds) {
  MORVO_REQUIRE_FIXTURE(fx);
  const std::string id = fx->newId();
  // Large enough that a client would normally ask for "Expect: 100-continue".
  const std::string big(5000, 'x');
  // required holds lower-case names after connection is removed; the empty POST still needs
  // content-length.
  const struct {
    const char* name;
    HTTPRequest req;
    std::set<std::string> required;
  } cases[] = {
      {"small POST",
       post(fx->url(id, "/echo"), R"({"a":1})"),
       {"host", "content-length", "content-type", "user-agent", "accept-encoding"}},
      {"large POST",
       post(fx->url(id, "/echo"), "\"" + big + "\""),
       {"host", "content-length", "content-type", "user-agent", "accept-encoding"}},
      {"empty POST",
       post(fx->url(id, "/echo"), ""),
       {"host", "content-length", "content-type", "user-agent", "accept-encoding"}},
      {"GET", get(fx->url(id, "/echo")), {"host", "user-agent", "accept-encoding"}},
  };
  // Connection (keep-alive) is the one header a transport may add besides those it needs.
  for (const auto& c : cases) {
    auto res = httpExchange(c.req);
    ASSERT_TRUE(res.has_value()) << c.name << ": " << res.error();
    EXPECT_EQ(res->status, 200) << c.name;
    // The fixture answers with JSON describing the request it saw, so method, target, body and
    // headers are all checked on the server side.
    const json rec = json::parse(res->body);
    EXPECT_EQ(rec["method"], c.req.method) << c.name;
    EXPECT_EQ(rec["target"], "/t/" + id + "/echo") << c.name;
    EXPECT_EQ(rec["body"], c.req.body) << c.name;
    std::set<std::string> names = headerNames(rec);
    names.erase("connection");
    EXPECT_EQ(names, c.required) << c.name;
    EXPECT_EQ(headerOf(rec, "User-Agent"), "ry-morvo/test") << c.name;
    // gzip must be offered on every request, GET included, because answers are expected to come
    // back inflated (see InflatesGzipAnswers).
    EXPECT_EQ(headerOf(rec, "Accept-Encoding"), "gzip") << c.name;
    EXPECT_EQ(headerOf(rec, "Host"), fx->addr) << c.name;
    if (c.req.method == "POST") {
      EXPECT_EQ(headerOf(rec, "Content-Type"), "application/json") << c.name;
      // For the empty POST this is "0": the transport must send Content-Length: 0 rather than
      // leave the header out.
      EXPECT_EQ(headerOf(rec, "Content-Length"), std::to_string(c.req.body.size())) << c.name;
    }
  }
}

// Error statuses are not transport failures: the result holds a value carrying the status and the
// body exactly as sent.
TEST(HttpExchange, ReturnsEveryStatusWithItsBody) {
  MORVO_REQUIRE_FIXTURE(fx);
  const std::string id = fx->newId();
  ASSERT_TRUE(fx->script(
      id, {{"/html", {{"status", 200}, {"body", "<html>hi</html>"}, {"contentType", "text/html"}}},
           {"/e500", {{"status", 500}, {"body", R"({"error":"x"})"}}},
           {"/e404", {{"status", 404}, {"body", "not here"}}},
           {"/e503", {{"status", 503}, {"body", ""}}}}));
  const struct {
    const char* path;
    int status;
    const char* body;
  } cases[] = {{"/html", 200, "<html>hi</html>"},
               {"/e500", 500, R"({"error":"x"})"},
               {"/e404", 404, "not here"},
               {"/e503", 503, ""}};
  for (const auto& c : cases) {
    // Each path is tried with GET and POST, so the status and body must not depend on the method;
    // /e503 must yield an empty string, not a failure.
    for (const auto& req : {get(fx->url(id, c.path)), post(fx->url(id, c.path), "{}")}) {
      auto res = httpExchange(req);
      ASSERT_TRUE(res.has_value()) << c.path << ": " << res.error();
      EXPECT_EQ(res->status, c.status) << c.path << " " << req.method;
      EXPECT_EQ(res->body, c.body) << c.path << " " << req.method;
    }
  }
}

// 301, 302 and 303 turn the POST into a GET without a body, while 307 and 308 repeat the POST with
// its body.
TEST(HttpExchange, FollowsRedirectsLikeABrowserForPost) {
  MORVO_REQUIRE_FIXTURE(fx);
  const struct {
    int code;
    const char* method;  // of the final request
    bool bodyKept;
  } cases[] = {{301, "GET", false},
               {302, "GET", false},
               {303, "GET", false},
               {307, "POST", true},
               {308, "POST", true}};
  for (const auto& c : cases) {
    // A fresh id per case keeps each log to that case's own hops.
    const std::string id = fx->newId();
    // Two redirects and then the final echo, which is why the log must hold exactly three
    // requests.
    const std::string start = "/redirect/" + std::to_string(c.code) + "/2";
    auto res = httpExchange(post(fx->url(id, start), R"({"k":"v"})"));
    ASSERT_TRUE(res.has_value()) << c.code << ": " << res.error();
    EXPECT_EQ(res->status, 200) << c.code;
    const json final = json::parse(res->body);
    EXPECT_EQ(final["method"], c.method) << c.code;
    EXPECT_EQ(final["body"], c.bodyKept ? R"({"k":"v"})" : "") << c.code;
    if (!c.bodyKept) {
      // A GET made from the POST must not carry the old Content-Length.
      EXPECT_EQ(headerOf(final, "Content-Length"), "<absent>") << c.code;
    }
    EXPECT_EQ(headerOf(final, "User-Agent"), "ry-morvo/test") << c.code;
    const json log = fx->log(id);
    ASSERT_EQ(log.size(), 3u) << c.code;  // two redirects, then the final request
    // Only the first logged request is inspected, to show the original POST did carry the body
    // before it was rewritten.
    EXPECT_EQ(log[0]["method"], "POST") << c.code;
    EXPECT_EQ(log[0]["body"], R"({"k":"v"})") << c.code;
  }
}

TEST(HttpExchange, FollowsTenRedirectsAndRefusesTheEleventh) {
  MORVO_REQUIRE_FIXTURE(fx);
  const std::string id = fx->newId();
  // Ten redirects plus the final answer make eleven logged requests.
  auto ten = httpExchange(get(fx->url(id, "/redirect/302/10")));
  ASSERT_TRUE(ten.has_value()) << ten.error();
  EXPECT_EQ(ten->status, 200);
  EXPECT_EQ(fx->log(id).size(), 11u);

  const std::string id2 = fx->newId();
  auto eleven = httpExchange(get(fx->url(id2, "/redirect/302/11")));
  // Past ten redirects the call must fail instead of returning the last 3xx answer.
  EXPECT_FALSE(eleven.has_value());
  EXPECT_LE(fx->log(id2).size(), 11u);  // the 11th redirect is not followed
}

TEST(HttpExchange, InflatesGzipAnswers) {
  MORVO_REQUIRE_FIXTURE(fx);
  const std::string id = fx->newId();
  ASSERT_TRUE(fx->script(
      id, {{"/zipped", {{"status", 500}, {"body", R"({"error":"packed"})"}, {"gzip", true}}}}));
  auto echo = httpExchange(post(fx->url(id, "/gzip"), "{}"));
  ASSERT_TRUE(echo.has_value()) << echo.error();
  // Parsing without exceptions means a body that is still compressed gives a non-object instead of
  // throwing, and the assertion prints its first 40 bytes.
  const json rec = json::parse(echo->body, nullptr, false);
  ASSERT_TRUE(rec.is_object()) << echo->body.substr(0, 40);
  EXPECT_EQ(headerOf(rec, "Accept-Encoding"), "gzip");

  // A gzipped 500 shows that inflation also applies to error answers.
  auto scripted = httpExchange(get(fx->url(id, "/zipped")));
  ASSERT_TRUE(scripted.has_value()) << scripted.error();
  EXPECT_EQ(scripted->status, 500);
  EXPECT_EQ(scripted->body, R"({"error":"packed"})");
}

TEST(HttpExchange, TimeLimitCoversTheWholeExchange) {
  MORVO_REQUIRE_FIXTURE(fx);
  const std::string id = fx->newId();
  const struct {
    const char* name;
    std::string path;
    milliseconds limit;
    bool ok;
  } cases[] = {
      {"answer within the limit", "/slow/100", milliseconds(3000), true},
      {"headers too late", "/slow/4000", milliseconds(500), false},
      {"body too late", "/trickle/4000", milliseconds(500), false},
  };
  for (const auto& c : cases) {
    // steady_clock is monotonic, so clock adjustments cannot skew the measured time.
    const auto t0 = std::chrono::steady_clock::now();
    auto res = httpExchange(get(fx->url(id, c.path), c.limit));
    const auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_EQ(res.has_value(), c.ok) << c.name;
    if (!c.ok) {
      // Ends near the limit, long before the server would have finished.
      EXPECT_GE(took, c.limit - milliseconds(50)) << c.name;
      EXPECT_LT(took, milliseconds(3500)) << c.name;
    }
  }
}

TEST(HttpExchange, RefusesAnUntrustedCertificate) {
  MORVO_REQUIRE_FIXTURE(fx);
  const std::string id = fx->newId();
  // Both an IP address and a host name must be refused during the handshake.
  for (const std::string host : {"127.0.0.1", "localhost"}) {
    const std::string url =
        "https://" + host + ":" + std::to_string(fx->httpsPort) + "/t/" + id + "/echo";
    auto res = httpExchange(get(url));
    EXPECT_FALSE(res.has_value()) << url;
  }
  // An empty log shows no request reached the fixture's handler.
  EXPECT_EQ(fx->log(id).size(), 0u);  // nothing got past the handshake
}

TEST(HttpExchange, MalformedAddressesAndRefusedConnectionsAreErrors) {
  MORVO_REQUIRE_FIXTURE(fx);
  // A port with a trailing letter, an unsupported scheme, text with no scheme, and a refused
  // connection on port 1 must each give a non-empty error text.
  for (const std::string url : {"http://127.0.0.1:8080x/api/whoami", "ftp://127.0.0.1/x",
                                "not a url", "http://127.0.0.1:1/x"}) {
    auto res = httpExchange(get(url));
    ASSERT_FALSE(res.has_value()) << url;
    EXPECT_FALSE(res.error().empty()) << url;
  }
}

TEST(HttpExchange, UsesTheProxyFromTheEnvironment) {
  MORVO_REQUIRE_FIXTURE(fx);
  const std::string id = fx->newId();
  // Nothing listens on port 1: only a request sent through the proxy (the fixture) can succeed.
  const std::string target = "http://127.0.0.1:1/t/" + id + "/echo";
  // The fixture also serves as the proxy; its port is whatever follows the last colon of addr.
  const std::string proxyPort = fx->addr.substr(fx->addr.rfind(':') + 1);
  // The proxy is given without a scheme, so the transport must accept a bare host:port.
  morvo::testing::setEnvVar("HTTP_PROXY", "localhost:" + proxyPort);
  auto viaProxy = httpExchange(get(target));
  morvo::testing::setEnvVar("NO_PROXY", "127.0.0.1");
  auto bypassed = httpExchange(get(target));
  // Cleared before any ASSERT, so a failing assertion cannot leave a proxy set for later tests.
  morvo::testing::clearProxyEnvironment();

  ASSERT_TRUE(viaProxy.has_value()) << viaProxy.error();
  const json rec = json::parse(viaProxy->body);
  EXPECT_TRUE(rec["viaProxy"].get<bool>());
  // A request sent through a proxy carries the absolute URL as its target.
  EXPECT_EQ(rec["target"], target);
  EXPECT_EQ(headerOf(rec, "User-Agent"), "ry-morvo/test");
  EXPECT_FALSE(bypassed.has_value());
  // Exactly one request reached the fixture: with NO_PROXY the second call went straight to port 1
  // and failed.
  EXPECT_EQ(fx->log(id).size(), 1u);
}

TEST(HttpExchange, ConcurrentCallsShareThePoolSafely) {
  MORVO_REQUIRE_FIXTURE(fx);
  const std::string id = fx->newId();
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  // 4 threads × 8 calls = 32 exchanges; each body t*100+i is unique, so an answer delivered to the
  // wrong thread does not count.
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop variable changes while the threads run.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 8; ++i) {
        auto res = httpExchange(post(fx->url(id, "/echo"), std::to_string(t * 100 + i)));
        if (res.has_value() && json::parse(res->body)["body"] == std::to_string(t * 100 + i)) ++ok;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(ok.load(), 32);
}

}  // namespace
}  // namespace morvo::platform
