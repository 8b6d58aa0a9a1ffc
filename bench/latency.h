// Small helpers of the server benchmarks: wall and CPU time of a call and
// order statistics of samples.
#ifndef LANYARD_BENCH_LATENCY_H_
#define LANYARD_BENCH_LATENCY_H_

#include <pthread.h>
#include <sched.h>
#include <time.h>

#include <algorithm>
#include <barrier>
#include <chrono>
#include <cstddef>
#include <thread>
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

// The CPUs that the calling thread may run on (none when they can't be read).
inline std::vector<int> AllowedCPUs() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  std::vector<int> cpus;
  if (pthread_getaffinity_np(pthread_self(), sizeof allowed, &allowed) != 0) return cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &allowed)) cpus.push_back(cpu);
  }
  return cpus;
}

// Calls `f()` pinned to each CPU that the calling thread may run on, one
// after the other, then lets the thread run where it could before; returns
// the number of calls.
template <typename F>
int OnEachCPUInTurn(F&& f) {
  const std::vector<int> cpus = AllowedCPUs();
  cpu_set_t allowed;
  pthread_getaffinity_np(pthread_self(), sizeof allowed, &allowed);
  for (const int cpu : cpus) {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    pthread_setaffinity_np(pthread_self(), sizeof one, &one);
    f();
  }
  pthread_setaffinity_np(pthread_self(), sizeof allowed, &allowed);
  if (cpus.empty()) f();
  return cpus.empty() ? 1 : static_cast<int>(cpus.size());
}

// Calls `f()` on one thread pinned to each CPU that the calling thread may
// run on, all at once, and returns the number of calls. A server spread over
// every core does its work beside the other cores' (shared caches and memory,
// OpenSSL's shared locks); a measure meant to compare with it per core is
// taken the same way. The cores of a virtual machine can also differ in speed
// by a quarter, so the measure is taken on each of them.
template <typename F>
int OnEveryCPUAtOnce(F&& f) {
  const std::vector<int> cpus = AllowedCPUs();
  if (cpus.empty()) {
    f();
    return 1;
  }
  std::barrier start(static_cast<std::ptrdiff_t>(cpus.size()));
  {
    std::vector<std::jthread> threads;
    for (const int cpu : cpus) {
      threads.emplace_back([&, cpu] {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(cpu, &one);
        pthread_setaffinity_np(pthread_self(), sizeof one, &one);
        start.arrive_and_wait();
        f();
      });
    }
  }
  return static_cast<int>(cpus.size());
}

}  // namespace bench

#endif  // LANYARD_BENCH_LATENCY_H_
