// The Prometheus text exposition format (version 0.0.4): families of samples,
// each family introduced by its HELP and TYPE lines.
#ifndef LANYARD_PKG_METRICS_TEXT_H_
#define LANYARD_PKG_METRICS_TEXT_H_

#include "pkg/metrics/metrics.h"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace metrics {

// The Content-Type of the text format.
inline constexpr char kTextContentType[] = "text/plain; version=0.0.4; charset=utf-8";

// Label names and values of one sample, in the order written. Values may hold
// any bytes; they are escaped.
using Labels = std::vector<std::pair<std::string, std::string>>;

class TextWriter {
 public:
  // Begins a family; `type` is "counter", "gauge" or "histogram". Names must
  // match [a-zA-Z_:][a-zA-Z0-9_:]*, which is the caller's to keep.
  void Family(std::string_view name, std::string_view help, std::string_view type);

  void Sample(std::string_view name, const Labels& labels, double value);
  // The _bucket, _sum and _count samples of a histogram named `name`.
  void HistogramSamples(std::string_view name, const Labels& labels, const Histogram& histogram);

  std::string Take() { return std::move(out_); }

 private:
  void AppendLabels(const Labels& labels);

  std::string out_;
};

// `value` as the format writes it: "+Inf", "-Inf", "NaN", or the shortest
// decimal text that reads back as the same number.
std::string FormatValue(double value);

}  // namespace metrics

#endif  // LANYARD_PKG_METRICS_TEXT_H_
