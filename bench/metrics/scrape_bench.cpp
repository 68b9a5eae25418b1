// A scrape of the default registry with the forwarder's collector holding 100 states, and the
// parts it is made of.

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <string>
#include <vector>

#include "exposition/encoding.h"
#include "exposition/exposition.h"
#include "exposition/process.h"
#include "exposition/text_format.h"
#include "server/metrics/collector.h"

namespace zelkova::server::metrics {
namespace {

using exposition::Gzip;
using exposition::ProcessCollector;
using exposition::RegisterInDefaultRegistry;
using exposition::RuntimeCollector;
using exposition::Scrape;
using exposition::ScrapeResult;
using exposition::SerializeText;

std::vector<model::AlertData> States(int n) {
  std::vector<model::AlertData> alerts(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i)
    alerts[static_cast<std::size_t>(i)].State = "state_" + std::to_string(i);
  return alerts;
}

std::shared_ptr<Collector> CollectorWith100States() {
  static std::shared_ptr<Collector> collector = [] {
    auto c = NewCollector();
    c->RecordAlerts(States(100));
    c->IncrementSuccess();
    RegisterInDefaultRegistry(c);
    return c;
  }();
  return collector;
}

void BM_Scrape(benchmark::State& state) {
  CollectorWith100States();
  const std::string acceptEncoding = state.range(0) ? "gzip" : "";
  std::size_t bytes = 0;
  for (auto _ : state) {
    ScrapeResult r = Scrape(acceptEncoding);
    bytes = r.body.size();
    benchmark::DoNotOptimize(r);
  }
  state.counters["body_bytes"] = static_cast<double>(bytes);
  state.SetLabel(state.range(0) ? "gzip" : "plain");
}
BENCHMARK(BM_Scrape)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_CollectorCollect(benchmark::State& state) {
  auto c = CollectorWith100States();
  for (auto _ : state) benchmark::DoNotOptimize(c->Collect());
}
BENCHMARK(BM_CollectorCollect);

void BM_SerializeCollector(benchmark::State& state) {
  const auto families = CollectorWith100States()->Collect();
  for (auto _ : state) benchmark::DoNotOptimize(SerializeText(families));
}
BENCHMARK(BM_SerializeCollector);

void BM_ProcessCollector(benchmark::State& state) {
  ProcessCollector c;
  for (auto _ : state) benchmark::DoNotOptimize(c.Collect());
}
BENCHMARK(BM_ProcessCollector);

// mallinfo2 walks the allocator's arenas under their locks; this shows whether that is cheap.
void BM_RuntimeCollector(benchmark::State& state) {
  RuntimeCollector c;
  for (auto _ : state) benchmark::DoNotOptimize(c.Collect());
}
BENCHMARK(BM_RuntimeCollector);

void BM_Mallinfo2(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(::mallinfo2());
}
BENCHMARK(BM_Mallinfo2);

void BM_Gzip(benchmark::State& state) {
  const std::string text = Scrape("").body;
  for (auto _ : state) benchmark::DoNotOptimize(Gzip(text));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_Gzip);

// The webhook side of the collector: one request with three records.
void BM_RecordAlerts(benchmark::State& state) {
  auto c = CollectorWith100States();
  const std::vector<model::AlertData> all = States(100);
  const std::vector<model::AlertData> alerts(all.begin(), all.begin() + 3);
  for (auto _ : state) c->RecordAlerts(alerts);
}
BENCHMARK(BM_RecordAlerts);

}  // namespace
}  // namespace zelkova::server::metrics

BENCHMARK_MAIN();
