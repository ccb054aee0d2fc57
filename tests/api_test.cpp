/*
 * Tests the service API layer. apiRequest and apiGETRequest build the request: URL, headers, body
 * and time limit. api and apiGET decide which answers count as success. apiCandidates, probeAPI
 * and discoverAPI choose the API prefix. Each networked test starts with
 * MORVO_REQUIRE_FIXTURE(fx), takes a fresh identifier from fx->newId(), scripts answers per path
 * under "/t/<id>" and, where it matters, reads the fixture's request log afterwards to see what
 * was actually sent.
 */
#include "service/api.h"

#include "app/exit.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/version.h"
#include "fixtures/fixture_client.h"

namespace morvo {
namespace {

using morvo::testing::headerOf;
using nlohmann::json;

// The URL is base address, prefix and path joined as plain strings with no slash handling, so a
// trailing "/" on the base plus a leading "/" on the prefix give "//". POST carries Content-Type
// and User-Agent and a 10 s limit. GET carries only User-Agent and an 8 s limit.
TEST(ApiRequest, JoinsTheAddressAndSetsHeadersBodyAndLimits) {
  RunState rs;
  rs.baseURL = "https://svc.example:8443/";
  rs.apiPrefix = "/api";
  const JSONObject value{{"tier", int64_t{4000}}, {"browserUa", std::string("a<b")}};

  const auto post = apiRequest(rs, "/start", &value);
  EXPECT_EQ(post.method, "POST");
  EXPECT_EQ(post.url, "https://svc.example:8443//api/start");  // joined as plain text
  const std::vector<std::pair<std::string, std::string>> postHeaders{
      {"Content-Type", "application/json"}, {"User-Agent", userAgent()}};
  EXPECT_EQ(post.headers, postHeaders);
  EXPECT_EQ(post.body, R"({"browserUa":"a\u003cb","tier":4000})");
  EXPECT_EQ(post.timeout, std::chrono::milliseconds(10000));

  // A null body pointer gives an empty body, not "null" or "{}".
  EXPECT_EQ(apiRequest(rs, "/report", nullptr).body, "");

  rs.apiPrefix = "x";  // no leading "/": appended right after the port
  const auto get = apiGETRequest(rs, "/whoami");
  EXPECT_EQ(get.method, "GET");
  EXPECT_EQ(get.url, "https://svc.example:8443/x/whoami");
  const std::vector<std::pair<std::string, std::string>> getHeaders{{"User-Agent", userAgent()}};
  EXPECT_EQ(get.headers, getHeaders);
  EXPECT_EQ(get.body, "");
  EXPECT_EQ(get.timeout, std::chrono::milliseconds(8000));
}

// api accepts any HTTP status, 500 included, as long as the body reads as a JSON object. A "null"
// body counts as an empty object. An empty body, an HTML page or a malformed base address are
// errors.
TEST(Api, PostsTheBodyAndAcceptsAnyStatusWithAJsonObject) {
  MORVO_REQUIRE_FIXTURE(fx);
  const std::string id = fx->newId();
  RunState rs;
  rs.baseURL = fx->base() + "/t/" + id;
  ASSERT_TRUE(fx->script(id, {{"/api/e500", {{"status", 500}, {"body", R"({"error":"busy","n":3})"}}},
                              {"/api/empty", {{"status", 200}, {"body", ""}}},
                              {"/api/html", {{"status", 500}, {"body", "<html>oops</html>"}, {"contentType", "text/html"}}},
                              {"/api/null", {{"status", 200}, {"body", "null"}}}}));
  const JSONObject value{{"tier", int64_t{4000}}, {"browserUa", userAgent()}};

  // The path "/echo" is not scripted and the prefix is still empty here. The answer is the
  // fixture's record of the request as received, which lets the test check method, target, body
  // and headers.
  auto echo = api(rs, "/echo", &value);
  ASSERT_TRUE(echo.has_value()) << echo.error();
  EXPECT_EQ(echo->at("method"), "POST");
  EXPECT_EQ(echo->at("target"), "/t/" + id + "/echo");
  EXPECT_EQ(echo->at("body"), "{\"browserUa\":\"" + userAgent() + "\",\"tier\":4000}");
  const json rec{{"headers", echo->at("headers")}};
  EXPECT_EQ(headerOf(rec, "Content-Type"), "application/json");
  EXPECT_EQ(headerOf(rec, "User-Agent"), userAgent());

  rs.apiPrefix = "/api";
  auto e500 = api(rs, "/e500", &value);
  ASSERT_TRUE(e500.has_value()) << e500.error();
  EXPECT_EQ(e500->at("error"), "busy");
  EXPECT_EQ(e500->at("n").get<double>(), 3.0);

  // A "null" body succeeds and yields an object with no members.
  auto null = api(rs, "/null", nullptr);
  ASSERT_TRUE(null.has_value()) << null.error();
  EXPECT_TRUE(null->empty());

  for (const char* path : {"/empty", "/html"}) {
    auto r = api(rs, path, &value);
    EXPECT_FALSE(r.has_value()) << path;
  }
  // A default RunState has an empty base address, which makes the URL malformed, so api fails.
  auto refused = api(RunState{}, "/x", nullptr);  // empty base address: malformed
  EXPECT_FALSE(refused.has_value());
}

// Unlike api, apiGET turns any status from 400 upward into the error text "http <status>", even
// when the body is valid JSON; 399 still passes. Apart from status, "{}" and "null" pass, while an
// HTML page or a JSON array fails.
TEST(ApiGet, StatusFromFourHundredIsAnErrorNamingIt) {
  MORVO_REQUIRE_FIXTURE(fx);
  const std::string id = fx->newId();
  RunState rs;
  rs.baseURL = fx->base() + "/t/" + id;
  ASSERT_TRUE(fx->script(id, {{"/404", {{"status", 404}, {"body", R"({"error":"nope"})"}}},
                              {"/500", {{"status", 500}, {"body", "{}"}}},
                              {"/400", {{"status", 400}, {"body", "{}"}}},
                              {"/399", {{"status", 399}, {"body", "{}"}}},
                              {"/html", {{"status", 200}, {"body", "<!doctype html>"}, {"contentType", "text/html"}}},
                              {"/obj", {{"status", 200}, {"body", "{}"}}},
                              {"/null", {{"status", 200}, {"body", "null"}}},
                              {"/arr", {{"status", 200}, {"body", "[]"}}}}));
  // A null error means only success or failure is checked, not the text.
  const struct {
    const char* path;
    bool ok;
    const char* error;  // exact text, when fixed
  } cases[] = {{"/404", false, "http 404"}, {"/500", false, "http 500"}, {"/400", false, "http 400"},
               {"/399", true, nullptr},     {"/html", false, nullptr},    {"/obj", true, nullptr},
               {"/null", true, nullptr},    {"/arr", false, nullptr}};
  for (const auto& c : cases) {
    auto r = apiGET(rs, c.path);
    EXPECT_EQ(r.has_value(), c.ok) << c.path;
    if (!r.has_value() && c.error != nullptr) {
      EXPECT_EQ(r.error(), c.error) << c.path;
    }
  }
  // Each of the eight cases sends exactly one request. Every request is a GET with no Content-Type
  // header (headerOf reports "<absent>") and with the User-Agent header.
  const json log = fx->log(id);
  ASSERT_EQ(log.size(), 8u);
  for (const auto& rec : log) {
    EXPECT_EQ(rec["method"], "GET");
    EXPECT_EQ(headerOf(rec, "Content-Type"), "<absent>");
    EXPECT_EQ(headerOf(rec, "User-Agent"), userAgent());
  }
}

// The real limits, with answers just beyond and just within them; the three calls run at once,
// so the test takes about 11 s.
TEST(ApiLimits, GetGivesUpAfterEightSecondsPostAfterTen) {
  MORVO_REQUIRE_FIXTURE(fx);
  const std::string id = fx->newId();
  ASSERT_TRUE(fx->script(id, {{"/get8600", {{"body", "{}"}, {"delayMs", 8600}}},
                              {"/post9000", {{"body", "{}"}, {"delayMs", 9000}}},
                              {"/post10600", {{"body", "{}"}, {"delayMs", 10600}}}}));
  RunState rs;
  rs.baseURL = fx->base() + "/t/" + id;
  // Each thread writes only its own result variable. The checks read the results only after all
  // three joins.
  APIResult get8600, post9000, post10600;
  std::thread a([&] { get8600 = apiGET(rs, "/get8600"); });
  std::thread b([&] { post9000 = api(rs, "/post9000", nullptr); });
  std::thread c([&] { post10600 = api(rs, "/post10600", nullptr); });
  a.join();
  b.join();
  c.join();
  // 8.6 s is past GET's 8 s limit, 9 s is within POST's 10 s limit, and 10.6 s is past it.
  EXPECT_FALSE(get8600.has_value());
  EXPECT_TRUE(post9000.has_value()) << post9000.error();
  EXPECT_FALSE(post10600.has_value());
}

// The given prefix comes first, then "/api" and "/wp-json/ry-morvo/v1", leaving out any default
// that equals the given prefix byte for byte. An empty given prefix yields only the two defaults.
TEST(ApiCandidates, GivenFirstThenDefaultsWithoutRepeats) {
  using V = std::vector<std::string>;
  const struct {
    const char* given;
    V want;
  } cases[] = {
      {"", {"/api", "/wp-json/ry-morvo/v1"}},
      {"/api", {"/api", "/wp-json/ry-morvo/v1"}},
      {"/x", {"/x", "/api", "/wp-json/ry-morvo/v1"}},
      {"/wp-json/ry-morvo/v1", {"/wp-json/ry-morvo/v1", "/api"}},
      {"/api/", {"/api/", "/api", "/wp-json/ry-morvo/v1"}},  // compared byte for byte
  };
  for (const auto& c : cases) EXPECT_EQ(apiCandidates(c.given), c.want) << c.given;
}

// probeAPI sends GET <prefix>/whoami for each candidate in order. It stops at the first answer
// that apiGET accepts, stores that prefix in rs.apiPrefix and returns it. When no candidate
// answers, both the return value and rs.apiPrefix are "".
TEST(ProbeApi, TriesCandidatesInOrderAndKeepsTheFirstThatAnswers) {
  MORVO_REQUIRE_FIXTURE(fx);
  const struct {
    const char* name;
    json script;
    const char* given;
    const char* want;
    std::vector<std::string> tried;
  } cases[] = {
      {"404 with JSON fails, {} wins",
       {{"/api/whoami", {{"status", 404}, {"body", "{}"}}}, {"/wp-json/ry-morvo/v1/whoami", {{"body", "{}"}}}},
       "", "/wp-json/ry-morvo/v1", {"/api/whoami", "/wp-json/ry-morvo/v1/whoami"}},
      {"HTML page fails, null wins",
       {{"/x/whoami", {{"body", "<html></html>"}, {"contentType", "text/html"}}}, {"/api/whoami", {{"body", "null"}}}},
       "/x", "/api", {"/x/whoami", "/api/whoami"}},
      {"given prefix first", {{"/x/whoami", {{"body", R"({"who":"me"})"}}}}, "/x", "/x", {"/x/whoami"}},
      {"duplicate tried once, nothing answers", json::object(), "/api", "",
       {"/api/whoami", "/wp-json/ry-morvo/v1/whoami"}},
  };
  for (const auto& c : cases) {
    const std::string id = fx->newId();
    // An empty script is never sent to the fixture, so that identifier has nothing scripted.
    ASSERT_TRUE(c.script.empty() || fx->script(id, c.script)) << c.name;
    RunState rs;
    rs.baseURL = fx->base() + "/t/" + id;
    EXPECT_EQ(probeAPI(rs, c.given), c.want) << c.name;
    EXPECT_EQ(rs.apiPrefix, c.want) << c.name;
    std::vector<std::string> tried;
    for (const auto& rec : fx->log(id)) {
      EXPECT_EQ(rec["method"], "GET") << c.name;
      // Logged targets begin with "/t/" followed by the identifier; substr(3 + id.size()) cuts
      // that off and leaves only the path that was tried.
      tried.push_back(rec["target"].get<std::string>().substr(3 + id.size()));
    }
    EXPECT_EQ(tried, c.tried) << c.name;
  }
}

// On success discoverAPI prints the connected line on stdout and leaves the chosen prefix in
// rs.apiPrefix.
TEST(DiscoverApi, PrintsTheConnectedLine) {
  MORVO_REQUIRE_FIXTURE(fx);
  const std::string id = fx->newId();
  ASSERT_TRUE(fx->script(id, {{"/api/whoami", {{"body", "{}"}}}}));
  RunState rs;
  rs.baseURL = fx->base() + "/t/" + id;
  ::testing::internal::CaptureStdout();
  EXPECT_TRUE(discoverAPI(rs, "").has_value());
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), " ✓ 已连接测试服务\n");
  EXPECT_EQ(rs.apiPrefix, "/api");
}

// In the "threadsafe" style the death-test child re-executes the test binary instead of forking
// the current process. exitOnFailure must end that child with status 1 once discoverAPI has failed
// on every candidate.
TEST(DiscoverApiDeathTest, EndsWithStatusOneWhenNoPrefixAnswers) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  RunState rs;
  rs.baseURL = "http://127.0.0.1:1";  // nothing listens: every candidate fails at once
  EXPECT_EXIT(exitOnFailure(rs, discoverAPI(rs, "/x")), ::testing::ExitedWithCode(1), "");
}

}  // namespace
}  // namespace morvo
