#include "exposition/desc.h"

#include <cassert>

namespace zelkova::exposition {

std::string BuildFQName(std::string_view ns, std::string_view subsystem, std::string_view name) {
  std::string out;
  for (std::string_view part : {ns, subsystem, name}) {
    if (part.empty()) continue;
    if (!out.empty()) out += '_';
    out += part;
  }
  return out;
}

prometheus::MetricFamily NewFamily(const Desc& desc, prometheus::MetricType type) {
  prometheus::MetricFamily family;
  family.name = desc.fqName;
  family.help = desc.help;
  family.type = type;
  return family;
}

prometheus::ClientMetric NewConstMetric(const Desc& desc, prometheus::MetricType type, double value,
                                        const std::vector<std::string>& labelValues) {
  assert(labelValues.size() == desc.variableLabels.size());
  prometheus::ClientMetric metric;
  metric.label.reserve(labelValues.size());
  for (std::size_t i = 0; i < labelValues.size(); ++i) {
    metric.label.push_back({desc.variableLabels[i], labelValues[i]});
  }
  switch (type) {
    case prometheus::MetricType::Counter:
      metric.counter.value = value;
      break;
    case prometheus::MetricType::Gauge:
      metric.gauge.value = value;
      break;
    default:
      metric.untyped.value = value;
      break;
  }
  return metric;
}

}  // namespace zelkova::exposition
