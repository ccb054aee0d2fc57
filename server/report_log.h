// The --report-log file: one JSON object per line for every accepted report, appended and
// flushed at once so that a reader sees each line as soon as it is answered. The token is
// never written. Thread-safe: appends are serialised by a mutex.
#pragma once

#include <cstdio>
#include <expected>
#include <mutex>
#include <string>
#include <string_view>

namespace morvo::svc {

class ReportLog {
 public:
  ReportLog() = default;
  ReportLog(const ReportLog&) = delete;
  ReportLog& operator=(const ReportLog&) = delete;
  ~ReportLog();

  std::expected<void, std::string> open(const std::string& path);
  bool isOpen() const { return f_ != nullptr; }
  // Appends one line; `line` must hold no line break.
  void append(std::string_view line);

 private:
  std::FILE* f_ = nullptr;
  std::mutex mu_;
};

}  // namespace morvo::svc
