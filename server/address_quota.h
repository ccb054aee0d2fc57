// Counts of open slots per source address with a per-address and an overall cap: the state
// behind "at most N pending connections from one address, M in all". An address whose count
// falls to zero is forgotten, so the table never holds more entries than open slots.
// Not thread-safe: the owner serialises calls (the data plane's io thread, or a mutex).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>

namespace morvo::svc {

class AddressQuota {
 public:
  AddressQuota(std::size_t perAddress, std::size_t overall)
      : perAddress_(perAddress), overall_(overall) {}

  // Takes a slot for `address`; false (and nothing taken) when either cap is reached.
  bool tryTake(std::string_view address) { return tryTake(address, perAddress_); }
  // The same with another cap for this address (a load balancer's many callers share one).
  bool tryTake(std::string_view address, std::size_t perAddress);
  // Gives back a slot taken for `address`; a release without a take is ignored.
  void release(std::string_view address);

  std::size_t total() const { return total_; }
  std::size_t heldBy(std::string_view address) const;
  // Addresses that hold at least one slot.
  std::size_t addresses() const { return counts_.size(); }

 private:
  std::size_t perAddress_;
  std::size_t overall_;
  std::size_t total_ = 0;
  std::unordered_map<std::string, std::size_t> counts_;
};

}  // namespace morvo::svc
