// Small helpers of the server benchmarks: wall time of a call and order
// statistics of samples.
#ifndef LANYARD_BENCH_LATENCY_H_
#define LANYARD_BENCH_LATENCY_H_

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

// Mean seconds per call of `f`, called repeatedly for about `seconds`.
template <typename F>
double SecondsPerCall(F&& f, double seconds = 0.5) {
  std::size_t calls = 0;
  const auto start = std::chrono::steady_clock::now();
  double elapsed = 0;
  do {
    for (int i = 0; i < 16; ++i) f();
    calls += 16;
    elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  } while (elapsed < seconds);
  return elapsed / static_cast<double>(calls);
}

}  // namespace bench

#endif  // LANYARD_BENCH_LATENCY_H_
