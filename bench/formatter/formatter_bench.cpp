// Rendering cost of one alert message: the small CPU load alert, and a record with 50 tags and
// 20 matches. Run: build/bench/formatter/formatter_bench

#include <benchmark/benchmark.h>

#include "formatter/example_alert.h"
#include "formatter/formatter.h"
#include "formatter/templates.h"
#include "formatter/util.h"

namespace {

using namespace zelkova;

void BM_GenerateMessageCpuLoad(benchmark::State& state) {
  const model::AlertData alert = testing::CpuLoadAlert();
  for (auto _ : state) {
    auto message = formatter::GenerateMessage(alert, 3);
    benchmark::DoNotOptimize(message);
  }
}
BENCHMARK(BM_GenerateMessageCpuLoad);

void BM_GenerateMessageLarge(benchmark::State& state) {
  const model::AlertData alert = testing::LargeAlert();
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto message = formatter::GenerateMessage(alert, 3);
    bytes = message.HtmlBody.size();
    benchmark::DoNotOptimize(message);
  }
  state.counters["html_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_GenerateMessageLarge);

void BM_GenerateMessageLargeShortest(benchmark::State& state) {
  const model::AlertData alert = testing::LargeAlert();
  for (auto _ : state) {
    auto message = formatter::GenerateMessage(alert, -1);
    benchmark::DoNotOptimize(message);
  }
}
BENCHMARK(BM_GenerateMessageLargeShortest);

void BM_GenerateReply(benchmark::State& state) {
  model::AlertData alert = testing::CpuLoadAlert();
  alert.State = "ok";
  const std::string original = testing::kCpuLoadHtml;
  for (auto _ : state) {
    auto reply = formatter::GenerateReply(original, alert);
    benchmark::DoNotOptimize(reply);
  }
}
BENCHMARK(BM_GenerateReply);

void BM_RoundMetricValue(benchmark::State& state) {
  const auto rounding = state.range(0);
  std::string out;
  for (auto _ : state) {
    out.clear();
    formatter::appendRoundedMetricValue(out, 93.456789, rounding);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_RoundMetricValue)->Arg(3)->Arg(-1)->Arg(1000);

}  // namespace

BENCHMARK_MAIN();
