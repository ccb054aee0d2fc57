// Console routines of the client: all program output (standard output, UTF-8, "\n" line ends),
// the Enter prompt over the one buffered reader of standard input, and the outcome of a start-up
// step (how the process ends is app/'s decision: app/exit.h).
//
// Thread-safety: out() may be called from any thread; each call's bytes reach the console whole.
// A LineReader is used by one thread at a time (start-up failures happen before any worker
// exists, and the release happens once).
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "run/run_state.h"

namespace morvo {

// Buffered line reader with a 4096-byte buffer over a byte source (standard input unless a test
// gives another). The source returns the count read, 0 at the end of input, -1 on an error.
class LineReader {
 public:
  using Source = std::function<long(char* buf, size_t n)>;
  static constexpr size_t kBufferSize = 4096;

  LineReader();  // reads standard input
  explicit LineReader(Source source);

  // Consumes everything up to and including the next "\n", or up to the end of input or a read
  // error. Bytes after the "\n" stay buffered for the next call. Returns false when it stopped
  // without finding "\n".
  bool skipLine();

 private:
  Source source_;
  std::unique_ptr<char[]> buf_;
  size_t begin_ = 0;
  size_t end_ = 0;
};

// Program start-up: prepares the console and creates rs.stdinReader.
void init(RunState& rs);

// Writes the bytes to standard output unchanged.
void out(std::string_view bytes);

// Output of a background task that must give way to the result screen: a line written, or a
// line cleared, after the screen and the Enter prompt would land on the prompt's line and wipe
// it out on a console. Writes pass to the sink until close(); after close() they are dropped.
// close() returns only after a write under way has reached the sink, so nothing of this output
// can follow what the caller writes next. Safe from any thread.
class BackgroundOutput {
 public:
  using Sink = std::function<void(std::string_view)>;
  explicit BackgroundOutput(Sink sink);
  void write(std::string_view bytes);
  void close();

 private:
  Sink sink_;
  std::mutex mu_;
  bool closed_ = false;
};

// The program's background output, over out(). The release closes it before its screen.
BackgroundOutput& backgroundOutput();

// Standard output is a console (a character device that is a terminal); false for files and
// pipes, and when that cannot be told.
bool isTerminal();

// Writes the prompt as it is, then reads and discards one line of standard input.
void pause(RunState& rs, std::string_view prompt);

// The outcome of a start-up step: nothing, or the console text of its failure (its line end
// included), with which the caller ends the program.
using StepResult = std::expected<void, std::string>;

}  // namespace morvo
