// A set of metric families to be written in the text format. Families and
// their members are added at start-up; the metrics themselves belong to the
// components that update them and must outlive the registry. Writing reads
// the current values; adding and writing may happen on any thread.
#ifndef LANYARD_PKG_METRICS_REGISTRY_H_
#define LANYARD_PKG_METRICS_REGISTRY_H_

#include "pkg/metrics/metrics.h"
#include "pkg/metrics/text.h"

#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace metrics {

class Registry {
 public:
  // Each adds one member, with its own labels, to the family `name`, which
  // is created by the first member with its help text and its type. All
  // members of a family must be of one kind.
  void Add(std::string_view name, std::string_view help, const Counter& counter, Labels labels = {});
  void Add(std::string_view name, std::string_view help, const Gauge& gauge, Labels labels = {});
  void Add(std::string_view name, std::string_view help, const Histogram& histogram, Labels labels = {});
  // A counter family member that writes one sample per HTTP status that was
  // counted, with the extra label code="<status>".
  void Add(std::string_view name, std::string_view help, const StatusCounter& statuses, Labels labels = {});
  // A gauge whose value `read` gives at the time of writing.
  void AddGauge(std::string_view name, std::string_view help, std::function<double()> read);

  // Every family, in the order first added.
  std::string Text() const;

 private:
  using Writer = std::function<void(TextWriter&, std::string_view name)>;
  struct Family {
    std::string name;
    std::string help;
    std::string_view type;
    std::vector<Writer> members;
  };
  void AddMember(std::string_view name, std::string_view help, std::string_view type, Writer writer);

  mutable std::mutex mu_;
  std::vector<Family> families_;
};

}  // namespace metrics

#endif  // LANYARD_PKG_METRICS_REGISTRY_H_
