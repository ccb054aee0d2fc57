#include "run/console.h"

#include <cstring>

#include "platform/console.h"

namespace morvo {

LineReader::LineReader() : LineReader(Source(&platform::readStdin)) {}

LineReader::LineReader(Source source)
    : source_(std::move(source)), buf_(std::make_unique<char[]>(kBufferSize)) {}

bool LineReader::skipLine() {
  for (;;) {
    if (begin_ < end_) {
      const void* nl = std::memchr(buf_.get() + begin_, '\n', end_ - begin_);
      if (nl != nullptr) {
        begin_ = static_cast<size_t>(static_cast<const char*>(nl) - buf_.get()) + 1;
        return true;
      }
    }
    // Nothing left that we need: the whole buffer is free for the next read.
    begin_ = end_ = 0;
    const long n = source_(buf_.get(), kBufferSize);
    if (n <= 0) return false;
    end_ = static_cast<size_t>(n) > kBufferSize ? kBufferSize : static_cast<size_t>(n);
  }
}

void init(RunState& rs) {
  platform::initConsole();
  // Lives as long as the process: the one reader of standard input.
  static LineReader reader;
  rs.stdinReader = &reader;
}

void out(std::string_view bytes) { platform::writeStdout(bytes); }

BackgroundOutput::BackgroundOutput(Sink sink) : sink_(std::move(sink)) {}

void BackgroundOutput::write(std::string_view bytes) {
  std::lock_guard lock(mu_);
  if (!closed_) sink_(bytes);
}

void BackgroundOutput::close() {
  std::lock_guard lock(mu_);
  closed_ = true;
}

BackgroundOutput& backgroundOutput() {
  static BackgroundOutput output([](std::string_view bytes) { out(bytes); });
  return output;
}

bool isTerminal() { return platform::stdoutIsTerminal(); }

void pause(RunState& rs, std::string_view prompt) {
  out(prompt);
  if (rs.stdinReader != nullptr) rs.stdinReader->skipLine();
}

}  // namespace morvo
