// Test connections of the data plane: one TCP connection per attempt, introduced with the hello
// line, then only listened to. Heartbeats refresh `lastSeen`; the end of a connection is
// classified by its age; a silence monitor marks and closes connections that stop hearing.
//
// Threads: all socket I/O runs on the data plane's asio::io_context, driven by one thread (no
// thread per connection). A socket is touched only on that context: other threads close it
// through closeConn(), which posts the close. Every other field of connState is atomic or
// written once before the record is shared. dialOne() blocks its caller and must not be called
// on a data-plane thread; dialOneAsync() may be called from anywhere.
//
// Memory: a held connection owns no read buffer. What arrives is only a sign of life, so the
// reader waits for readability without a buffer (on Windows a zero-byte overlapped receive on
// the completion port) and then reads into one buffer of the thread that runs it.
#pragma once

#include <asio.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "run/run_state.h"

namespace morvo {

// Connections that end earlier than this after opening are rejections, later ones breaks.
inline constexpr int64_t kRejectAgeNs = 900'000'000;
inline constexpr int64_t kDialTimeoutNs = 5'000'000'000;
inline constexpr int64_t kMonitorPeriodNs = 400'000'000;
// The one read buffer of each data-plane thread, shared by all the connections it serves.
inline constexpr size_t kReadBufferSize = 4096;

// The record of one opened connection. Shared by the registry, its reader and any monitor
// snapshot; it lives until all of them have let go.
struct connState : std::enable_shared_from_this<connState> {
  connState(RunState& state, asio::io_context& ioc) : rs(&state), c(ioc) {}

  // Records this connection's death once (death.cpp). Safe from any thread.
  void markDead(std::string_view reason);

  RunState* rs;
  asio::ip::tcp::socket c;  // used only on its io_context
  TimePoint openedAt;       // written before the record is shared
  std::atomic<int64_t> lastSeen{0};
  std::atomic<bool> dead{false};
};

// The data plane: the io_context that every test socket lives on and the thread that runs it.
// The run sequence owns one for the whole run and never destroys it (the process ends through the
// release while its thread still runs); tests create their own, whose destructor stops the
// context and joins the thread. Creating one raises the descriptor limit. Its context is
// thread-safe, as Asio's contexts are.
class DataPlane {
 public:
  DataPlane();
  ~DataPlane();
  DataPlane(const DataPlane&) = delete;
  DataPlane& operator=(const DataPlane&) = delete;

  asio::io_context& context() { return ioc_; }

  // Waits until every close and completion queued on the context so far has run, or the time is
  // up. Lets release put its closes on the wire before going on. False on time-out.
  bool sync(std::chrono::milliseconds limit);

 private:
  asio::io_context ioc_{1};
  asio::executor_work_guard<asio::io_context::executor_type> guard_{ioc_.get_executor()};
  std::thread thread_;
};

// One connection attempt with the given attempt index. Returns once the attempt has failed, or
// once the connection is registered in rs.conns and its reader started.
void dialOne(DataPlane& plane, RunState& rs, int64_t index);
// The same attempt without blocking: `done` runs exactly once, at the moment dialOne would return
// (on the calling thread when `stopping` is already set, otherwise on the data-plane thread).
// The connect time-out is 5 s; tests may shorten it.
void dialOneAsync(DataPlane& plane, RunState& rs, int64_t index, std::function<void()> done,
                  int64_t connectTimeoutNs = kDialTimeoutNs);

// Starts the read chain of a registered connection, on the connection's own context, and counts
// it in rs.readers until it ends: one read pending at a time, or a wait until readable and then a
// read, as the platform does best (every read that returns bytes refreshes lastSeen). When a wait
// or read fails (end of stream, reset, closed here) it marks the death, "rejected" under 900 ms of
// age, "broken" from then on. It never closes the socket. The chain relies on its context being
// run by one thread (the data plane's is), which is also the thread that calls this: all of that
// thread's connections read into one buffer of its own.
void readLoop(std::shared_ptr<connState> rec);

// Silence monitor: a sweep every 400 ms on `clock` until `stopping` is seen. Runs on its own
// thread.
void monitor(RunState& rs, int64_t miss, Clock& clock = systemClock());
// One sweep at `now` (Unix ns) over a snapshot: marks silent records "broken" and closes them.
void sweepConns(const std::vector<std::shared_ptr<connState>>& snapshot, int64_t now,
                int64_t limitNs);

// Closes the connection on its own context. Safe from any thread, any number of times.
void closeConn(connState& c);

// Waits until no read chain is under way (rs.readers is 0), looking every 5 ms on `clock`, for
// at most `limitNs`. True when all have ended. The release uses it once every connection is
// closed, so that the live count it shows is what is really still held, not completions still
// queued behind the closes.
bool awaitReaders(const RunState& rs, int64_t limitNs, Clock& clock);

// Pure pieces, exposed for tests.
int64_t dialPort(int64_t portBase, int64_t portCount, int64_t index);
std::string dialAddress(std::string_view dataIP, int64_t port);
std::string helloLine(std::string_view sessionId, std::string_view token);
std::string_view deathReasonForAge(int64_t ageNs);
bool isSilent(int64_t now, int64_t lastSeen, int64_t openedAtWall, int64_t limitNs);
int64_t missLimitNs(int64_t missSeconds);  // seconds to ns, saturating

}  // namespace morvo
