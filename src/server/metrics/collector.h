#pragma once

// The forwarder's counters: successful and failed forwards per webhook, alert records per state.
// Collected at every scrape as zel_up, zel_forwards and zel_alerts.

#include <prometheus/collectable.h>
#include <prometheus/metric_family.h>

#include <memory>
#include <vector>

#include "model/alert.h"

namespace zelkova::server::metrics {

class Collector : public prometheus::Collectable {
 public:
  void IncrementSuccess();
  void IncrementFailure();
  // Adds one per record under its State, all under one lock.
  void RecordAlerts(const std::vector<model::AlertData>& alerts);

  std::vector<prometheus::MetricFamily> Collect() const override;

 private:
  // (filled in by the collector's implementation)
};

std::shared_ptr<Collector> NewCollector();

}  // namespace zelkova::server::metrics
