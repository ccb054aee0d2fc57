// The control plane's request bodies: what /start and /report carry, read from the raw body
// text into plain values, or the refusal (status, error code, message) the service answers.
// Pure functions: no I/O, no session table; thread-safe.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "server/session_table.h"

namespace morvo::svc {

// A body the service refuses, answered as {"error": error, "message": message}.
struct BodyRefusal {
  int status = 400;
  std::string error;
  std::string message;
};

// Largest tier a /start body can ask for; the session table clamps further.
inline constexpr int64_t kMaxRequestedTier = int64_t{1} << 30;

struct StartRequest {
  int64_t tier = 0;  // 1..kMaxRequestedTier
  std::string ua;    // empty when the body has no "browserUa"
};

// {"tier": positive integer, "browserUa": optional text}. Refusals: 400 with "bad_json" (not
// a JSON object), "bad_tier" (tier missing, not an integer, or below 1) or "bad_request"
// (browserUa not a text). Members other than these two are ignored.
std::expected<StartRequest, BodyRefusal> readStartBody(std::string_view body);

struct ReportRequest {
  std::string sessionId;
  std::string token;
  ReportCounters counters;  // integer members only; larger than int64 reads as its maximum
  bool final = false;       // the body has a "reason" member
  std::string reason;       // its text, or its JSON form when it is no text
  nlohmann::ordered_json body;  // the whole body as sent, for the report log
};

// {"sessionId": text, "token": text, counters..., "phase": text, "reason": any}. Refusals:
// 400 with "bad_json" (not a JSON object) or "bad_request" (sessionId or token missing or no
// text).
std::expected<ReportRequest, BodyRefusal> readReportBody(std::string_view body);

}  // namespace morvo::svc
