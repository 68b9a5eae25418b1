// Webhooks count while scrapes collect: every count arrives, and each scrape sees one moment.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "exposition/exposition.h"
#include "exposition/exposition_test_util.h"
#include "server/metrics/collector.h"

namespace zelkova::server::metrics {
namespace {

using exposition::RegisterInDefaultRegistry;
using exposition::Scrape;
using exposition::ScrapeResult;
using exposition::UnregisterFromDefaultRegistry;
using testing::SampleValue;

model::AlertData WithState(std::string state) {
  model::AlertData alert;
  alert.State = std::move(state);
  return alert;
}

TEST(MetricsConcurrencyTest, CountsFromManyThreadsWhileScraping) {
  constexpr int kWriters = 6;
  constexpr int kRequests = 300;
  auto collector = NewCollector();
  RegisterInDefaultRegistry(collector);

  std::atomic<bool> done{false};
  std::atomic<int> inconsistent{0};
  std::vector<std::thread> scrapers;
  // Two compress at once, so one of them does without the kept deflate stream.
  for (int s = 0; s < 3; ++s) {
    scrapers.emplace_back([&, s] {
      const bool gzip = s != 0;
      while (!done.load()) {
        ScrapeResult r = Scrape(gzip ? "gzip" : "");
        const std::string body = gzip ? testing::Gunzip(r.body) : r.body;
        // Each request records its two records under one lock, so "a" and "b" move together.
        if (SampleValue(body, "zel_alerts{state=\"a\"}") !=
            SampleValue(body, "zel_alerts{state=\"b\"}")) {
          inconsistent.fetch_add(1);
        }
      }
    });
  }
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&] {
      for (int i = 0; i < kRequests; ++i) {
        collector->RecordAlerts({WithState("a"), WithState("b")});
        if (i % 3 == 0) {
          collector->IncrementFailure();
        } else {
          collector->IncrementSuccess();
        }
      }
    });
  }
  for (auto& t : writers) t.join();
  done = true;
  for (auto& t : scrapers) t.join();

  const std::string body = Scrape("").body;
  UnregisterFromDefaultRegistry(collector);
  EXPECT_EQ(inconsistent.load(), 0);
  EXPECT_EQ(SampleValue(body, "zel_alerts{state=\"a\"}"), kWriters * kRequests);
  EXPECT_EQ(SampleValue(body, "zel_alerts{state=\"b\"}"), kWriters * kRequests);
  EXPECT_EQ(SampleValue(body, "zel_forwards{result=\"fail\"}"), kWriters * (kRequests / 3));
  EXPECT_EQ(SampleValue(body, "zel_forwards{result=\"success\"}"),
            kWriters * (kRequests - kRequests / 3));
}

}  // namespace
}  // namespace zelkova::server::metrics
