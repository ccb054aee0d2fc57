// The data plane's hello line, "RYMORVO1 <sessionId> <token>\n", read from the bytes a new
// connection has sent so far. Pure functions; thread-safe.
#pragma once

#include <cstddef>
#include <string_view>

namespace morvo::svc {

// The whole line, its "\n" included, must fit in this many bytes.
inline constexpr std::size_t kHelloMaxBytes = 256;

enum class HelloStatus {
  incomplete,  // no line end yet and still room for one: read more
  ok,
  malformed,  // wrong magic word or field layout
  tooLong,    // no line end within kHelloMaxBytes
};

struct HelloParse {
  HelloStatus status = HelloStatus::incomplete;
  std::string_view sessionId;  // views into the received bytes, valid when status is ok
  std::string_view token;
};

HelloParse parseHello(std::string_view received);

}  // namespace morvo::svc
