// clang-format off
#include <winsock2.h>  // first: the other two build on its types
#include <mstcpip.h>
#include <ws2tcpip.h>
// clang-format on

#include "platform/socket_tuning.h"

// A wait for readability must be a zero-byte overlapped receive on the completion port, not a
// select() loop over every held connection: that is what Asio's IOCP backend makes of wait_read
// on a stream socket.
#if !defined(ASIO_HAS_IOCP)
#error "the data plane needs Asio's I/O completion port backend on Windows"
#endif

#ifndef SO_REUSE_UNICASTPORT
#define SO_REUSE_UNICASTPORT 0x3007
#endif

namespace morvo::platform {

std::error_code prepareTestSocket(asio::ip::tcp::socket& s) {
  // Defers the choice of the local port to connect time, so that the same port can serve
  // connections to different remote ports (Windows 10 and later; older systems refuse it).
  DWORD on = 1;
  if (::setsockopt(s.native_handle(), SOL_SOCKET, SO_REUSE_UNICASTPORT,
                   reinterpret_cast<const char*>(&on), sizeof on) != 0) {
    return std::error_code(::WSAGetLastError(), std::system_category());
  }
  return {};
}

std::error_code tuneTestSocket(asio::ip::tcp::socket& s) {
  std::error_code first;
  tcp_keepalive ka{};
  ka.onoff = 1;
  ka.keepalivetime = kKeepAliveIdleSec * 1000;
  ka.keepaliveinterval = kKeepAliveIntervalSec * 1000;
  DWORD returned = 0;
  if (::WSAIoctl(s.native_handle(), SIO_KEEPALIVE_VALS, &ka, sizeof ka, nullptr, 0, &returned,
                 nullptr, nullptr) != 0) {
    first = std::error_code(::WSAGetLastError(), std::system_category());
  }
  std::error_code ec;
  s.set_option(asio::ip::tcp::no_delay(true), ec);
  if (ec && !first) first = ec;
  return first;
}

HeartbeatRead heartbeatRead() { return HeartbeatRead::waitThenRead; }

}  // namespace morvo::platform
