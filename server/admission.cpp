/*
 * Sizes and tracks the connection budget and limits sessions per source address. The free
 * functions turn a descriptor limit into a budget total. ConnectionBudget then hands out blocks
 * and single extras from that total under one mutex. AddressLimits keys every address through
 * addressKey(), so IPv4-mapped and same-/64 addresses share one entry. LogThrottle batches counts
 * for log lines.
 */
#include "server/admission.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <utility>

namespace morvo::svc {

// For example, an asked tier of 0 reserves 1 and 50000 reserves 20000.
int64_t reservationFor(int64_t askedTier) {
  return std::clamp<int64_t>(askedTier, 1, kMaxReservation);
}

// For example, 1000 pending, 2 control connections and 4 listeners give 1000 + 2 + 4 + 64 = 1070.
int64_t descriptorReserve(int64_t maxPending, int64_t controlConnections, int64_t listeners) {
  return maxPending + controlConnections + listeners + kFixedDescriptors;
}

// For example, a limit of 65536 less 1070 gives 64466. A cap of 10000 lowers that to 10000. A
// limit below the reserve gives 0.
int64_t connectionBudget(int64_t descriptorLimit, int64_t reserve, int64_t cap) {
  int64_t b = std::max<int64_t>(0, descriptorLimit - reserve);
  if (cap > 0) b = std::min(b, cap);
  return b;
}

ConnectionBudget::ConnectionBudget(int64_t total, Metrics* metrics)
    : metrics_(metrics), total_(total) {
  // Publishing here puts the starting total in the metrics before any other call.
  publish();
}

void ConnectionBudget::publish() {
  if (!metrics_) return;
  metrics_->budgetTotal.store(total_, std::memory_order_relaxed);
  metrics_->budgetReserved.store(reserved_, std::memory_order_relaxed);
}

void ConnectionBudget::setTotal(int64_t total) {
  std::lock_guard lock(mu_);
  total_ = total;
  publish();
}

bool ConnectionBudget::reserve(int64_t n) {
  std::lock_guard lock(mu_);
  // Extras count against the total too, so a new block cannot claim descriptors already held as
  // extras.
  if (n < 0 || reserved_ + extra_ + n > total_) return false;
  reserved_ += n;
  publish();
  return true;
}

void ConnectionBudget::unreserve(int64_t n) {
  std::lock_guard lock(mu_);
  // Returning more than is reserved stops at zero.
  reserved_ = std::max<int64_t>(0, reserved_ - n);
  publish();
}

bool ConnectionBudget::takeExtra() {
  std::lock_guard lock(mu_);
  // Extras change nothing published, so the metrics show only the total and the reserved part.
  if (reserved_ + extra_ >= total_) return false;
  ++extra_;
  return true;
}

void ConnectionBudget::returnExtra() {
  std::lock_guard lock(mu_);
  if (extra_ > 0) --extra_;
}

int64_t ConnectionBudget::total() const {
  std::lock_guard lock(mu_);
  return total_;
}

int64_t ConnectionBudget::reserved() const {
  std::lock_guard lock(mu_);
  return reserved_;
}

int64_t ConnectionBudget::extra() const {
  std::lock_guard lock(mu_);
  return extra_;
}

std::string addressKey(std::string_view address) {
  const std::string text(address);
  in6_addr a6{};
  // Text that does not parse as IPv6, plain IPv4 included, is returned unchanged.
  if (inet_pton(AF_INET6, text.c_str(), &a6) != 1) return text;
  char out[INET6_ADDRSTRLEN] = {};
  if (IN6_IS_ADDR_V4MAPPED(&a6)) {
    in_addr a4{};
    std::memcpy(&a4, &a6.s6_addr[12], 4);
    return inet_ntop(AF_INET, &a4, out, sizeof out) ? std::string(out) : text;
  }
  // Zeroing the low 64 bits turns, for example, 2001:db8:1:2:3:4:5:6 into 2001:db8:1:2:: and then
  // 2001:db8:1:2::/64.
  std::memset(&a6.s6_addr[8], 0, 8);
  if (!inet_ntop(AF_INET6, &a6, out, sizeof out)) return text;
  return std::string(out) + "/64";
}

AddressLimits::Decision AddressLimits::check(std::string_view address,
                                             Clock::time_point now) const {
  const auto it = byAddress_.find(addressKey(address));
  if (it == byAddress_.end()) return {};
  const Entry& e = it->second;
  // The session cap is checked before the start rate.
  if (e.sessions >= cfg_.maxSessions)
    return {Verdict::tooManySessions, std::max(cfg_.busyRetry, std::chrono::seconds(1))};
  // Only starts within the window count; the deque never holds more than the limit.
  const auto inWindow = std::count_if(e.starts.begin(), e.starts.end(),
                                      [&](Clock::time_point t) { return now - t < kWindow; });
  if (inWindow < cfg_.startsPerHour) return {};
  // The next start is allowed once the oldest counted one leaves the window.
  const auto oldest = e.starts[e.starts.size() - static_cast<std::size_t>(inWindow)];
  const auto wait = oldest + kWindow - now;
  auto secs = std::chrono::ceil<std::chrono::seconds>(wait);
  return {Verdict::tooManyStarts, std::max(secs, std::chrono::seconds(1))};
}

void AddressLimits::started(std::string_view address, Clock::time_point now) {
  Entry& e = byAddress_[addressKey(address)];
  ++e.sessions;
  e.starts.push_back(now);
  while (static_cast<int>(e.starts.size()) > cfg_.startsPerHour) e.starts.pop_front();
}

void AddressLimits::ended(std::string_view address) {
  const auto it = byAddress_.find(addressKey(address));
  // An end without a matching start is ignored. The entry itself is left for prune().
  if (it == byAddress_.end() || it->second.sessions == 0) return;
  --it->second.sessions;
}

void AddressLimits::prune(Clock::time_point now) {
  for (auto it = byAddress_.begin(); it != byAddress_.end();) {
    auto& starts = it->second.starts;
    while (!starts.empty() && now - starts.front() >= kWindow) starts.pop_front();
    // An entry is erased only when it has no running session and no start left in the window.
    if (starts.empty() && it->second.sessions == 0) {
      it = byAddress_.erase(it);
    } else {
      ++it;
    }
  }
}

int AddressLimits::sessions(std::string_view address) const {
  const auto it = byAddress_.find(addressKey(address));
  return it == byAddress_.end() ? 0 : it->second.sessions;
}

std::optional<int64_t> LogThrottle::note(Clock::time_point now, int64_t n) {
  unlogged_ += n;
  return flush(now);
}

std::optional<int64_t> LogThrottle::flush(Clock::time_point now) {
  if (unlogged_ == 0) return std::nullopt;
  // The first event logs at once because lastLine_ is still empty. With every_ at 10 s, notes at 0
  // s, 3 s and 5 s yield 1, nothing and nothing; a flush at 10 s then yields 2.
  if (lastLine_ && now - *lastLine_ < every_) return std::nullopt;
  lastLine_ = now;
  return std::exchange(unlogged_, 0);
}

}  // namespace morvo::svc
