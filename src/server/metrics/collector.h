#pragma once

// The forwarder's counters: successful and failed forwards per webhook, alert records per state.
// Collected at every scrape as zel_up, zel_forwards and zel_alerts.

#include <prometheus/collectable.h>
#include <prometheus/metric_family.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "model/alert.h"
#include "server/metrics/metrics.h"

namespace zelkova::server::metrics {

class Collector : public prometheus::Collectable {
 public:
  void IncrementSuccess();
  void IncrementFailure();
  // Adds one per record under its State.
  void RecordAlerts(const std::vector<model::AlertData>& alerts);

  // The three descriptors: zel_forwards, zel_alerts, zel_up.
  std::vector<exposition::Desc> Describe() const;
  // zel_up, zel_forwards (success, fail), then one zel_alerts sample per state seen.
  std::vector<prometheus::MetricFamily> Collect() const override;

 private:
  // Every webhook of every loop counts here, so the usual counts take no lock: the forwards, and
  // the states Grafana sends (kKnownStates in the .cpp), each an atomic of its own. Any other
  // state a webhook names is counted in the map, under the lock.
  static constexpr std::size_t kKnownStateCount = 5;
  std::atomic<std::int64_t> successForwardCount{0};
  std::atomic<std::int64_t> failForwardCount{0};
  std::array<std::atomic<std::int64_t>, kKnownStateCount> knownStateCounts{};
  mutable std::mutex mutex;  // guards otherStateCounts
  std::map<std::string, std::int64_t, std::less<>> otherStateCounts;
};

std::shared_ptr<Collector> NewCollector();

// zel_store_errors, from the count that `errors` reads at every scrape; registered only where a
// store keeps the memory of sent events, so that a set-up without one exposes nothing new.
class StoreCollector : public prometheus::Collectable {
 public:
  explicit StoreCollector(std::function<std::uint64_t()> errors) : errors(std::move(errors)) {}
  std::vector<prometheus::MetricFamily> Collect() const override;

 private:
  std::function<std::uint64_t()> errors;
};

}  // namespace zelkova::server::metrics
