// The service's control-plane request bodies (/start and /report). Input: a request body.
//
// Properties: nothing throws; every refusal is one of the documented (status, error) pairs with
// its message; /start is accepted exactly for a JSON object whose "tier" is an integer of at
// least 1 and whose "browserUa", when present, is a text, and the tier it gives lies in
// 1..kMaxRequestedTier; /report is accepted exactly for an object with text "sessionId" and
// "token", gives those texts back, a counter for each integer member (int64-capped), and is
// final exactly when "reason" is present.
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "server/request_body.h"

namespace {

using morvo::svc::BodyRefusal;
using nlohmann::json;

bool documented(const BodyRefusal& r) {
  if (r.status != 400) return false;
  if (r.error == "bad_json") return r.message == "请求体必须是 JSON 对象";
  if (r.error == "bad_tier") return r.message == "tier 必须是正整数";
  if (r.error == "bad_request") {
    return r.message == "browserUa 必须是文本" || r.message == "缺少 sessionId 或 token";
  }
  return false;
}

std::optional<int64_t> counterOf(const json& doc, const char* key) {
  const auto it = doc.find(key);
  if (it == doc.end()) return std::nullopt;
  if (it->is_number_unsigned()) {
    const uint64_t u = it->get<uint64_t>();
    constexpr auto kMax = std::numeric_limits<int64_t>::max();
    return u > static_cast<uint64_t>(kMax) ? kMax : static_cast<int64_t>(u);
  }
  if (it->is_number_integer()) return it->get<int64_t>();
  return std::nullopt;
}

void checkStart(std::string_view body, const json& doc) {
  const auto r = morvo::svc::readStartBody(body);
  if (!doc.is_object()) {
    FUZZ_CHECK(!r && r.error().error == "bad_json" && documented(r.error()));
    return;
  }
  const auto tier = doc.find("tier");
  const bool tierOk =
      tier != doc.end() && tier->is_number_integer() &&
      (tier->is_number_unsigned() ? tier->get<uint64_t>() >= 1 : tier->get<int64_t>() >= 1);
  const auto ua = doc.find("browserUa");
  if (!tierOk) {
    FUZZ_CHECK(!r && r.error().error == "bad_tier" && documented(r.error()));
    return;
  }
  if (ua != doc.end() && !ua->is_string()) {
    FUZZ_CHECK(!r && r.error().error == "bad_request" && documented(r.error()));
    return;
  }
  FUZZ_CHECK(r.has_value());
  FUZZ_CHECK(r->tier >= 1 && r->tier <= morvo::svc::kMaxRequestedTier);
  if (tier->is_number_unsigned() && tier->get<uint64_t>() <= uint64_t{1} << 30) {
    FUZZ_CHECK(static_cast<uint64_t>(r->tier) == tier->get<uint64_t>());
  }
  FUZZ_CHECK(r->ua == (ua == doc.end() ? std::string() : ua->get<std::string>()));
}

void checkReport(std::string_view body, const json& doc) {
  const auto r = morvo::svc::readReportBody(body);
  if (!doc.is_object()) {
    FUZZ_CHECK(!r && r.error().error == "bad_json" && documented(r.error()));
    return;
  }
  const auto id = doc.find("sessionId");
  const auto token = doc.find("token");
  if (id == doc.end() || token == doc.end() || !id->is_string() || !token->is_string()) {
    FUZZ_CHECK(!r && r.error().error == "bad_request" && documented(r.error()));
    return;
  }
  FUZZ_CHECK(r.has_value());
  FUZZ_CHECK(r->sessionId == id->get<std::string>() && r->token == token->get<std::string>());
  const auto& c = r->counters;
  FUZZ_CHECK(c.opened == counterOf(doc, "opened") && c.failed == counterOf(doc, "failed") &&
             c.live == counterOf(doc, "live") && c.broken == counterOf(doc, "broken") &&
             c.rejected == counterOf(doc, "rejected") && c.rate == counterOf(doc, "rate"));
  const auto phase = doc.find("phase");
  FUZZ_CHECK(c.phase ==
             (phase != doc.end() && phase->is_string() ? phase->get<std::string>() : ""));
  const auto reason = doc.find("reason");
  FUZZ_CHECK(r->final == (reason != doc.end()));
  if (reason != doc.end() && reason->is_string())
    FUZZ_CHECK(r->reason == reason->get<std::string>());
  if (reason != doc.end() && !reason->is_string()) {
    FUZZ_CHECK(json::parse(r->reason, nullptr, false) == *reason);
  }
  FUZZ_CHECK(r->body.is_object() && r->body.size() == doc.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body = morvo::fuzz::asText(data, size);
  const json doc = json::parse(body.begin(), body.end(), nullptr, false);
  checkStart(body, doc);
  checkReport(body, doc);
  return 0;
}
