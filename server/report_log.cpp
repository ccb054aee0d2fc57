/*
 * Appends lines to the report log, opened in append mode with close-on-exec (the glibc "e" flag);
 * each line gets its newline and is flushed while the mutex is held.
 */
#include "server/report_log.h"

#include <cerrno>
#include <cstring>

namespace morvo::svc {

ReportLog::~ReportLog() {
  if (f_) std::fclose(f_);
}

std::expected<void, std::string> ReportLog::open(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "ae");
  if (!f) return std::unexpected(path + ": " + std::strerror(errno));
  f_ = f;
  return {};
}

void ReportLog::append(std::string_view line) {
  if (!f_) return;
  std::lock_guard lock(mu_);
  std::fwrite(line.data(), 1, line.size(), f_);
  std::fputc('\n', f_);
  std::fflush(f_);
}

}  // namespace morvo::svc
