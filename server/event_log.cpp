/*
 * Formats the millisecond UTC stamp and the escaped form of client text, and writes each stamped
 * line to the EventLog's stream.
 */
#include "server/event_log.h"

#include <chrono>
#include <ctime>

#include "base/text.h"

namespace morvo::svc {

std::string utcStamp() {
  const auto now = std::chrono::system_clock::now();
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  // Whole seconds and the millisecond remainder are split from one reading: 1500 ms gives second 1
  // and ".500".
  const std::time_t secs = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  return strprintf("%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                   tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms % 1000));
}

std::string printable(std::string_view s, std::size_t maxBytes) {
  std::string out;
  for (char ch : s.substr(0, maxBytes)) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(ch);
    } else if (c < 0x20 || c == 0x7f) {
      out += strprintf("\\x%02x", c);
    } else {
      out.push_back(ch);
    }
  }
  if (s.size() > maxBytes) out += "...";
  return out;
}

void EventLog::line(std::string_view text) {
  const std::string stamp = utcStamp();
  // The stamp is formatted before the lock is taken, so the lock covers only the write and the
  // flush.
  std::lock_guard lock(mu_);
  std::fprintf(out_, "%s %.*s\n", stamp.c_str(), static_cast<int>(text.size()), text.data());
  std::fflush(out_);
}

}  // namespace morvo::svc
