// Counters, gauges and histograms that any thread updates without a lock:
// each update is one or two relaxed atomic additions, cheap enough for every
// request. Reading them (for the text format, see registry.h) is not atomic
// across fields: a histogram read while it is updated may miss the newest
// observation in its sum, never in its counts.
#ifndef LANYARD_PKG_METRICS_METRICS_H_
#define LANYARD_PKG_METRICS_METRICS_H_

#include <array>
#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <vector>

namespace metrics {

// A count that only goes up.
class Counter {
 public:
  void Increment(std::uint64_t n = 1) { value_.fetch_add(n, std::memory_order_relaxed); }
  std::uint64_t Value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> value_{0};
};

// A level that goes up and down.
class Gauge {
 public:
  void Add(std::int64_t n) { value_.fetch_add(n, std::memory_order_relaxed); }
  void Set(std::int64_t n) { value_.store(n, std::memory_order_relaxed); }
  std::int64_t Value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::int64_t> value_{0};
};

// Adds one to a gauge for as long as it lives.
class GaugeHold {
 public:
  explicit GaugeHold(Gauge& gauge) : gauge_(gauge) { gauge_.Add(1); }
  ~GaugeHold() { gauge_.Add(-1); }
  GaugeHold(const GaugeHold&) = delete;
  GaugeHold& operator=(const GaugeHold&) = delete;

 private:
  Gauge& gauge_;
};

// Observations (in seconds, or any unit) counted into buckets with fixed
// upper bounds, plus one bucket above the last bound, and their sum.
class Histogram {
 public:
  // `upper_bounds` must be ascending.
  explicit Histogram(std::initializer_list<double> upper_bounds);

  void Observe(double value);

  struct Snapshot {
    std::vector<std::uint64_t> cumulative;  // per bound: observations <= bound; last: all
    double sum = 0;
  };
  Snapshot Read() const;
  std::span<const double> upper_bounds() const { return bounds_; }

 private:
  std::vector<double> bounds_;
  std::unique_ptr<std::atomic<std::uint64_t>[]> counts_;  // bounds_.size() + 1
  std::atomic<double> sum_{0};
};

// Bounds for request latencies, 0.5 ms to 30 s.
Histogram LatencyHistogram();

// How many answers went out with each HTTP status (100 to 599).
class StatusCounter {
 public:
  void Increment(unsigned status) {
    if (status >= kFirst && status < kFirst + kCount) counts_[status - kFirst].Increment();
  }
  std::uint64_t Value(unsigned status) const {
    return status >= kFirst && status < kFirst + kCount ? counts_[status - kFirst].Value() : 0;
  }

  static constexpr unsigned kFirst = 100;
  static constexpr unsigned kCount = 500;

 private:
  std::array<Counter, kCount> counts_;
};

}  // namespace metrics

#endif  // LANYARD_PKG_METRICS_METRICS_H_
