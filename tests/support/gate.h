// Holds the threads that pass it until the test opens it, and counts how
// many are held at once.
#ifndef LANYARD_TESTS_SUPPORT_GATE_H_
#define LANYARD_TESTS_SUPPORT_GATE_H_

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace testing_support {

class Gate {
 public:
  void Pass() {
    std::unique_lock lock(mu_);
    ++waiting_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return open_; });
    --waiting_;
    changed_.notify_all();
  }

  // Whether at least `n` threads are held at once within ten seconds.
  bool AwaitWaiting(int n) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return waiting_ >= n; });
  }

  // Whether every held thread has passed within ten seconds.
  bool AwaitEmpty() {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return waiting_ == 0; });
  }

  int waiting() {
    std::lock_guard lock(mu_);
    return waiting_;
  }

  void Open() { Set(true); }
  void Close() { Set(false); }

 private:
  void Set(bool open) {
    std::lock_guard lock(mu_);
    open_ = open;
    changed_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable changed_;
  int waiting_ = 0;
  bool open_ = false;
};

}  // namespace testing_support

#endif  // LANYARD_TESTS_SUPPORT_GATE_H_
