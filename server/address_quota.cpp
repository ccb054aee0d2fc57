/*
 * Slot counting for AddressQuota. A take checks the overall cap first, then the address's own cap,
 * and a release erases an address once its count reaches zero.
 */
#include "server/address_quota.h"

namespace morvo::svc {

bool AddressQuota::tryTake(std::string_view address, std::size_t perAddress) {
  if (total_ >= overall_) return false;
  auto it = counts_.find(std::string(address));
  if (it == counts_.end()) {
    // A per-address cap of zero refuses even an address's first slot.
    if (perAddress == 0) return false;
    counts_.emplace(std::string(address), 1);
  } else {
    if (it->second >= perAddress) return false;
    ++it->second;
  }
  ++total_;
  return true;
}

void AddressQuota::release(std::string_view address) {
  auto it = counts_.find(std::string(address));
  // An address with no entry holds no slot, so total_ is left as it is.
  if (it == counts_.end()) return;
  --total_;
  if (--it->second == 0) counts_.erase(it);
}

std::size_t AddressQuota::heldBy(std::string_view address) const {
  auto it = counts_.find(std::string(address));
  return it == counts_.end() ? 0 : it->second;
}

}  // namespace morvo::svc
