#include "pkg/httpd/handler_threads.h"
#include "tests/support/gate.h"

#include <gtest/gtest.h>

#include <future>
#include <memory>

namespace httpd {
namespace {

// Blocked tasks never hold up the next one, also when the threads that run
// them are reused ones rather than new.
TEST(HandlerThreads, NoTaskWaitsBehindAnother) {
  auto threads = std::make_shared<HandlerThreads>(100);
  testing_support::Gate gate;
  for (int wave = 0; wave < 3; ++wave) {
    gate.Close();
    for (int i = 0; i < 20; ++i) EXPECT_TRUE(threads->TryRun([&gate] { gate.Pass(); }));
    ASSERT_TRUE(gate.AwaitWaiting(20)) << "wave " << wave;
    std::promise<void> ran;
    EXPECT_TRUE(threads->TryRun([&ran] { ran.set_value(); }));
    EXPECT_EQ(ran.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready) << "wave " << wave;
    gate.Open();
    ASSERT_TRUE(gate.AwaitEmpty());
  }
}

}  // namespace
}  // namespace httpd
