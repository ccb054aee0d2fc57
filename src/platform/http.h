// One HTTP exchange with a time limit for the whole of it (connect, redirects, headers, body).
// Implementations: libcurl on POSIX (http_posix.cpp), WinHTTP on Windows (http_win.cpp).
// Thread-safe: concurrent calls share one pool of kept-alive connections.
#pragma once

#include <chrono>
#include <expected>
#include <string>
#include <utility>
#include <vector>

namespace morvo::platform {

struct HttpRequest {
  std::string method;  // "GET" or "POST"
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;  // sent in this order
  std::string body;                                         // POST body (may be empty)
  std::chrono::milliseconds timeout{10000};
};

struct HttpResponse {
  int status = 0;
  std::string body;  // already decompressed
};

// The error text is the platform's own, for the console.
std::expected<HttpResponse, std::string> httpExchange(const HttpRequest& req);

}  // namespace morvo::platform
