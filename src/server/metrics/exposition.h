#pragma once

// The /metrics exposition over the process-wide default registry: the registered collectors plus
// process and run-time figures and the scrape statistics, in the text format 0.0.4.

#include <prometheus/collectable.h>

#include <memory>
#include <string>
#include <string_view>

namespace zelkova::server::metrics {

// Registers a collector in the process-wide default registry; it is collected at every scrape.
void RegisterInDefaultRegistry(const std::shared_ptr<prometheus::Collectable>& collectable);

struct ScrapeResult {
  int status = 200;
  std::string contentType;      // "text/plain; version=0.0.4; charset=utf-8"
  std::string contentEncoding;  // "gzip" or empty
  std::string body;
};

// One scrape of the default registry, gzip-compressed when acceptEncoding allows it. Counts
// itself in the scrape statistics. Never blocks on anything but the collectors' own locks.
ScrapeResult Scrape(std::string_view acceptEncoding);

}  // namespace zelkova::server::metrics
