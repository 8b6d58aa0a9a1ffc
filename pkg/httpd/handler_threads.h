// Runs request handlers, each on a thread of its own, at most `max_threads`
// at once: an idle thread takes the next handler, and when none is idle a
// new thread starts, so a handler never waits behind another. A thread that
// stays idle for a minute ends. Reusing threads spares the creation and
// teardown of one thread per request.
#ifndef LANYARD_PKG_HTTPD_HANDLER_THREADS_H_
#define LANYARD_PKG_HTTPD_HANDLER_THREADS_H_

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace httpd {

class HandlerThreads : public std::enable_shared_from_this<HandlerThreads> {
 public:
  explicit HandlerThreads(std::size_t max_threads) : max_threads_(max_threads) {}

  // Starts `task` at once on an idle thread or a new one. False, with the
  // task dropped, when `max_threads` are busy or no thread can be started.
  bool TryRun(std::function<void()> task);

 private:
  void Work(std::function<void()> task);

  const std::size_t max_threads_;
  std::mutex mu_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> tasks_;
  std::size_t threads_ = 0;  // alive, busy or idle
  std::size_t idle_ = 0;     // waiting for a task, some perhaps already given one
};

}  // namespace httpd

#endif  // LANYARD_PKG_HTTPD_HANDLER_THREADS_H_
