/*
 * Keeps the live sessions in a map by id under one mutex and admits new ones in two steps:
 * create() checks the shutdown flag, the per-address limits, the session cap and the connection
 * budget, and counts the session in reserved_ until publish() either inserts it or drops it.
 * Random credentials are drawn outside the lock, and when that fails each admission step is
 * undone. remove(), expire(), endLifetimes() and shutDown() take sessions out, release the address
 * count through forget() and hand the removed sessions to the caller. adopt() and endExpiredBy()
 * serve a fleet's data nodes.
 */
#include "server/session_table.h"

#include <algorithm>

#include "server/secure_random.h"

namespace morvo::svc {

namespace {
constexpr std::size_t kIdBytes = 16;     // 128 bits
constexpr std::size_t kTokenBytes = 32;  // 256 bits
// Advised wait when the budget is taken: a running test ends or reports its end within this.
constexpr std::chrono::seconds kBusyRetry{30};
}  // namespace

// Adds a tenth of the tier, but at least 100: tier 500 gives 500 + max(100, 50) = 600, and tier
// 20000 gives 20000 + 2000 = 22000.
int64_t connectionLimitFor(int64_t grantedTier) {
  return grantedTier + std::max<int64_t>(100, grantedTier / 10);
}

std::expected<std::shared_ptr<Session>, SessionTable::Refused> SessionTable::create(
    int64_t askedTier, std::string ua, std::string remote, Clock::time_point now) {
  // The client opens up to the tier it asked for; the data plane holds no more than the
  // granted tier's limit, so a capped tier reserves only that.
  const int64_t granted = std::min(askedTier, limits_.maxTier);
  // Nothing is reserved without a budget. Asking for 50000 with maxTier 20000 grants 20000, so the
  // reservation is at most connectionLimitFor(20000) = 22000.
  const int64_t reservation =
      budget_ ? std::min(reservationFor(askedTier), connectionLimitFor(granted)) : 0;
  {
    std::lock_guard lock(mu_);
    if (shuttingDown_) return std::unexpected(Refused{Refusal::shuttingDown});
    // The address's own limits first: one address cannot make the others wait.
    const auto d = addressLimits_.check(remote, now);
    if (d.verdict == AddressLimits::Verdict::tooManySessions)
      return std::unexpected(Refused{Refusal::perAddress, d.retryAfter});
    if (d.verdict == AddressLimits::Verdict::tooManyStarts)
      return std::unexpected(Refused{Refusal::rate, d.retryAfter});
    // reserved_ counts sessions that are created but not yet published, so concurrent creates
    // cannot pass maxSessions together. With 16 allowed, 15 published sessions plus 1 pending one
    // refuse the next.
    if (static_cast<int>(sessions_.size()) + reserved_ >= limits_.maxSessions)
      return std::unexpected(Refused{Refusal::tooMany});
    // The budget is checked last, so a refusal by any earlier check leaves no reservation to give
    // back.
    if (budget_ && !budget_->reserve(reservation))
      return std::unexpected(Refused{Refusal::busy, kBusyRetry});
    // The start is recorded only after every check has passed; the failure path below takes it
    // back with ended().
    addressLimits_.started(remote, now);
    ++reserved_;
  }
  auto s = std::make_shared<Session>();
  // Drawn outside the lock, so a slow draw does not hold up other callers.
  auto id = randomHex(kIdBytes);
  auto token = randomHex(kTokenBytes);
  // Undoes each admission step: the pending count, the address's session and the budget's
  // reservation.
  if (!id || !token) {
    std::lock_guard lock(mu_);
    --reserved_;
    addressLimits_.ended(remote);
    if (budget_) budget_->unreserve(reservation);
    return std::unexpected(Refused{Refusal::noRandom});
  }
  s->id = std::move(*id);
  s->token = std::move(*token);
  s->askedTier = askedTier;
  s->tier = granted;
  // The limit comes from the granted tier, not from the one that was asked for.
  s->connLimit = connectionLimitFor(s->tier);
  s->reservation = reservation;
  s->ua = std::move(ua);
  s->remote = std::move(remote);
  s->createdAt = now;
  s->lastReport = now;
  return s;
}

bool SessionTable::publish(const std::shared_ptr<Session>& s) {
  std::lock_guard lock(mu_);
  // The pending count drops whether or not the session goes in. On shutdown the address's start is
  // released here, because shutDown() only sees published sessions.
  --reserved_;
  if (shuttingDown_) {
    addressLimits_.ended(s->remote);
    return false;
  }
  sessions_.emplace(s->id, s);
  return true;
}

std::shared_ptr<Session> SessionTable::adopt(const std::shared_ptr<Session>& s) {
  std::lock_guard lock(mu_);
  if (shuttingDown_) return nullptr;
  // With a duplicate id the existing session stays in place and is the one returned, so callers
  // can tell the two apart by pointer.
  auto [it, inserted] = sessions_.emplace(s->id, s);
  return it->second;
}

std::vector<std::shared_ptr<Session>> SessionTable::endExpiredBy(
    std::chrono::system_clock::time_point now) {
  std::vector<std::shared_ptr<Session>> out;
  std::lock_guard lock(mu_);
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    // Sessions without expiresUtc never end here.
    if (it->second->expiresUtc && *it->second->expiresUtc <= now) {
      out.push_back(it->second);
      it = sessions_.erase(it);
    } else {
      ++it;
    }
  }
  return out;
}

std::vector<std::string> SessionTable::ids() const {
  std::vector<std::string> out;
  std::lock_guard lock(mu_);
  out.reserve(sessions_.size());
  for (const auto& [id, s] : sessions_) out.push_back(id);
  return out;
}

std::expected<std::shared_ptr<Session>, SessionTable::AuthError> SessionTable::authenticate(
    std::string_view id, std::string_view token) const {
  std::shared_ptr<Session> s;
  {
    std::lock_guard lock(mu_);
    auto it = sessions_.find(id);
    if (it == sessions_.end()) return std::unexpected(AuthError::unknownSession);
    s = it->second;
  }
  // Runs outside the lock because id and token are fixed at creation, and the copied shared_ptr
  // keeps the session alive even if another caller removes it meanwhile.
  if (!constantTimeEqual(token, s->token)) return std::unexpected(AuthError::badToken);
  return s;
}

void SessionTable::noteReport(Session& s, ReportCounters counters, Clock::time_point now) {
  std::lock_guard lock(mu_);
  // Done under the table's mutex so that snapshot() copies these fields as one consistent state.
  s.series.note(counters.live, counters.broken, counters.rejected);
  s.latest = std::move(counters);
  s.lastReport = now;
  ++s.reports;
}

SessionSnapshot SessionTable::snapshot(const Session& s) const {
  std::lock_guard lock(mu_);
  return SessionSnapshot{s.latest, s.reports, s.lastReport, s.series};
}

std::shared_ptr<Session> SessionTable::remove(std::string_view id) {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return nullptr;
  auto s = it->second;
  sessions_.erase(it);
  forget(*s);
  return s;
}

std::vector<std::shared_ptr<Session>> SessionTable::expire(Clock::time_point now) {
  std::vector<std::shared_ptr<Session>> out;
  std::lock_guard lock(mu_);
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    // With a 30 s ttl, a session last reported at t expires at exactly t+30 s. lastReport starts
    // at createdAt, so a silent session is counted from its creation.
    if (now - it->second->lastReport >= limits_.ttl) {
      forget(*it->second);
      out.push_back(it->second);
      it = sessions_.erase(it);
    } else {
      ++it;
    }
  }
  // Once a second is often enough to forget the starts that left the hour.
  addressLimits_.prune(now);
  return out;
}

std::vector<std::shared_ptr<Session>> SessionTable::endLifetimes(Clock::time_point now) {
  std::vector<std::shared_ptr<Session>> out;
  std::lock_guard lock(mu_);
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    if (now - it->second->createdAt >= limits_.lifetime) {
      forget(*it->second);
      out.push_back(it->second);
      it = sessions_.erase(it);
    } else {
      ++it;
    }
  }
  return out;
}

void SessionTable::forget(const Session& s) { addressLimits_.ended(s.remote); }

std::vector<std::shared_ptr<Session>> SessionTable::shutDown() {
  std::vector<std::shared_ptr<Session>> out;
  std::lock_guard lock(mu_);
  // Set before the map is cleared, so create(), publish() and adopt() refuse from here on.
  shuttingDown_ = true;
  for (auto& [id, s] : sessions_) {
    forget(*s);
    out.push_back(s);
  }
  sessions_.clear();
  return out;
}

std::size_t SessionTable::size() const {
  std::lock_guard lock(mu_);
  return sessions_.size();
}

}  // namespace morvo::svc
