// One line per session event on a stream (standard error by default), each stamped with the
// UTC time. Callers never pass a token. Thread-safe: lines are written whole under a mutex.
#pragma once

#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>

namespace morvo::svc {

class EventLog {
 public:
  explicit EventLog(std::FILE* out = stderr) : out_(out) {}
  void line(std::string_view text);

 private:
  std::FILE* out_;
  std::mutex mu_;
};

// Client-supplied text made safe for a log line: control characters, quotes and backslashes
// escaped, at most maxBytes kept.
std::string printable(std::string_view s, std::size_t maxBytes = 160);

// Current UTC time as "2006-01-02T15:04:05.000Z".
std::string utcStamp();

}  // namespace morvo::svc
