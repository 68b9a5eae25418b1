#include "server/metrics/collector.h"

#include <algorithm>
#include <string_view>
#include <utility>

#include "exposition/desc.h"

namespace zelkova::server::metrics {

using exposition::Desc;
using exposition::NewConstMetric;
using exposition::NewFamily;

namespace {

// The states of Grafana's legacy webhook and the two that the unified one's statuses become, in
// the order of their names, which is the order of the samples.
constexpr std::array<std::string_view, 5> kKnownStates = {"alerting", "no_data", "ok", "paused",
                                                          "pending"};

}  // namespace

void Collector::IncrementSuccess() { successForwardCount.fetch_add(1, std::memory_order_relaxed); }

void Collector::IncrementFailure() { failForwardCount.fetch_add(1, std::memory_order_relaxed); }

void Collector::RecordAlerts(const std::vector<model::AlertData>& alerts) {
  static_assert(kKnownStates.size() == kKnownStateCount);
  for (const model::AlertData& alert : alerts) {
    const auto known = std::find(kKnownStates.begin(), kKnownStates.end(), alert.State);
    if (known != kKnownStates.end()) {
      knownStateCounts[static_cast<std::size_t>(known - kKnownStates.begin())].fetch_add(
          1, std::memory_order_relaxed);
      continue;
    }
    std::lock_guard lock(mutex);
    auto it = otherStateCounts.find(alert.State);
    if (it == otherStateCounts.end()) {
      otherStateCounts.emplace(alert.State, 1);
    } else {
      ++it->second;
    }
  }
}

std::vector<Desc> Collector::Describe() const {
  return {metricForwardCount, metricAlertCount, upMetric};
}

std::vector<prometheus::MetricFamily> Collector::Collect() const {
  const std::int64_t success = successForwardCount.load(std::memory_order_relaxed);
  const std::int64_t fail = failForwardCount.load(std::memory_order_relaxed);
  // Every state seen, known or not, in the order of their names.
  std::map<std::string, std::int64_t, std::less<>> seen;
  for (std::size_t i = 0; i < kKnownStates.size(); ++i) {
    const std::int64_t count = knownStateCounts[i].load(std::memory_order_relaxed);
    if (count > 0) seen.emplace(kKnownStates[i], count);
  }
  {
    std::lock_guard lock(mutex);
    seen.insert(otherStateCounts.begin(), otherStateCounts.end());
  }
  std::vector<std::pair<std::string, std::int64_t>> states(seen.begin(), seen.end());

  using prometheus::MetricType;
  std::vector<prometheus::MetricFamily> families;
  families.reserve(3);

  auto& up = families.emplace_back(NewFamily(upMetric, MetricType::Gauge));
  up.metric.push_back(NewConstMetric(upMetric, MetricType::Gauge, 1));

  auto& forwards = families.emplace_back(NewFamily(metricForwardCount, MetricType::Counter));
  forwards.metric.push_back(NewConstMetric(metricForwardCount, MetricType::Counter,
                                           static_cast<double>(success), {"success"}));
  forwards.metric.push_back(
      NewConstMetric(metricForwardCount, MetricType::Counter, static_cast<double>(fail), {"fail"}));

  // Without any record yet this family has no samples and the exposition leaves it out.
  auto& byState = families.emplace_back(NewFamily(metricAlertCount, MetricType::Counter));
  byState.metric.reserve(states.size());
  for (auto& [state, count] : states) {
    byState.metric.push_back(NewConstMetric(metricAlertCount, MetricType::Counter,
                                            static_cast<double>(count), {std::move(state)}));
  }
  return families;
}

std::shared_ptr<Collector> NewCollector() { return std::make_shared<Collector>(); }

std::vector<prometheus::MetricFamily> StoreCollector::Collect() const {
  using prometheus::MetricType;
  std::vector<prometheus::MetricFamily> families;
  auto& failed = families.emplace_back(NewFamily(metricStoreErrors, MetricType::Counter));
  failed.metric.push_back(
      NewConstMetric(metricStoreErrors, MetricType::Counter, static_cast<double>(errors())));
  return families;
}

}  // namespace zelkova::server::metrics
