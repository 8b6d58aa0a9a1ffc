// Small helpers of the server benchmarks: wall and CPU time of a call and
// order statistics of samples.
#ifndef LANYARD_BENCH_LATENCY_H_
#define LANYARD_BENCH_LATENCY_H_

#include <pthread.h>
#include <sched.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <vector>

namespace bench {

// Milliseconds that `f()` took.
template <typename F>
double TimeMs(F&& f) {
  const auto start = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// The q-quantile (0 < q <= 1) of `samples`, nearest rank.
inline double Quantile(std::vector<double> samples, double q) {
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  const auto rank = static_cast<std::size_t>(q * static_cast<double>(samples.size()) + 0.999999);
  return samples[std::clamp<std::size_t>(rank, 1, samples.size()) - 1];
}

// Seconds of CPU time that the calling thread has used.
inline double ThreadCPUSeconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// Mean CPU seconds per call of `f` on the calling thread, called repeatedly
// for about `seconds` of CPU time: on a busy machine the waits for a core
// don't count, as they don't in a process's CPU time.
template <typename F>
double SecondsPerCall(F&& f, double seconds = 0.5) {
  std::size_t calls = 0;
  const double start = ThreadCPUSeconds();
  double used = 0;
  do {
    for (int i = 0; i < 16; ++i) f();
    calls += 16;
    used = ThreadCPUSeconds() - start;
  } while (used < seconds);
  return used / static_cast<double>(calls);
}

// Calls `f()` once pinned to each CPU that the calling thread may run on,
// then lets the thread run where it could before; returns the number of
// calls. The cores of a virtual machine can differ in speed by a quarter, so
// a measure meant to compare with a process spread over all of them is
// taken on each.
template <typename F>
int OnEachCPU(F&& f) {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (pthread_getaffinity_np(pthread_self(), sizeof allowed, &allowed) != 0) {
    f();
    return 1;
  }
  int calls = 0;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (!CPU_ISSET(cpu, &allowed)) continue;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    if (pthread_setaffinity_np(pthread_self(), sizeof one, &one) != 0) continue;
    f();
    ++calls;
  }
  pthread_setaffinity_np(pthread_self(), sizeof allowed, &allowed);
  if (calls == 0) {
    f();
    calls = 1;
  }
  return calls;
}

}  // namespace bench

#endif  // LANYARD_BENCH_LATENCY_H_
