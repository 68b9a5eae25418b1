#include "server/metrics/collector.h"

#include <atomic>
#include <utility>

#include "exposition/desc.h"

namespace zelkova::server::metrics {

using exposition::Desc;
using exposition::NewConstMetric;
using exposition::NewFamily;

Collector::Shard& Collector::shard() {
  static std::atomic<std::size_t> nextShard{0};
  thread_local const std::size_t mine = nextShard.fetch_add(1, std::memory_order_relaxed);
  return shards[mine % kShards];
}

void Collector::IncrementSuccess() {
  Shard& s = shard();
  std::lock_guard lock(s.mutex);
  ++s.successForwardCount;
}

void Collector::IncrementFailure() {
  Shard& s = shard();
  std::lock_guard lock(s.mutex);
  ++s.failForwardCount;
}

void Collector::RecordAlerts(const std::vector<model::AlertData>& alerts) {
  Shard& s = shard();
  std::lock_guard lock(s.mutex);
  for (const model::AlertData& alert : alerts) {
    auto it = s.alertCountByState.find(alert.State);
    if (it == s.alertCountByState.end()) {
      s.alertCountByState.emplace(alert.State, 1);
    } else {
      ++it->second;
    }
  }
}

std::vector<Desc> Collector::Describe() const {
  return {metricForwardCount, metricAlertCount, upMetric};
}

std::vector<prometheus::MetricFamily> Collector::Collect() const {
  std::int64_t success = 0;
  std::int64_t fail = 0;
  // Every state seen in any shard, in the order of their names.
  std::map<std::string, std::int64_t, std::less<>> seen;
  for (const Shard& s : shards) {
    std::lock_guard lock(s.mutex);
    success += s.successForwardCount;
    fail += s.failForwardCount;
    for (const auto& [state, count] : s.alertCountByState) seen[state] += count;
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
