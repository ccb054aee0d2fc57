#include "service/api.h"

#include <set>

#include "base/text.h"
#include "base/version.h"
#include "run/console.h"

namespace morvo {

platform::HTTPRequest apiRequest(const RunState& rs, std::string_view path,
                                 const JSONObject* value) {
  platform::HTTPRequest r;
  r.method = "POST";
  r.url = rs.baseURL + rs.apiPrefix + std::string(path);
  r.headers = {{"Content-Type", "application/json"}, {"User-Agent", userAgent()}};
  if (value != nullptr) r.body = writeJSON(*value);
  r.timeout = kAPITimeout;
  return r;
}

platform::HTTPRequest apiGETRequest(const RunState& rs, std::string_view path) {
  platform::HTTPRequest r;
  r.method = "GET";
  r.url = rs.baseURL + rs.apiPrefix + std::string(path);
  r.headers = {{"User-Agent", userAgent()}};
  r.timeout = kAPIGETTimeout;
  return r;
}

APIResult api(const RunState& rs, std::string_view path, const JSONObject* value) {
  auto res = platform::httpExchange(apiRequest(rs, path, value));
  if (!res) return std::unexpected(std::move(res.error()));
  // The status is not examined: a refusal sent with an error status still carries its JSON.
  return readAnswer(res->body);
}

APIResult apiGET(const RunState& rs, std::string_view path) {
  auto res = platform::httpExchange(apiGETRequest(rs, path));
  if (!res) return std::unexpected(std::move(res.error()));
  if (res->status >= 400) return std::unexpected(strprintf("http %d", res->status));
  return readAnswer(res->body);
}

std::vector<std::string> apiCandidates(std::string_view given) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (std::string_view c :
       {given, std::string_view("/api"), std::string_view("/wp-json/ry-morvo/v1")}) {
    if (c.empty()) continue;
    if (seen.insert(std::string(c)).second) out.emplace_back(c);
  }
  return out;
}

std::string probeAPI(RunState& rs, std::string_view given) {
  for (const std::string& prefix : apiCandidates(given)) {
    rs.apiPrefix = prefix;
    if (apiGET(rs, "/whoami").has_value()) return prefix;
  }
  rs.apiPrefix.clear();
  return {};
}

StepResult discoverAPI(RunState& rs, std::string_view given) {
  if (probeAPI(rs, given).empty()) return std::unexpected(std::string(kUnreachableLine));
  out(kConnectedLine);
  return {};
}

}  // namespace morvo
