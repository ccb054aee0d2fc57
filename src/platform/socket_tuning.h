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

// How a held test connection waits for its heartbeats. Both ways leave the connection without a
// buffer of its own; what arrives is only a sign of life and is read into the I/O thread's buffer.
enum class HeartbeatRead {
  // A pending read into that shared buffer. Where the reactor itself performs the read on the
  // I/O thread once the socket is ready (epoll, kqueue), this costs what a plain read does; a
  // readiness wait would re-arm the descriptor with a system call on every heartbeat.
  pendingRead,
  // A readiness wait, then one plain read. On Windows the wait is a zero-byte overlapped receive
  // on the completion port, which completes again at once while bytes or the peer's close are
  // still unread, and no receive holds the shared buffer while it is pending.
  waitThenRead,
};
HeartbeatRead heartbeatRead();

}  // namespace morvo::platform
