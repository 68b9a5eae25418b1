#pragma once

// A metric family's identity, and the helpers that build families and samples from it.

#include <prometheus/client_metric.h>
#include <prometheus/metric_family.h>
#include <prometheus/metric_type.h>

#include <string>
#include <string_view>
#include <vector>

namespace zelkova::exposition {

// A metric family's identity: full name, help text and the names of its labels.
struct Desc {
  std::string fqName;
  std::string help;
  std::vector<std::string> variableLabels;

  bool operator==(const Desc&) const = default;
};

// namespace_subsystem_name, leaving out the empty parts.
std::string BuildFQName(std::string_view ns, std::string_view subsystem, std::string_view name);

// An empty family of the descriptor's name, help text and the type.
prometheus::MetricFamily NewFamily(const Desc& desc, prometheus::MetricType type);

// One sample of a counter or gauge family; labelValues pair up with desc.variableLabels.
prometheus::ClientMetric NewConstMetric(const Desc& desc, prometheus::MetricType type, double value,
                                        const std::vector<std::string>& labelValues = {});

}  // namespace zelkova::exposition
