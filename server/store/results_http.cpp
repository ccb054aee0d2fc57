/*
 * Turns store reads into WebAnswer values. resultsPageAnswer reads page data for the caller's
 * network and renders HTML with restrictive headers; resultsRowsAnswer checks the limit and
 * returns JSON rows. Each refusal is a JSON body with an error code and a Chinese message, and a
 * failed store read becomes 503.
 */
#include "server/store/results_http.h"

#include <charconv>

#include <nlohmann/json.hpp>

#include "server/store/network.h"
#include "server/store/results_page.h"

namespace morvo::svc {
namespace {

WebAnswer jsonRefusal(int status, std::string_view error, std::string_view message) {
  WebAnswer a;
  a.status = status;
  a.contentType = "application/json";
  a.body = nlohmann::json{{"error", error}, {"message", message}}.dump();
  return a;
}

// The value of `name` in a query string; nullopt when absent. No percent-decoding: the only
// parameter is a number.
std::optional<std::string_view> queryValue(std::string_view query, std::string_view name) {
  // Parts are split on '&' and matched on the text before '='; the first part with that name wins.
  // A bare "limit" with no '=' yields an empty value, which resultsRowsAnswer refuses.
  while (!query.empty()) {
    const auto amp = query.find('&');
    std::string_view part = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    const auto eq = part.find('=');
    if (part.substr(0, eq) != name) continue;
    return eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1);
  }
  return std::nullopt;
}

}  // namespace

WebAnswer resultsPageAnswer(ResultStore* store, std::string_view callerAddress) {
  const std::string network = networkOf(callerAddress);
  PageData data;
  // A null store is not refused: the page renders from empty PageData and says that no results are
  // kept.
  if (store) {
    auto d = store->page(network, kPageLatestRows);
    if (!d) return jsonRefusal(503, "store_unavailable", "结果存储暂时不可用");
    data = std::move(*d);
  }
  WebAnswer a;
  a.contentType = "text/html; charset=utf-8";
  // The CSP admits only the inline style block, matched by its hash, so the page loads nothing
  // else.
  a.headers = {{"Content-Security-Policy", resultsPageCsp()},
               {"X-Content-Type-Options", "nosniff"},
               {"Referrer-Policy", "no-referrer"},
               {"Cache-Control", "no-store"}};
  a.body = renderResultsPage(data, network, store != nullptr);
  return a;
}

WebAnswer resultsRowsAnswer(ResultStore* store, std::string_view query) {
  int limit = kPageLatestRows;
  if (auto v = queryValue(query, "limit")) {
    int n = 0;
    auto [p, ec] = std::from_chars(v->data(), v->data() + v->size(), n);
    // The parsed number must use the whole value: "50abc" stops at 'a' and is refused, as are "0",
    // "1001" and a value out of int range.
    if (v->empty() || ec != std::errc() || p != v->data() + v->size() || n < 1 ||
        n > kMaxResultsLimit)
      return jsonRefusal(400, "bad_limit", "limit 应为 1 到 1000 之间的整数");
    limit = n;
  }
  // The limit is checked first, so a malformed limit gives 400 even when no store is open.
  if (!store) return jsonRefusal(404, "no_store", "本服务没有开启结果存储");
  auto rows = store->latest(limit);
  if (!rows) return jsonRefusal(503, "store_unavailable", "结果存储暂时不可用");
  WebAnswer a;
  a.contentType = "application/json";
  a.headers = {{"Cache-Control", "no-store"}};
  a.body = resultsJson(*rows);
  return a;
}

}  // namespace morvo::svc
