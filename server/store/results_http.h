// The results page and rows as HTTP answers, independent of the HTTP library: the router
// passes the caller's address (and the raw query string) and sends back what these return.
// Thread-safe when the store is.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "server/store/store.h"

namespace morvo::svc {

struct WebAnswer {
  int status = 200;
  std::string contentType;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// Rows the page's table shows, and the most GET {prefix}/results gives at once.
inline constexpr int kPageLatestRows = 50;
inline constexpr int kMaxResultsLimit = 1000;

// GET /. store may be null (no --db): the page says that the service keeps no results.
WebAnswer resultsPageAnswer(ResultStore* store, std::string_view callerAddress);

// GET {prefix}/results?limit=N (1..1000, default 50). query: the raw query string after "?".
WebAnswer resultsRowsAnswer(ResultStore* store, std::string_view query);

}  // namespace morvo::svc
