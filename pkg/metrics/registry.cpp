/*
 * Turns registered metrics into text through stored closures. The Add overloads and AddGauge wrap
 * their source in a Writer and hand it to AddMember, which groups writers by family name under the
 * mutex. Text later runs them in order under the same mutex, so values are read at writing time,
 * not at registration.
 */
#include "pkg/metrics/registry.h"

#include <algorithm>
#include <cassert>

namespace metrics {

void Registry::AddMember(std::string_view name, std::string_view help, std::string_view type, Writer writer) {
  std::lock_guard lock(mu_);
  auto family = std::find_if(families_.begin(), families_.end(), [&](const Family& f) { return f.name == name; });
  if (family == families_.end()) {
    // Appending keeps families in the order first added. The type is stored as a view, which holds
    // because the callers here pass string literals.
    family = families_.insert(families_.end(), Family{std::string(name), std::string(help), type, {}});
  }
  assert(family->type == type);
  family->members.push_back(std::move(writer));
}

void Registry::Add(std::string_view name, std::string_view help, const Counter& counter, Labels labels) {
  // The metric is captured by reference and the labels by value, so only the metric has to outlive
  // the registry.
  AddMember(name, help, "counter", [&counter, labels = std::move(labels)](TextWriter& w, std::string_view n) {
    w.Sample(n, labels, static_cast<double>(counter.Value()));
  });
}

void Registry::Add(std::string_view name, std::string_view help, const Gauge& gauge, Labels labels) {
  AddMember(name, help, "gauge", [&gauge, labels = std::move(labels)](TextWriter& w, std::string_view n) {
    w.Sample(n, labels, static_cast<double>(gauge.Value()));
  });
}

void Registry::Add(std::string_view name, std::string_view help, const Histogram& histogram, Labels labels) {
  AddMember(name, help, "histogram", [&histogram, labels = std::move(labels)](TextWriter& w, std::string_view n) {
    w.HistogramSamples(n, labels, histogram);
  });
}

void Registry::Add(std::string_view name, std::string_view help, const StatusCounter& statuses, Labels labels) {
  AddMember(name, help, "counter", [&statuses, labels = std::move(labels)](TextWriter& w, std::string_view n) {
    Labels with_code = labels;
    with_code.emplace_back("code", "");
    for (unsigned status = StatusCounter::kFirst; status < StatusCounter::kFirst + StatusCounter::kCount; ++status) {
      // Statuses with a zero count are left out, so a member writes only the codes it has seen, in
      // ascending order.
      if (const std::uint64_t count = statuses.Value(status)) {
        with_code.back().second = std::to_string(status);
        w.Sample(n, with_code, static_cast<double>(count));
      }
    }
  });
}

void Registry::AddGauge(std::string_view name, std::string_view help, std::function<double()> read) {
  // The function runs while Text holds the mutex, so it must not call back into this registry: the
  // mutex is not recursive and would deadlock.
  AddMember(name, help, "gauge", [read = std::move(read)](TextWriter& w, std::string_view n) {
    w.Sample(n, {}, read());
  });
}

std::string Registry::Text() const {
  TextWriter w;
  std::lock_guard lock(mu_);
  for (const Family& family : families_) {
    w.Family(family.name, family.help, family.type);
    for (const Writer& member : family.members) member(w, family.name);
  }
  return w.Take();
}

}  // namespace metrics
