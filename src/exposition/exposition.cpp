#include "exposition/exposition.h"

#include <algorithm>
#include <exception>
#include <utility>

#include "exposition/encoding.h"
#include "exposition/process.h"
#include "exposition/text_format.h"

namespace zelkova::exposition {
namespace {

struct DefaultExposition {
  Gatherer gatherer;
  ScrapeHandler handler{gatherer};

  DefaultExposition() {
    gatherer.Register(std::make_shared<ProcessCollector>());
    gatherer.Register(std::make_shared<RuntimeCollector>());
  }
};

DefaultExposition& defaultExposition() {
  // Never destroyed: a scrape may still be answered while the process exits.
  static DefaultExposition* exposition = new DefaultExposition();
  return *exposition;
}

}  // namespace

void Gatherer::Register(std::shared_ptr<prometheus::Collectable> collectable) {
  std::lock_guard lock(mutex);
  if (std::find(collectables.begin(), collectables.end(), collectable) == collectables.end()) {
    collectables.push_back(std::move(collectable));
  }
}

void Gatherer::Unregister(const std::shared_ptr<prometheus::Collectable>& collectable) {
  std::lock_guard lock(mutex);
  std::erase(collectables, collectable);
}

std::vector<prometheus::MetricFamily> Gatherer::Gather() const {
  std::vector<std::shared_ptr<prometheus::Collectable>> snapshot;
  {
    std::lock_guard lock(mutex);
    snapshot = collectables;
  }
  std::vector<prometheus::MetricFamily> families;
  for (const auto& c : snapshot) {
    std::vector<prometheus::MetricFamily> some = c->Collect();
    families.insert(families.end(), std::make_move_iterator(some.begin()),
                    std::make_move_iterator(some.end()));
  }
  return families;
}

ScrapeHandler::ScrapeHandler(Gatherer& gatherer)
    : gatherer(gatherer), statistics(std::make_shared<prometheus::Registry>()) {
  auto& total = prometheus::BuildCounter()
                    .Name("promhttp_metric_handler_requests_total")
                    .Help("Total number of scrapes by HTTP status code.")
                    .Register(*statistics);
  served200 = &total.Add({{"code", "200"}});
  served500 = &total.Add({{"code", "500"}});
  served503 = &total.Add({{"code", "503"}});
  inFlight = &prometheus::BuildGauge()
                  .Name("promhttp_metric_handler_requests_in_flight")
                  .Help("Current number of scrapes being served.")
                  .Register(*statistics)
                  .Add({});
  gatherer.Register(statistics);
}

ScrapeResult ScrapeHandler::Scrape(std::string_view acceptEncoding) {
  // The scrape shows itself as in flight; its own count appears from the next scrape on.
  inFlight->Increment();
  ScrapeResult result;
  try {
    result.body = SerializeText(gatherer.Gather());
    result.contentType = std::string(kTextContentType);
    if (GzipAccepted(acceptEncoding)) {
      if (std::optional<std::string> compressed = Gzip(result.body)) {
        result.body = std::move(*compressed);
        result.contentEncoding = "gzip";
      }
    }
  } catch (const std::exception& e) {
    result.status = 500;
    result.contentType = "text/plain; charset=utf-8";
    result.contentEncoding.clear();
    result.body = std::string("An error has occurred while serving metrics:\n\n") + e.what();
  }
  inFlight->Decrement();
  (result.status == 200 ? served200 : served500)->Increment();
  return result;
}

void RegisterInDefaultRegistry(const std::shared_ptr<prometheus::Collectable>& collectable) {
  defaultExposition().gatherer.Register(collectable);
}

void UnregisterFromDefaultRegistry(const std::shared_ptr<prometheus::Collectable>& collectable) {
  defaultExposition().gatherer.Unregister(collectable);
}

ScrapeResult Scrape(std::string_view acceptEncoding) {
  return defaultExposition().handler.Scrape(acceptEncoding);
}

}  // namespace zelkova::exposition
