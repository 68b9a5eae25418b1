#include "exposition/text_format.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <limits>

namespace zelkova::exposition {
namespace {

using prometheus::ClientMetric;
using prometheus::MetricFamily;
using prometheus::MetricType;

std::string_view typeName(MetricType type) {
  switch (type) {
    case MetricType::Counter:
      return "counter";
    case MetricType::Gauge:
      return "gauge";
    case MetricType::Summary:
      return "summary";
    case MetricType::Histogram:
      return "histogram";
    default:
      return "untyped";
  }
}

bool labelValuesLess(const ClientMetric& a, const ClientMetric& b) {
  const std::size_t n = std::min(a.label.size(), b.label.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (a.label[i].value != b.label[i].value) return a.label[i].value < b.label[i].value;
  }
  if (a.label.size() != b.label.size()) return a.label.size() < b.label.size();
  for (std::size_t i = 0; i < n; ++i) {
    if (a.label[i].name != b.label[i].name) return a.label[i].name < b.label[i].name;
  }
  return a.timestamp_ms < b.timestamp_ms;
}

// name{l1="v1",...,extraName="extraValue"} value[ timestamp]
void appendSample(std::string& out, std::string_view name, std::string_view suffix,
                  const ClientMetric& metric, double value, std::string_view extraName = {},
                  double extraValue = 0) {
  out.append(name);
  out.append(suffix);
  if (!metric.label.empty() || !extraName.empty()) {
    out += '{';
    bool first = true;
    for (const auto& label : metric.label) {
      if (!first) out += ',';
      first = false;
      out.append(label.name);
      out.append("=\"");
      AppendEscapedLabelValue(out, label.value);
      out += '"';
    }
    if (!extraName.empty()) {
      if (!first) out += ',';
      out.append(extraName);
      out.append("=\"");
      AppendValue(out, extraValue);
      out += '"';
    }
    out += '}';
  }
  out += ' ';
  AppendValue(out, value);
  if (metric.timestamp_ms != 0) {
    char buf[24];
    auto res = std::to_chars(buf, buf + sizeof buf, metric.timestamp_ms);
    out += ' ';
    out.append(buf, res.ptr);
  }
  out += '\n';
}

void appendFamily(std::string& out, const MetricFamily& family) {
  out.append("# HELP ");
  out.append(family.name);
  out += ' ';
  AppendEscapedHelp(out, family.help);
  out.append("\n# TYPE ");
  out.append(family.name);
  out += ' ';
  out.append(typeName(family.type));
  out += '\n';

  for (const ClientMetric& m : family.metric) {
    switch (family.type) {
      case MetricType::Counter:
        appendSample(out, family.name, "", m, m.counter.value);
        break;
      case MetricType::Gauge:
        appendSample(out, family.name, "", m, m.gauge.value);
        break;
      case MetricType::Summary:
        for (const auto& q : m.summary.quantile) {
          appendSample(out, family.name, "", m, q.value, "quantile", q.quantile);
        }
        appendSample(out, family.name, "_sum", m, m.summary.sample_sum);
        appendSample(out, family.name, "_count", m, static_cast<double>(m.summary.sample_count));
        break;
      case MetricType::Histogram: {
        bool sawInf = false;
        for (const auto& b : m.histogram.bucket) {
          sawInf = sawInf || std::isinf(b.upper_bound);
          appendSample(out, family.name, "_bucket", m, static_cast<double>(b.cumulative_count),
                       "le", b.upper_bound);
        }
        if (!sawInf) {
          appendSample(out, family.name, "_bucket", m,
                       static_cast<double>(m.histogram.sample_count), "le",
                       std::numeric_limits<double>::infinity());
        }
        appendSample(out, family.name, "_sum", m, m.histogram.sample_sum);
        appendSample(out, family.name, "_count", m, static_cast<double>(m.histogram.sample_count));
        break;
      }
      default:
        appendSample(out, family.name, "", m, m.untyped.value);
        break;
    }
  }
}

}  // namespace

void AppendEscapedHelp(std::string& out, std::string_view help) {
  for (char c : help) {
    switch (c) {
      case '\\':
        out.append("\\\\");
        break;
      case '\n':
        out.append("\\n");
        break;
      default:
        out += c;
    }
  }
}

void AppendEscapedLabelValue(std::string& out, std::string_view value) {
  for (char c : value) {
    switch (c) {
      case '\\':
        out.append("\\\\");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '"':
        out.append("\\\"");
        break;
      default:
        out += c;
    }
  }
}

void AppendValue(std::string& out, double value) {
  if (std::isnan(value)) {
    out.append("NaN");
  } else if (std::isinf(value)) {
    out.append(value > 0 ? "+Inf" : "-Inf");
  } else {
    char buf[32];
    auto res = std::to_chars(buf, buf + sizeof buf, value);
    out.append(buf, res.ptr);
  }
}

std::string SerializeText(std::vector<MetricFamily> families) {
  std::stable_sort(families.begin(), families.end(),
                   [](const MetricFamily& a, const MetricFamily& b) { return a.name < b.name; });

  // Two collectors may report under one name; the format allows each family only once.
  std::vector<MetricFamily> merged;
  merged.reserve(families.size());
  for (MetricFamily& f : families) {
    if (!merged.empty() && merged.back().name == f.name) {
      auto& into = merged.back().metric;
      into.insert(into.end(), std::make_move_iterator(f.metric.begin()),
                  std::make_move_iterator(f.metric.end()));
    } else {
      merged.push_back(std::move(f));
    }
  }

  std::string out;
  for (MetricFamily& f : merged) {
    if (f.metric.empty()) continue;
    for (ClientMetric& m : f.metric) {
      std::sort(m.label.begin(), m.label.end(),
                [](const auto& a, const auto& b) { return a.name < b.name; });
    }
    std::stable_sort(f.metric.begin(), f.metric.end(), labelValuesLess);
    appendFamily(out, f);
  }
  return out;
}

}  // namespace zelkova::exposition
