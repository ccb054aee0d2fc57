#include "run/console.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace morvo {
namespace {

// A byte source that hands out the given chunks one read at a time (each cut to the reader's
// buffer size), then ends with `last` (0: end of input, -1: an error). Counts its reads.
struct ScriptedInput {
  std::vector<std::string> chunks;
  long last = 0;
  size_t next = 0;
  size_t offset = 0;
  int reads = 0;
  int readsAfterEnd = 0;

  long read(char* buf, size_t n) {
    ++reads;
    if (next >= chunks.size()) {
      ++readsAfterEnd;
      return last;
    }
    const std::string& c = chunks[next];
    const size_t take = std::min(n, c.size() - offset);
    std::memcpy(buf, c.data() + offset, take);
    offset += take;
    if (offset == c.size()) {
      ++next;
      offset = 0;
    }
    return static_cast<long>(take);
  }
};

LineReader readerOver(ScriptedInput& in) {
  return LineReader([&in](char* buf, size_t n) { return in.read(buf, n); });
}

TEST(LineReader, EachCallConsumesOneLineAndKeepsTheRest) {
  ScriptedInput in{{"first\nsecond\nthi", "rd\n", "\n", "tail"}};
  LineReader r = readerOver(in);
  EXPECT_TRUE(r.skipLine());  // "first\n": one read
  EXPECT_EQ(in.reads, 1);
  EXPECT_TRUE(r.skipLine());  // "second\n" came with the first read
  EXPECT_EQ(in.reads, 1);
  EXPECT_TRUE(r.skipLine());  // "third\n" spans two reads
  EXPECT_EQ(in.reads, 2);
  EXPECT_TRUE(r.skipLine());   // the empty line
  EXPECT_FALSE(r.skipLine());  // "tail" and then the end of input
  EXPECT_EQ(in.readsAfterEnd, 1);
}

TEST(LineReader, LineLongerThanTheBufferIsConsumedWhole) {
  const std::string longLine(3 * LineReader::kBufferSize + 17, 'x');
  ScriptedInput in{{longLine + "\nnext\n"}};
  LineReader r = readerOver(in);
  EXPECT_TRUE(r.skipLine());
  EXPECT_EQ(in.reads, 4);
  EXPECT_TRUE(r.skipLine());  // "next\n" is still there, not lost with the long line
  EXPECT_FALSE(r.skipLine());
}

TEST(LineReader, EndOfInputAndErrorsEndTheWaitWithoutALine) {
  for (const long last : {0L, -1L}) {
    SCOPED_TRACE(last);
    ScriptedInput in{{}, last};
    LineReader r = readerOver(in);
    EXPECT_FALSE(r.skipLine());
    EXPECT_EQ(in.reads, 1);
    ScriptedInput partial{{"no line end"}, last};
    LineReader p = readerOver(partial);
    EXPECT_FALSE(p.skipLine());
    EXPECT_EQ(partial.reads, 2);
  }
}

TEST(LineReader, CarriageReturnBeforeTheLineEndBelongsToTheLine) {
  ScriptedInput in{{"\r\n\r\nx"}};
  LineReader r = readerOver(in);
  EXPECT_TRUE(r.skipLine());
  EXPECT_TRUE(r.skipLine());
  EXPECT_FALSE(r.skipLine());
  EXPECT_EQ(in.reads, 2);
}

// What the progress task writes must never follow the result screen and the Enter prompt.
TEST(BackgroundOutput, PassesUntilClosedThenDropsEverything) {
  std::vector<std::string> got;
  BackgroundOutput o([&got](std::string_view b) { got.emplace_back(b); });
  o.write("\r\x1b[K[加压中] a");
  o.write("\r\x1b[K[加压中] b");
  o.close();
  o.write("\r\x1b[K[释放中] c");
  o.write("\r\x1b[K");
  o.close();  // a second close is harmless
  EXPECT_EQ(got, (std::vector<std::string>{"\r\x1b[K[加压中] a", "\r\x1b[K[加压中] b"}));
}

TEST(BackgroundOutput, AWriteUnderWayEndsBeforeCloseReturns) {
  std::mutex logMu;
  std::vector<std::string> log;
  auto note = [&](std::string s) {
    std::lock_guard lock(logMu);
    log.push_back(std::move(s));
  };
  std::promise<void> entered;
  std::promise<void> letGo;
  std::shared_future<void> go = letGo.get_future().share();
  BackgroundOutput o([&](std::string_view b) {
    note("begin " + std::string(b));
    entered.set_value();
    go.wait();
    note("end " + std::string(b));
  });
  std::thread writer([&] { o.write("late line"); });
  entered.get_future().wait();
  std::thread closer([&] {
    o.close();
    note("screen");  // the release writes its screen right after close() returns
  });
  // Give close() time to block on the write under way, then let the write finish.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  letGo.set_value();
  writer.join();
  closer.join();
  o.write("after");
  EXPECT_EQ(log, (std::vector<std::string>{"begin late line", "end late line", "screen"}));
}

}  // namespace
}  // namespace morvo
