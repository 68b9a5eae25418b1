#pragma once

// The /metrics exposition over the process-wide default registry: the registered collectors plus
// process and run-time figures and the scrape statistics, in the text format 0.0.4.

#include <prometheus/collectable.h>
#include <prometheus/counter.h>
#include <prometheus/gauge.h>
#include <prometheus/metric_family.h>
#include <prometheus/registry.h>

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace zelkova::exposition {

// Registers a collector in the process-wide default registry; it is collected at every scrape.
// Registering the same collector again changes nothing.
void RegisterInDefaultRegistry(const std::shared_ptr<prometheus::Collectable>& collectable);
// Takes a collector out of the default registry again (for tests that build several servers).
void UnregisterFromDefaultRegistry(const std::shared_ptr<prometheus::Collectable>& collectable);

struct ScrapeResult {
  int status = 200;
  std::string contentType;      // "text/plain; version=0.0.4; charset=utf-8"
  std::string contentEncoding;  // "gzip" or empty
  std::string body;
};

// One scrape of the default registry, gzip-compressed when acceptEncoding allows it. Counts
// itself in the scrape statistics. Never blocks on anything but the collectors' own locks.
ScrapeResult Scrape(std::string_view acceptEncoding);

// A set of collectors gathered together. The default registry is one of these, holding the
// process and run-time collectors and the scrape statistics.
class Gatherer {
 public:
  void Register(std::shared_ptr<prometheus::Collectable> collectable);
  void Unregister(const std::shared_ptr<prometheus::Collectable>& collectable);
  // Every collector's families; the list is copied under the lock and collected outside it.
  std::vector<prometheus::MetricFamily> Gather() const;

 private:
  mutable std::mutex mutex;  // guards collectables
  std::vector<std::shared_ptr<prometheus::Collectable>> collectables;
};

// Serves scrapes of one gatherer and keeps the scrape statistics, registered in that gatherer:
// promhttp_metric_handler_requests_total{code="200"|"500"|"503"} and
// promhttp_metric_handler_requests_in_flight.
class ScrapeHandler {
 public:
  explicit ScrapeHandler(Gatherer& gatherer);
  ScrapeHandler(const ScrapeHandler&) = delete;
  ScrapeHandler& operator=(const ScrapeHandler&) = delete;

  ScrapeResult Scrape(std::string_view acceptEncoding);

 private:
  Gatherer& gatherer;
  std::shared_ptr<prometheus::Registry> statistics;
  prometheus::Counter* served200;
  prometheus::Counter* served500;
  prometheus::Counter* served503;  // kept for scrapers' dashboards; nothing here refuses a scrape
  prometheus::Gauge* inFlight;
};

}  // namespace zelkova::exposition
