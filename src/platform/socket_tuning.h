// Socket options of a test connection that differ per OS. The options that show on the wire are
// set explicitly rather than left to system defaults: TCP keep-alive with 15 s of idle time and
// 15 s between probes, and no-delay. Windows also lets connections to different destinations
// share local ports, since its ~16,000 ephemeral ports are fewer than the largest test needs.
//
// Thread-safety: call on the socket's own executor, like every other use of the socket.
#pragma once

#include <asio.hpp>
#include <system_error>

namespace morvo::platform {

inline constexpr int kKeepAliveIdleSec = 15;
inline constexpr int kKeepAliveIntervalSec = 15;

// After open, before connect. Failure is not fatal: the dial goes ahead without the option.
std::error_code prepareTestSocket(asio::ip::tcp::socket& s);
// After connect, before the hello line: keep-alive and no-delay.
std::error_code tuneTestSocket(asio::ip::tcp::socket& s);

// Whether the readiness wait of a test connection (Asio's wait_read) completes again at once
// while bytes or the peer's close are still unread. On Windows the wait is a zero-byte overlapped
// receive on the completion port, which does: one read per wake-up is enough there. Elsewhere
// the reactor reports edges, so the reader reads until the socket would block; otherwise a close
// queued behind the last bytes would go unnoticed.
bool readWaitSeesUnreadData();

}  // namespace morvo::platform
