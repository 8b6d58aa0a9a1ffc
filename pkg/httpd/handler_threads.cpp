/*
 * Passes a task to a waiting thread through the queue, or starts a detached thread with it, which
 * then loops in Work until it has idled for 60 seconds.
 */
#include "pkg/httpd/handler_threads.h"

#include <chrono>
#include <system_error>
#include <thread>

namespace httpd {
namespace {

constexpr auto kIdleThreadLifetime = std::chrono::seconds(60);

}  // namespace

bool HandlerThreads::TryRun(std::function<void()> task) {
  {
    std::lock_guard lock(mu_);
    // A thread given a task counts as idle until it wakes: with 2 idle and 2 queued, both are
    // taken.
    if (idle_ > tasks_.size()) {  // an idle thread is free to take it
      tasks_.push_back(std::move(task));
      wake_.notify_one();
      return true;
    }
    if (threads_ >= max_threads_) return false;
    ++threads_;
  }
  try {
    // The thread's own shared pointer keeps the mutex and queue alive while it runs.
    std::thread([self = shared_from_this(), task = std::move(task)]() mutable {
      self->Work(std::move(task));
    }).detach();
  } catch (const std::system_error&) {
    std::lock_guard lock(mu_);
    --threads_;
    return false;
  }
  return true;
}

void HandlerThreads::Work(std::function<void()> task) {
  for (;;) {
    task();
    task = nullptr;  // release what the task holds before waiting
    std::unique_lock lock(mu_);
    ++idle_;
    const bool given = wake_.wait_for(lock, kIdleThreadLifetime, [this] { return !tasks_.empty(); });
    --idle_;
    if (!given) {
      --threads_;
      return;
    }
    task = std::move(tasks_.front());
    tasks_.pop_front();
  }
}

}  // namespace httpd
