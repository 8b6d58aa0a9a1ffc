/*
 * Tests the metrics at three levels: the values themselves, including under concurrent updates,
 * the escaping and number format of the text writer, and the complete output of a registry. The
 * text tests compare whole strings, so a change in order, spacing or escaping shows up as a
 * failure.
 */
#include "pkg/metrics/metrics.h"
#include "pkg/metrics/registry.h"
#include "pkg/metrics/text.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace metrics {
namespace {

TEST(HistogramTest, BoundsAreInclusiveAndBucketsCumulative) {
  Histogram h{0.1, 1, 10};
  for (double v : {0.05, 0.1, 0.5, 1.0, 1.5, 10.0, 11.0, 1e9}) h.Observe(v);
  const Histogram::Snapshot s = h.Read();
  // 0.05 and 0.1 fall under the first bound, 0.5 and 1.0 under the second, 1.5 and 10.0 under the
  // third, and 11.0 and 1e9 above them all. Each bucket adds two, which gives the running totals
  // 2, 4, 6 and 8.
  EXPECT_EQ(s.cumulative, (std::vector<std::uint64_t>{2, 4, 6, 8}));
  EXPECT_DOUBLE_EQ(s.sum, 0.05 + 0.1 + 0.5 + 1.0 + 1.5 + 10.0 + 11.0 + 1e9);
}

TEST(MetricsTest, ConcurrentUpdatesAreAllCounted) {
  Counter counter;
  Gauge gauge;
  Histogram histogram{1};
  StatusCounter statuses;
  constexpr int kThreads = 4;
  constexpr int kEach = 20000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        counter.Increment();
        // The hold ends with each iteration, so every addition is paired with a subtraction and
        // the gauge must finish at 0.
        GaugeHold hold(gauge);
        histogram.Observe(i % 2 == 0 ? 0.5 : 2.0);
        statuses.Increment(i % 2 == 0 ? 200 : 404);
      }
    });
  }
  // Joining orders all the relaxed updates before the reads below; without it the totals could
  // still be moving.
  for (auto& t : threads) t.join();
  EXPECT_EQ(counter.Value(), std::uint64_t{kThreads * kEach});
  EXPECT_EQ(gauge.Value(), 0);
  const Histogram::Snapshot s = histogram.Read();
  EXPECT_EQ(s.cumulative, (std::vector<std::uint64_t>{kThreads * kEach / 2, kThreads * kEach}));
  // Each pair of iterations adds 0.5 + 2.0 = 2.5, and 40000 pairs give 100000. Both values and all
  // partial sums are exact in binary, so the order in which threads add them cannot change the
  // result.
  EXPECT_DOUBLE_EQ(s.sum, kThreads * kEach / 2 * 2.5);
  EXPECT_EQ(statuses.Value(200), std::uint64_t{kThreads * kEach / 2});
  EXPECT_EQ(statuses.Value(404), std::uint64_t{kThreads * kEach / 2});
}

TEST(StatusCounterTest, IgnoresStatusesOutsideTheHTTPRange) {
  StatusCounter statuses;
  // Takes both edges from either side: 100 and 599 are counted, while 99 and 600 must be dropped
  // and not land in a neighbouring element.
  for (unsigned status : {0u, 99u, 100u, 599u, 600u, 1000u}) statuses.Increment(status);
  EXPECT_EQ(statuses.Value(100), 1u);
  EXPECT_EQ(statuses.Value(599), 1u);
  EXPECT_EQ(statuses.Value(99), 0u);
  EXPECT_EQ(statuses.Value(600), 0u);
}

TEST(TextTest, FormatsValues) {
  const std::pair<double, const char*> cases[] = {
      {0, "0"},          {3, "3"},
      {0.25, "0.25"},    {1e21, "1e+21"},
      {-2.5, "-2.5"},    {1.0 / 0.0, "+Inf"},
      {-1.0 / 0.0, "-Inf"}, {0.0 / 0.0, "NaN"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(FormatValue(value), text) << text;
}

TEST(TextTest, EscapesHelpAndLabelValues) {
  TextWriter w;
  // The same characters are escaped differently by place: a quote stays bare in the help text but
  // gets a backslash in a label value.
  w.Family("a_total", "line one\nback\\slash \"quoted\"", "counter");
  w.Sample("a_total", {{"route", "/x\"y\\z\nw"}, {"code", "200"}}, 7);
  EXPECT_EQ(w.Take(),
            "# HELP a_total line one\\nback\\\\slash \"quoted\"\n"
            "# TYPE a_total counter\n"
            "a_total{route=\"/x\\\"y\\\\z\\nw\",code=\"200\"} 7\n");
}

TEST(RegistryTest, WritesFamiliesOnceWithAllTheirMembers) {
  Counter ok, refused;
  Gauge open;
  Histogram latency{0.0005, 2.5};
  StatusCounter statuses;
  ok.Increment(3);
  open.Set(-2);
  latency.Observe(0.0001);
  latency.Observe(4);
  // 404 is counted before 200, yet the output below lists 200 first, because statuses are written
  // in numeric order.
  statuses.Increment(404);
  statuses.Increment(200);
  statuses.Increment(200);

  Registry registry;
  registry.Add("logins_total", "Logins.", ok, {{"result", "ok"}});
  registry.Add("open", "Open.", open);
  // A later member joins the existing family: its help text is dropped, and its sample appears
  // next to the first one although another family was added in between.
  registry.Add("logins_total", "ignored", refused, {{"result", "refused"}});
  registry.Add("latency_seconds", "Latency.", latency, {{"route", "/t"}});
  registry.Add("requests_total", "Requests.", statuses, {{"route", "/t"}});
  registry.AddGauge("start_seconds", "Start.", [] { return 1.5; });

  EXPECT_EQ(registry.Text(),
            "# HELP logins_total Logins.\n"
            "# TYPE logins_total counter\n"
            "logins_total{result=\"ok\"} 3\n"
            "logins_total{result=\"refused\"} 0\n"
            "# HELP open Open.\n"
            "# TYPE open gauge\n"
            "open -2\n"
            "# HELP latency_seconds Latency.\n"
            "# TYPE latency_seconds histogram\n"
            "latency_seconds_bucket{route=\"/t\",le=\"0.0005\"} 1\n"
            "latency_seconds_bucket{route=\"/t\",le=\"2.5\"} 1\n"
            "latency_seconds_bucket{route=\"/t\",le=\"+Inf\"} 2\n"
            "latency_seconds_sum{route=\"/t\"} 4.0001\n"
            "latency_seconds_count{route=\"/t\"} 2\n"
            "# HELP requests_total Requests.\n"
            "# TYPE requests_total counter\n"
            "requests_total{route=\"/t\",code=\"200\"} 2\n"
            "requests_total{route=\"/t\",code=\"404\"} 1\n"
            "# HELP start_seconds Start.\n"
            "# TYPE start_seconds gauge\n"
            "start_seconds 1.5\n");
}

}  // namespace
}  // namespace metrics
