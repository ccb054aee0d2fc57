/*
 * Sets the POSIX socket options for test connections: nothing before connect, then keep-alive
 * timing and no-delay after it, with heartbeats waited for by a pending read.
 */
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>

#include "platform/socket_tuning.h"

namespace morvo::platform {

namespace {

std::error_code setInt(int fd, int level, int name, int value) {
  if (::setsockopt(fd, level, name, &value, sizeof value) != 0) {
    return std::error_code(errno, std::system_category());
  }
  return {};
}

}  // namespace

std::error_code prepareTestSocket(asio::ip::tcp::socket&) { return {}; }

std::error_code tuneTestSocket(asio::ip::tcp::socket& s) {
  std::error_code first;
  // Every option is still tried after a failure; only the first error is returned.
  auto keep = [&first](std::error_code ec) {
    if (ec && !first) first = ec;
  };
  const int fd = s.native_handle();
  keep(setInt(fd, SOL_SOCKET, SO_KEEPALIVE, 1));
#if defined(__APPLE__)
  // Apple names the idle-time option TCP_KEEPALIVE rather than TCP_KEEPIDLE.
  keep(setInt(fd, IPPROTO_TCP, TCP_KEEPALIVE, kKeepAliveIdleSec));
#else
  keep(setInt(fd, IPPROTO_TCP, TCP_KEEPIDLE, kKeepAliveIdleSec));
#endif
  keep(setInt(fd, IPPROTO_TCP, TCP_KEEPINTVL, kKeepAliveIntervalSec));
  std::error_code ec;
  s.set_option(asio::ip::tcp::no_delay(true), ec);
  keep(ec);
  return first;
}

HeartbeatRead heartbeatRead() { return HeartbeatRead::pendingRead; }

}  // namespace morvo::platform
