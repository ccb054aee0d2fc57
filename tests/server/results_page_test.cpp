// The results page and rows as pure functions: escaping of everything a client sent, the
// caller's network highlighted, the histogram's bars, the strict policy that allows exactly
// the page's own style, and the query of GET {prefix}/results.
#include "server/store/results_page.h"

#include <openssl/evp.h>

#include <cstdio>
#include <tuple>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "server/store/results_http.h"

namespace morvo::svc {
namespace {

// Restarts one character past each hit, so overlapping matches are counted too.
std::size_t occurrences(const std::string& hay, const std::string& needle) {
  std::size_t n = 0;
  for (auto p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) ++n;
  return n;
}

// The five markup characters become entities and valid multi-byte text passes unchanged. Control
// bytes become the same three-byte sequence, as does each byte of a cut-off, overlong or surrogate
// sequence: two bad bytes give two, three give three.
TEST(HtmlEscape, MarkupQuotesControlsAndBrokenUtf8) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"plain ry-morvo/1.2.0 (linux; amd64)", "plain ry-morvo/1.2.0 (linux; amd64)"},
      {"<script>alert(1)</script>", "&lt;script&gt;alert(1)&lt;/script&gt;"},
      {"a\"b'c&d", "a&quot;b&#39;c&amp;d"},
      {"&lt;", "&amp;lt;"},
      {"测试 ✓", "测试 ✓"},
      {std::string("x\0y", 3), "x\xEF\xBF\xBDy"},
      {"line\nbreak\x1b[31m", "line\xEF\xBF\xBD" "break\xEF\xBF\xBD[31m"},
      {"\xFF\xFE", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xE6\xB5", "\xEF\xBF\xBD\xEF\xBF\xBD"},      // cut-off sequence
      {"\xC0\xBC", "\xEF\xBF\xBD\xEF\xBF\xBD"},      // overlong "<"
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(htmlEscape(c.in), c.out);
  }
}

// Ended is 60000 ms after started, so the JSON times come out one minute apart. peakLive is the
// estimate plus 10, or 5 with no estimate; estimate 1234 gives 1244.
ResultRow sampleRow(std::string network, std::string ua, std::string reason,
                    std::optional<int64_t> estimate) {
  ResultRow r;
  r.startedMs = 1797496191000;
  r.endedMs = 1797496251000;
  r.network = std::move(network);
  r.userAgent = std::move(ua);
  r.reason = std::move(reason);
  r.estimate = estimate;
  r.peakLive = estimate ? *estimate + 10 : 5;
  return r;
}

PageData samplePage() {
  PageData d;
  d.total = 4;
  d.reasons = {{"limit_detected", 2}, {"done", 1}, {"<b>odd</b>", 1}};
  d.binWidth = 100;
  d.bins = {{1000, 1}, {1100, 0}, {1200, 3}};
  d.latest = {
      sampleRow("192.0.2.0/24", "ry-morvo/1.2.0 (linux; amd64)", "limit_detected", 1234),
      sampleRow("198.51.100.0/24", "<img src=x onerror=\"document.title='pwned'\">",
                "<b>odd</b>", {}),
      sampleRow("192.0.2.0/24", "ry-morvo/1.2.0", "done", {}),
  };
  d.callerNetworkTests = 2;
  return d;
}

TEST(ResultsPage, ClientTextIsEscapedInContentAndAttributes) {
  const std::string h = renderResultsPage(samplePage(), "192.0.2.0/24", true);
  EXPECT_EQ(h.find("<img"), std::string::npos);
  EXPECT_EQ(h.find("<b>odd"), std::string::npos);
  EXPECT_EQ(h.find("<script"), std::string::npos);
  const std::string ua = "&lt;img src=x onerror=&quot;document.title=&#39;pwned&#39;&quot;&gt;";
  // The user agent must appear escaped both in the title attribute and as cell text, so quotes
  // need escaping as well as angle brackets.
  EXPECT_NE(h.find("title=\"" + ua + "\">" + ua + "</td>"), std::string::npos);
  // An unknown reason is shown as sent, escaped, in the table and in the shares.
  EXPECT_EQ(occurrences(h, "&lt;b&gt;odd&lt;/b&gt;"), 2u);
}

TEST(ResultsPage, CallersNetworkRowsAreHighlighted) {
  const std::string h = renderResultsPage(samplePage(), "192.0.2.0/24", true);
  // Only rows whose network equals the caller's string get the class; an empty caller network
  // marks none and drops the notice.
  EXPECT_EQ(occurrences(h, "<tr class=\"mine\">"), 2u);
  EXPECT_NE(h.find("您的网络 192.0.2.0/24 有 2 次测试"), std::string::npos);
  const std::string other = renderResultsPage(samplePage(), "203.0.113.0/24", true);
  EXPECT_EQ(occurrences(other, "<tr class=\"mine\">"), 0u);
  const std::string unknown = renderResultsPage(samplePage(), "", true);
  EXPECT_EQ(occurrences(unknown, "class=\"mine\""), 0u);
  EXPECT_EQ(unknown.find("您的网络"), std::string::npos);
}

TEST(ResultsPage, HistogramHasOneBarPerBinScaledToTheTallest) {
  const std::string h = renderResultsPage(samplePage(), "", true);
  std::vector<std::tuple<double, int, int>> bars;  // height, low, count
  // Each bar is read back from the SVG text. sscanf must return 7, so the rect attributes and the
  // title with its range and count must appear in this order.
  for (auto p = h.find("<rect class=\"bar\""); p != std::string::npos;
       p = h.find("<rect class=\"bar\"", p + 1)) {
    double x, y, w, height;
    int low, high, count;
    ASSERT_EQ(std::sscanf(h.c_str() + p,
                          "<rect class=\"bar\" x=\"%lf\" y=\"%lf\" width=\"%lf\" height=\"%lf\">"
                          "<title>%d–%d 条：%d 次测试</title>",
                          &x, &y, &w, &height, &low, &high, &count),
              7)
        << h.substr(p, 160);
    bars.emplace_back(height, low, count);
  }
  ASSERT_EQ(bars.size(), 3u);
  EXPECT_EQ(std::get<1>(bars[0]), 1000);
  EXPECT_EQ(std::get<1>(bars[2]), 1200);
  EXPECT_EQ(std::get<2>(bars[2]), 3);
  // An empty bin still gets a bar, with height 0.
  EXPECT_DOUBLE_EQ(std::get<0>(bars[1]), 0.0);
  // Heights scale with count: the last bin has 3 tests and the first has 1, so its bar is about
  // three times as tall. The 0.2 slack allows for rounding in the printed numbers.
  EXPECT_NEAR(std::get<0>(bars[2]), 3 * std::get<0>(bars[0]), 0.2);
  // The upper bound is low plus binWidth minus one: 1200 + 100 - 1 = 1299.
  EXPECT_NE(h.find("<title>1200–1299 条：3 次测试</title>"), std::string::npos);

  PageData none = samplePage();
  none.bins.clear();
  // With no bins, no bar is drawn and a notice takes the histogram's place.
  const std::string empty = renderResultsPage(none, "", true);
  EXPECT_EQ(empty.find("class=\"bar\""), std::string::npos);
  EXPECT_NE(empty.find("还没有测出上限的测试"), std::string::npos);
}

TEST(ResultsPage, PolicyAllowsExactlyThePagesOwnStyleAndNothingElse) {
  const std::string h = renderResultsPage(samplePage(), "", true);
  const auto open = h.find("<style>");
  const auto close = h.find("</style>");
  ASSERT_NE(open, std::string::npos);
  ASSERT_NE(close, std::string::npos);
  EXPECT_EQ(occurrences(h, "<style"), 1u);
  EXPECT_EQ(h.find(" style="), std::string::npos);  // inline style attributes would be blocked
  // open + 7 skips the seven characters of <style>, so the hash covers exactly the text between
  // the tags, as a CSP hash source requires.
  const std::string style = h.substr(open + 7, close - open - 7);
  unsigned char md[32];
  unsigned int len = 0;
  // SHA-256 gives 32 bytes, which base64-encode to 44 characters plus a terminator, well inside
  // the zeroed 64-byte buffer.
  EVP_Digest(style.data(), style.size(), md, &len, EVP_sha256(), nullptr);
  unsigned char b64[64] = {};
  EVP_EncodeBlock(b64, md, static_cast<int>(len));
  const std::string csp = resultsPageCsp();
  EXPECT_NE(csp.find("style-src 'sha256-" + std::string(reinterpret_cast<char*>(b64)) + "'"),
            std::string::npos)
      << csp;
  EXPECT_TRUE(csp.starts_with("default-src 'none';")) << csp;
  EXPECT_EQ(csp.find("unsafe"), std::string::npos);
  EXPECT_EQ(csp.find("script-src"), std::string::npos);  // falls back to 'none'
  // The page names no absolute URL, so it has nothing to fetch from elsewhere.
  EXPECT_EQ(h.find("http://"), std::string::npos);
  EXPECT_EQ(h.find("https://"), std::string::npos);
}

TEST(ResultsPage, WithoutAStoreThePageSaysSo) {
  // Passing false renders the no-store page, which has no table even when a caller network is
  // given.
  const std::string h = renderResultsPage(PageData{}, "192.0.2.0/24", false);
  EXPECT_NE(h.find("没有开启结果存储"), std::string::npos);
  EXPECT_EQ(h.find("<table"), std::string::npos);
}

// Unset optional fields come out as JSON null. The data-plane counts that were not set come out as
// 0. A user agent with an invalid byte has that byte replaced, not dropped.
TEST(ResultsJson, RowsWithNullsForWhatIsMissing) {
  ResultRow a = sampleRow("192.0.2.0/24", "ua \"x\"", "limit_detected", 1234);
  a.id = 7;
  a.opened = 2000;
  a.admitted = 1999;
  a.cut = 3;
  // The last two settings are left empty, so sporadicCuts must come out null.
  a.emulator = EmulatorSettings{1250, "reject", {}, {}};
  ResultRow b = sampleRow("2001:db8::/48", "\xFF", "expired", {});
  const auto j = nlohmann::json::parse(resultsJson({a, b}));
  ASSERT_EQ(j["results"].size(), 2u);
  const auto& x = j["results"][0];
  EXPECT_EQ(x["id"], 7);
  EXPECT_EQ(x["started"], "2026-12-17T08:29:51Z");
  EXPECT_EQ(x["ended"], "2026-12-17T08:30:51Z");
  EXPECT_EQ(x["userAgent"], "ua \"x\"");
  EXPECT_EQ(x["estimate"], 1234);
  EXPECT_EQ(x["opened"], 2000);
  EXPECT_TRUE(x["failed"].is_null());
  // refused and evicted were never set yet appear as 0, unlike failed, which is null.
  EXPECT_EQ(x["dataPlane"], (nlohmann::json{{"admitted", 1999}, {"refused", 0}, {"evicted", 0},
                                            {"cut", 3}}));
  EXPECT_EQ(x["emulator"]["natLimit"], 1250);
  EXPECT_EQ(x["emulator"]["natMode"], "reject");
  EXPECT_TRUE(x["emulator"]["sporadicCuts"].is_null());
  const auto& y = j["results"][1];
  EXPECT_TRUE(y["estimate"].is_null());
  EXPECT_TRUE(y["emulator"].is_null());
  EXPECT_EQ(y["userAgent"], "\xEF\xBF\xBD");
  EXPECT_EQ(y["network"], "2001:db8::/48");
}

// Remembers what it was asked; answers with as many empty rows.
class CountingStore final : public ResultStore {
 public:
  void record(ResultRow) override {}
  void flush() override {}
  void close() override {}
  int64_t writeErrors() const override { return 0; }
  // Answers with `limit` default rows, so a test can compare the array size with the limit the
  // store was asked.
  std::expected<std::vector<ResultRow>, std::string> latest(int limit) override {
    asked = limit;
    if (fail) return std::unexpected("disk gone");
    return std::vector<ResultRow>(static_cast<std::size_t>(limit));
  }
  std::expected<PageData, std::string> page(std::string_view network, int rows) override {
    askedNetwork = std::string(network);
    asked = rows;
    if (fail) return std::unexpected("disk gone");
    return PageData{};
  }
  // Stays -1 when no query reaches the store, which tells a refused query apart from one that was
  // asked.
  int asked = -1;
  std::string askedNetwork;
  // When set, both queries return an error text; the HTTP layer must turn this into 503.
  bool fail = false;
};

// The limit defaults to 50 and must be a whole number from 1 to 1000. A parameter merely starting
// with limit is ignored. An empty, signed, non-numeric, trailing-garbage or valueless limit is
// refused before the store is asked.
TEST(ResultsHttp, RowsLimitFromTheQuery) {
  const struct {
    const char* query;
    int status;
    int limit;  // asked of the store; -1: not asked
  } cases[] = {
      {"", 200, 50},           {"limit=5", 200, 5},     {"x=1&limit=7&y", 200, 7},
      {"limit=1000", 200, 1000}, {"limit=1", 200, 1},   {"limitx=3", 200, 50},
      {"limit=0", 400, -1},    {"limit=1001", 400, -1}, {"limit=-3", 400, -1},
      {"limit=abc", 400, -1},  {"limit=", 400, -1},     {"limit=5x", 400, -1},
      {"limit", 400, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    CountingStore st;
    const WebAnswer a = resultsRowsAnswer(&st, c.query);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.contentType, "application/json");
    EXPECT_EQ(st.asked, c.limit);
    // Parsing with exceptions off does not throw on a malformed body.
    const auto j = nlohmann::json::parse(a.body, nullptr, false);
    if (c.status == 200) {
      EXPECT_EQ(j["results"].size(), static_cast<std::size_t>(c.limit));
    } else {
      EXPECT_EQ(j["error"], "bad_limit");
    }
  }
}

TEST(ResultsHttp, NoStoreAndAFailingStore) {
  // Without a store, the rows answer is 404 while the page still answers 200 with its notice. A
  // failing store gives 503 to both.
  const WebAnswer none = resultsRowsAnswer(nullptr, "limit=3");
  EXPECT_EQ(none.status, 404);
  EXPECT_EQ(nlohmann::json::parse(none.body)["error"], "no_store");
  const WebAnswer page = resultsPageAnswer(nullptr, "192.0.2.7");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.contentType, "text/html; charset=utf-8");

  CountingStore broken;
  broken.fail = true;
  EXPECT_EQ(resultsRowsAnswer(&broken, "").status, 503);
  const WebAnswer p = resultsPageAnswer(&broken, "192.0.2.7");
  EXPECT_EQ(p.status, 503);
  EXPECT_EQ(nlohmann::json::parse(p.body)["error"], "store_unavailable");
}

TEST(ResultsHttp, PageAsksForTheCallersNetworkAndSendsThePolicy) {
  CountingStore st;
  // The store is asked for the caller's network, not the address: for IPv6 it is the /48, so
  // 2001:db8:aa:bb::9 becomes 2001:db8:aa::/48.
  const WebAnswer a = resultsPageAnswer(&st, "2001:db8:aa:bb::9");
  EXPECT_EQ(st.askedNetwork, "2001:db8:aa::/48");
  EXPECT_EQ(st.asked, kPageLatestRows);
  // Returns the value of the first header with that name, or empty text when there is none.
  auto header = [&](const std::string& name) {
    for (const auto& [k, v] : a.headers)
      if (k == name) return v;
    return std::string();
  };
  EXPECT_EQ(header("Content-Security-Policy"), resultsPageCsp());
  EXPECT_EQ(header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(header("Cache-Control"), "no-store");
  EXPECT_NE(a.body.find("<!DOCTYPE html>"), std::string::npos);
}

}  // namespace
}  // namespace morvo::svc
