// Threads that a component starts for work of its own.
#ifndef LANYARD_PKG_BASE_THREAD_H_
#define LANYARD_PKG_BASE_THREAD_H_

#include <signal.h>

#include <stop_token>
#include <thread>
#include <utility>

namespace base {

// Starts `work(stop_token)` on a thread that takes no signals, whichever
// thread starts it and whenever: the server's own threads wait for the
// signals, and one delivered to a thread that does not would end the
// process.
template <typename Work>
std::jthread StartQuietThread(Work&& work) {
  sigset_t all, before;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &before);
  std::jthread thread(std::forward<Work>(work));
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  return thread;
}

}  // namespace base

#endif  // LANYARD_PKG_BASE_THREAD_H_
