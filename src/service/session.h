// Session start: one POST /start that hands out the test session (identifier, token, port range,
// data-plane host), the refusal test, and the check that the port range can be dialled.
//
// Thread-safety: runs once on the main thread before any worker exists; writes rs.session and
// rs.lastServerOK (the latter atomically, since the reporter reads it later).
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "run/console.h"
#include "run/run_state.h"
#include "run/start_resp.h"
#include "service/json.h"

namespace morvo {

// {"browserUa": User-Agent, "tier": settings.cap (after its clamp)}.
JSONObject sessionRequest(const RunState& rs);

// The reason shown when the answer refuses the session: "error" is a non-empty text; the
// reason is "message" when that is a non-empty text, else the "error" text.
std::optional<std::string> refusalReason(const Answer& a);

// The session record from an answer, by the member-matching rules: keys equal up to simple
// case folding, values that do not fit their field passed over. Never fails.
startResp fillSession(const Answer& a);

// True when `key` equals the ASCII field name up to Unicode simple case folding (pure).
bool keyMatchesField(std::string_view key, std::string_view field);

// The failure line when the session's port range cannot be dialled (outside 1..65535 or empty).
std::optional<std::string> portRangeProblem(const startResp& s);

// The whole request and its checks; on failure the console text (line end included).
std::expected<startResp, std::string> obtainSession(const RunState& rs);

// obtainSession, then rs.session and rs.lastServerOK; on failure its text.
StepResult startSession(RunState& rs);

}  // namespace morvo
