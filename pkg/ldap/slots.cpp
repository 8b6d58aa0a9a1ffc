/*
 * A counting semaphore: Acquire waits until free_ is above zero or the deadline passes, Release
 * wakes one waiter.
 */
#include "pkg/ldap/slots.h"

namespace ldap {

bool Slots::Acquire(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mu_);
  if (!freed_.wait_until(lock, deadline, [this] { return free_ > 0; })) return false;
  --free_;
  return true;
}

void Slots::Release() {
  {
    std::lock_guard lock(mu_);
    ++free_;
  }
  freed_.notify_one();
}

}  // namespace ldap
