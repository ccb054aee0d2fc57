// The client's calls to the service's control plane: `api` (POST with a JSON body) and `apiGET`
// (plain GET), both at baseURL + apiPrefix + path, and the discovery of the API prefix.
//
// Thread-safety: api/apiGET only read baseURL and apiPrefix (fixed before any worker starts)
// and may run on several threads at once. probeAPI/discoverAPI write apiPrefix and run once on
// the main thread before any other task exists.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http.h"
#include "run/console.h"
#include "run/run_state.h"
#include "service/json.h"

namespace morvo {

// An answer, or a text for the console.
using APIResult = std::expected<Answer, std::string>;

inline constexpr std::chrono::milliseconds kAPITimeout{10000};    // POST, whole exchange
inline constexpr std::chrono::milliseconds kAPIGETTimeout{8000};  // GET, whole exchange

// The request of one call, as it goes to the transport (pure).
platform::HTTPRequest apiRequest(const RunState& rs, std::string_view path,
                                 const JSONObject* value);
platform::HTTPRequest apiGETRequest(const RunState& rs, std::string_view path);

// POST; nullptr sends an empty body. Every status is accepted; the body must be a JSON object
// or null.
APIResult api(const RunState& rs, std::string_view path, const JSONObject* value);

// GET; a status of 400 or above is the error "http <status>", the body left unread.
APIResult apiGET(const RunState& rs, std::string_view path);

// The candidate prefixes in the order they are tried, duplicates removed (pure).
std::vector<std::string> apiCandidates(std::string_view given);

// Tries the candidates with GET /whoami, setting apiPrefix before each try. Returns the first
// prefix that answered (apiPrefix keeps it), or "" (apiPrefix "") when none did.
std::string probeAPI(RunState& rs, std::string_view given);

// probeAPI, then " ✓ 已连接测试服务"; when no prefix answered, the failure line.
StepResult discoverAPI(RunState& rs, std::string_view given);

inline constexpr std::string_view kConnectedLine = " ✓ 已连接测试服务\n";
inline constexpr std::string_view kUnreachableLine =
    " ✗ 连不上测试服务：请检查网络，或确认服务端正常。\n";

}  // namespace morvo
