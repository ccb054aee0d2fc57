/*
 * Turns raw /start and /report bodies into StartRequest and ReportRequest values, or into a
 * BodyRefusal. Both readers parse without exceptions and refuse anything that is not a JSON object
 * with "bad_json". readStartBody keeps only a positive tier and an optional text user agent.
 * readReportBody needs text sessionId and token, reads each counter that is present through
 * integerOf, and marks the report final whenever a "reason" member exists. The parsed body is kept
 * in member order so that the report log can reproduce it.
 */
#include "server/request_body.h"

#include <algorithm>
#include <limits>
#include <optional>

namespace morvo::svc {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

BodyRefusal notAnObject() { return {400, "bad_json", "请求体必须是 JSON 对象"}; }

// Only JSON integers count: floats, strings, booleans and null give nullopt.
std::optional<int64_t> integerOf(const ordered_json& v) {
  if (v.is_number_unsigned()) {
    const auto u = v.get<uint64_t>();
    // An unsigned value above the int64 range saturates. For example, 18446744073709551615 reads
    // as 9223372036854775807.
    return u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())
               ? std::numeric_limits<int64_t>::max()
               : static_cast<int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<int64_t>();
  return std::nullopt;
}

}  // namespace

std::expected<StartRequest, BodyRefusal> readStartBody(std::string_view body) {
  // With exceptions off, a parse error yields a discarded value, and the next line turns it into a
  // refusal instead of a throw.
  const json doc = json::parse(body.begin(), body.end(), nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::unexpected(notAnObject());
  std::optional<int64_t> tier;
  if (auto it = doc.find("tier"); it != doc.end()) {
    // A large unsigned tier is clamped to kMaxRequestedTier (2^30), so 5000000000 becomes
    // 1073741824. A negative integer passes through unchanged and is refused as below 1.
    if (it->is_number_unsigned()) {
      tier = static_cast<int64_t>(
          std::min<uint64_t>(it->get<uint64_t>(), static_cast<uint64_t>(kMaxRequestedTier)));
    } else if (it->is_number_integer()) {
      tier = it->get<int64_t>();
    }
  }
  // A missing tier, a float such as 3.0, text, or 0 all leave tier empty or below 1 and give
  // "bad_tier".
  if (!tier || *tier < 1) return std::unexpected(BodyRefusal{400, "bad_tier", "tier 必须是正整数"});
  StartRequest req;
  req.tier = *tier;
  if (auto it = doc.find("browserUa"); it != doc.end()) {
    if (!it->is_string()) {
      return std::unexpected(BodyRefusal{400, "bad_request", "browserUa 必须是文本"});
    }
    req.ua = it->get<std::string>();
  }
  return req;
}

std::expected<ReportRequest, BodyRefusal> readReportBody(std::string_view body) {
  ReportRequest req;
  req.body = ordered_json::parse(body.begin(), body.end(), nullptr, false);
  if (req.body.is_discarded() || !req.body.is_object()) return std::unexpected(notAnObject());
  const auto id = req.body.find("sessionId");
  const auto token = req.body.find("token");
  if (id == req.body.end() || token == req.body.end() || !id->is_string() ||
      !token->is_string()) {
    return std::unexpected(BodyRefusal{400, "bad_request", "缺少 sessionId 或 token"});
  }
  req.sessionId = id->get<std::string>();
  req.token = token->get<std::string>();

  ReportCounters& c = req.counters;
  // A counter is overwritten only when its key is present. A present key holding no integer sets
  // the counter to nullopt.
  auto take = [&](const char* key, std::optional<int64_t>& into) {
    if (auto it = req.body.find(key); it != req.body.end()) into = integerOf(*it);
  };
  take("opened", c.opened);
  take("failed", c.failed);
  take("live", c.live);
  take("broken", c.broken);
  take("rejected", c.rejected);
  take("rate", c.rate);
  if (auto it = req.body.find("phase"); it != req.body.end() && it->is_string()) {
    c.phase = it->get<std::string>();
  }
  // Any "reason" member makes the report final, even null. A non-text reason is stored as its
  // compact JSON, with invalid UTF-8 replaced rather than thrown on.
  if (auto it = req.body.find("reason"); it != req.body.end()) {
    req.final = true;
    req.reason = it->is_string() ? it->get<std::string>()
                                 : it->dump(-1, ' ', false, ordered_json::error_handler_t::replace);
  }
  return req;
}

}  // namespace morvo::svc
