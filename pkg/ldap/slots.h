// A bound on how many directory checks run at once. Each check holds a slot
// while its search client runs; a check that finds none free waits for one,
// but only until its deadline.
#ifndef LANYARD_PKG_LDAP_SLOTS_H_
#define LANYARD_PKG_LDAP_SLOTS_H_

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace ldap {

class Slots {
 public:
  explicit Slots(std::size_t count) : free_(count) {}
  Slots(const Slots&) = delete;
  Slots& operator=(const Slots&) = delete;

  // Takes a slot, waiting for one until `deadline` at most. False when none
  // came free in time.
  bool Acquire(std::chrono::steady_clock::time_point deadline);
  void Release();

 private:
  std::mutex mu_;
  std::condition_variable freed_;
  std::size_t free_;
};

// A slot held for one scope.
class HeldSlot {
 public:
  HeldSlot(Slots& slots, std::chrono::steady_clock::time_point deadline)
      : slots_(slots.Acquire(deadline) ? &slots : nullptr) {}
  ~HeldSlot() {
    if (slots_ != nullptr) slots_->Release();
  }
  HeldSlot(const HeldSlot&) = delete;
  HeldSlot& operator=(const HeldSlot&) = delete;
  explicit operator bool() const { return slots_ != nullptr; }

 private:
  Slots* slots_;
};

}  // namespace ldap

#endif  // LANYARD_PKG_LDAP_SLOTS_H_
