// The control plane's HTTP server (Boost.Beast on Boost.Asio, optionally over TLS) with bounds
// on what one connection may cost: how many connections one address (and all together) may
// have open, how long the TLS handshake, the request head and the whole request may take (a
// client that trickles bytes holds a few KiB, never a thread), how large the head and the body
// may be, and how many requests one kept-alive connection may carry. What a request means is
// the handler's business; answers the server makes itself (limits, malformed requests) are
// JSON refusals like the handler's own.
//
// Threads: everything runs on the io_context given, which exactly one thread runs; the handler
// is called on that thread and must not block for long. listen() before that thread runs;
// start(), stop() and openConnections() from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "server/forwarded.h"

namespace morvo::svc {

class TlsCertificate;

struct HttpLimits {
  std::size_t maxPerAddress = 256;   // connections open at once from one address
  std::size_t maxConnections = 4096; // connections open at once in all
  std::chrono::milliseconds handshakeTimeout{5000};
  std::chrono::milliseconds idleTimeout{2000};     // until a request's first byte
  std::chrono::milliseconds headTimeout{5000};     // request line and headers, from that byte
  std::chrono::milliseconds requestTimeout{10000}; // a whole request, head and body
  std::chrono::milliseconds writeTimeout{5000};
  std::size_t maxHeadBytes = 16 * 1024;  // request line and headers
  std::size_t maxTargetBytes = 8192;
  std::size_t maxBodyBytes = 64 * 1024;  // decoded body
  std::size_t keepAliveMax = 1000;       // requests per connection
  // Load balancers: from a peer in these networks, X-Forwarded-For names the caller
  // (forwarded.h), and the per-address cap on open connections does not apply to the peer
  // itself (its connections carry many callers; they still count in maxConnections).
  std::vector<ProxyNetwork> trustedProxies;
};

struct HttpRequest {
  std::string method;      // as sent: "GET", "POST", ...
  std::string path;        // the target without its query
  std::string query;       // after the "?", if any
  std::string remoteAddr;  // the caller's IP address (an IPv4-mapped one as IPv4): the TCP
                           // peer's, or the one a trusted proxy forwarded
  std::string peerAddr;    // the TCP peer's, always
  std::string body;        // decoded (chunked framing removed)
  std::vector<std::pair<std::string, std::string>> headers;

  // The first header of that name (any case), or "".
  std::string header(std::string_view name) const;
};

struct HttpReply {
  int status = 200;
  std::string contentType = "application/json";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // beyond type, length, connection
  bool close = false;  // close the connection after this answer
};

// {"error": error, "message": message} with `status`.
HttpReply jsonRefusal(int status, std::string_view error, std::string_view message);
// The refusal for a status the server gives by itself (400, 404, 405, 408, 413, 414, 415,
// 431, 500, ...).
HttpReply standardRefusal(int status);

using HttpHandler = std::function<HttpReply(const HttpRequest&)>;

class HttpServer {
 public:
  // `tls` (may be null: plain HTTP) must outlive the server's io thread.
  HttpServer(boost::asio::io_context& io, HttpLimits limits, HttpHandler handler,
             const TlsCertificate* tls = nullptr);
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;
  ~HttpServer();

  // Binds and listens; returns the port bound (the one chosen when `port` is 0).
  std::expected<int, std::string> listen(const std::string& host, int port);
  // Begins accepting.
  void start();
  // Closes the listener and every connection at once (also those half-way through a request);
  // returns without waiting: the io thread ends them.
  void stop();
  // Connections open now (admitted, not yet closed).
  std::size_t openConnections() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace morvo::svc
