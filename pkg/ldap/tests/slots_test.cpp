/*
 * Checks, with real waits and a second thread, how slots are taken, waited for and given back,
 * both by hand and through a scoped holder.
 */
#include "pkg/ldap/slots.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

namespace ldap {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(Slots, AWaiterGetsAFreedSlotAndOtherwiseGivesUpAtItsDeadline) {
  Slots slots(2);
  // A free slot is handed out even though the deadline is already due.
  ASSERT_TRUE(slots.Acquire(Clock::now()));
  ASSERT_TRUE(slots.Acquire(Clock::now()));

  const auto start = Clock::now();
  EXPECT_FALSE(slots.Acquire(start + 200ms));
  EXPECT_GE(Clock::now() - start, 200ms);

  std::atomic<bool> got{false};
  std::jthread waiter([&] { got = slots.Acquire(Clock::now() + 10s); });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(got);
  slots.Release();
  waiter.join();
  EXPECT_TRUE(got);
  // The waiter kept the freed slot, so both are taken again.
  EXPECT_FALSE(slots.Acquire(Clock::now()));
}

TEST(HeldSlot, ReleasesWhatItTookAndOnlyThat) {
  Slots slots(1);
  {
    const HeldSlot held(slots, Clock::now());
    ASSERT_TRUE(held);
    const HeldSlot none(slots, Clock::now());
    EXPECT_FALSE(none);
  }
  const HeldSlot again(slots, Clock::now());
  EXPECT_TRUE(again);
}

}  // namespace
}  // namespace ldap
