// The control plane's HTTP server with bounds on what one connection may cost: how many
// connections one address (and all together) may have open, how long a request may take to
// arrive (a client that trickles bytes cannot hold a worker), how large its head and its body
// may be on the wire (a chunked body has no Content-Length to refuse up front), and how many
// requests one kept-alive connection may carry. Routing and answers stay with httplib.
//
// Threads: connections are served on the server's own pool, one worker per admitted connection
// plus a few spare ones that refuse connections beyond the limits at once; beginStop()
// may be called from any thread; the breach accessors refer to the request being served on the
// calling thread, so they are meant for handlers (error handler, pre-routing handler).
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <mutex>

#include <httplib.h>

#include "server/address_quota.h"

namespace morvo::svc {

struct HttpLimits {
  std::size_t maxPerAddress = 8;     // connections open at once from one address
  std::size_t maxConnections = 32;   // connections open at once in all
  std::chrono::milliseconds requestTimeout{10000};  // a whole request, head and body
  std::chrono::milliseconds idleTimeout{2000};      // between requests on a kept-alive one
  std::chrono::milliseconds writeTimeout{5000};
  std::size_t maxHeadBytes = 16 * 1024;  // request line and headers
  std::size_t maxBodyBytes = 64 * 1024;  // decoded body; on the wire twice this plus 4 KiB
                                         // is allowed for chunk framing
  std::size_t keepAliveMax = 1000;       // requests per connection
};

class GuardedHttpServer : public httplib::Server {
 public:
  enum class Breach { none, headTooLarge, bodyTooLarge, timedOut };

  explicit GuardedHttpServer(HttpLimits limits);

  // From now on no new request is read and waits end at their next poll slice; call before
  // stop() so that it does not wait for slow clients.
  void beginStop() { stopping_ = true; }

  // Connections being served now (admitted, not yet closed).
  std::size_t openConnections() const;

  // The limit the request served on this thread ran into, if any.
  static Breach currentBreach();
  // Closes the connection after the answer to the request served on this thread (for a
  // request answered before its body was read).
  static void closeAfterThisRequest();

 private:
  bool process_and_close_socket(socket_t sock) override;

  HttpLimits limits_;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mu_;
  AddressQuota quota_;  // guarded by mu_
};

}  // namespace morvo::svc
