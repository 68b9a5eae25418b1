#pragma once

// The forwarder's counters: successful and failed forwards per webhook, alert records per state.
// Collected at every scrape as zel_up, zel_forwards and zel_alerts.

#include <prometheus/collectable.h>
#include <prometheus/metric_family.h>

#include <array>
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
  // Adds one per record under its State, all at once.
  void RecordAlerts(const std::vector<model::AlertData>& alerts);

  // The three descriptors: zel_forwards, zel_alerts, zel_up.
  std::vector<exposition::Desc> Describe() const;
  // zel_up, zel_forwards (success, fail), then one zel_alerts sample per state seen.
  std::vector<prometheus::MetricFamily> Collect() const override;

 private:
  // Every webhook of every loop counts here, so the counts are kept in shards, one per thread
  // that counts (threads beyond kShards share): a webhook counts under its own thread's lock,
  // which no other thread takes but a scrape, so that it never waits, and its records still count
  // together (a scrape sees all of them or none). A scrape adds the shards up.
  static constexpr std::size_t kShards = 16;
  struct alignas(64) Shard {
    mutable std::mutex mutex;  // guards the three counts below
    std::int64_t successForwardCount = 0;
    std::int64_t failForwardCount = 0;
    std::map<std::string, std::int64_t, std::less<>> alertCountByState;
  };
  // This thread's shard.
  Shard& shard();
  std::array<Shard, kShards> shards;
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
