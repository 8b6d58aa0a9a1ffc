/*
 * Builds the exposition text by appending to one string that Take hands over. Family writes the
 * introducing lines and Sample one line per value; HistogramSamples expands a histogram into
 * several Sample calls. Callers must write a family before its samples, since nothing here checks
 * the order.
 */
#include "pkg/metrics/text.h"

#include <charconv>
#include <cmath>

namespace metrics {
namespace {

// HELP text escapes backslash and line feed; label values also the quote.
void AppendEscaped(std::string& out, std::string_view text, bool quote) {
  for (const char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '"' && quote) {
      out += "\\\"";
    } else {
      out += c;
    }
  }
}

std::string Format(double value, std::chars_format format) {
  // These are spelled out because to_chars would write "nan" and "inf", which differ from the
  // spelling used in this format.
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  char buf[64];
  // Without a precision, to_chars gives the shortest digits that read back as the same number.
  const auto end = std::to_chars(buf, buf + sizeof buf, value, format).ptr;
  return std::string(buf, end);
}

}  // namespace

std::string FormatValue(double value) { return Format(value, std::chars_format::general); }

void TextWriter::Family(std::string_view name, std::string_view help, std::string_view type) {
  out_.append("# HELP ").append(name).append(" ");
  AppendEscaped(out_, help, /*quote=*/false);
  out_.append("\n# TYPE ").append(name).append(" ").append(type).append("\n");
}

void TextWriter::AppendLabels(const Labels& labels) {
  // A sample without labels gets no braces at all, as in "open -2".
  if (labels.empty()) return;
  out_ += '{';
  for (std::size_t i = 0; i < labels.size(); ++i) {
    if (i > 0) out_ += ',';
    out_.append(labels[i].first).append("=\"");
    AppendEscaped(out_, labels[i].second, /*quote=*/true);
    out_ += '"';
  }
  out_ += '}';
}

void TextWriter::Sample(std::string_view name, const Labels& labels, double value) {
  out_.append(name);
  AppendLabels(labels);
  out_.append(" ").append(FormatValue(value)).append("\n");
}

void TextWriter::HistogramSamples(std::string_view name, const Labels& labels, const Histogram& histogram) {
  // All samples come from this one snapshot, so the +Inf bucket and _count agree even while other
  // threads keep observing.
  const Histogram::Snapshot snapshot = histogram.Read();
  const std::span<const double> bounds = histogram.upper_bounds();
  const std::string bucket = std::string(name) + "_bucket";
  Labels with_le = labels;
  with_le.emplace_back("le", "");
  // The snapshot has one entry more than there are bounds; that last one becomes le="+Inf".
  for (std::size_t i = 0; i < snapshot.cumulative.size(); ++i) {
    // Bounds in plain decimal ("0.0005", not "5e-04"), as they are usually read.
    with_le.back().second = i < bounds.size() ? Format(bounds[i], std::chars_format::fixed) : "+Inf";
    Sample(bucket, with_le, static_cast<double>(snapshot.cumulative[i]));
  }
  Sample(std::string(name) + "_sum", labels, snapshot.sum);
  Sample(std::string(name) + "_count", labels, static_cast<double>(snapshot.cumulative.back()));
}

}  // namespace metrics
