// The results page and the JSON rows, as pure functions of what the store read: one HTML page
// in Simplified Chinese with everything inline (a style block allowed by its hash, an SVG
// histogram drawn here, no script, no external asset), and the rows for scripts.
// Thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "server/store/store.h"

namespace morvo::svc {

// Text for HTML content and attribute values: & < > " ' as entities, control characters and
// broken UTF-8 as U+FFFD.
std::string htmlEscape(std::string_view s);

// "2026-12-17 08:20" (UTC) from milliseconds since the Unix epoch.
std::string utcMinute(int64_t ms);
// "2026-12-17T08:20:27Z".
std::string utcIso(int64_t ms);

// The Chinese name of an end reason; the reason itself when it is not one the service knows.
std::string reasonLabel(std::string_view reason);

// The page's one style block, and the Content-Security-Policy that allows exactly it.
const std::string& resultsPageStyle();
const std::string& resultsPageCsp();

// callerNetwork: the caller's /24 or /48 (empty: unknown); its rows are highlighted.
// storeOpen false: the service keeps no results, and the page says so.
std::string renderResultsPage(const PageData& d, std::string_view callerNetwork, bool storeOpen);

// {"results":[{...}, ...]}, newest first.
std::string resultsJson(const std::vector<ResultRow>& rows);

}  // namespace morvo::svc
