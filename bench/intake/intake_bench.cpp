// Decoding and translating webhook bodies, against a plain Boost.JSON parse of the same bytes.
// Goal: the unified body of 100 alerts costs at most 1.5 times the plain parse.

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <boost/json.hpp>

#include <string>

#include "server/v0/payload.h"
#include "server/v1/handler.h"
#include "server/v1/payload.h"

namespace {

// A body in the shape Grafana sends: every alert with labels, annotations, values, the value
// string and the many keys the decoder skips.
std::string unifiedBody(int alerts) {
  std::string body = R"({"receiver":"matrix-ops","status":"firing","orgId":1,"alerts":[)";
  for (int i = 0; i < alerts; ++i) {
    if (i > 0) body += ",";
    body += fmt::format(
        R"({{"status":"{0}","labels":{{"alertname":"High memory usage {1}","instance":"node-{1}:9100",)"
        R"("team":"blue","zone":"eu-{2}"}},"annotations":{{"description":"The system has high memory usage",)"
        R"("runbook_url":"https://runbooks.example.org/memory","summary":"Memory above 90% on node-{1}"}},)"
        R"("startsAt":"2024-03-05T10:11:12.345678+01:00","endsAt":"0001-01-01T00:00:00Z",)"
        R"("generatorURL":"https://grafana.example.org/alerting/grafana/mem{1}/view?orgId=1",)"
        R"("fingerprint":"{3:016x}","silenceURL":"https://grafana.example.org/alerting/silence/new?alertmanager=grafana\u0026matcher=alertname%3DHigh+memory+usage\u0026matcher=instance%3Dnode-{1}",)"
        R"("dashboardURL":"https://grafana.example.org/d/mem?orgId=1","panelURL":"https://grafana.example.org/d/mem?orgId=1\u0026viewPanel=2",)"
        R"("values":{{"B":93.51234567890123,"C":1}},"valueString":"[ var='B' labels={{instance=node-{1}:9100}} value=93.51234567890123 ], [ var='C' labels={{instance=node-{1}:9100}} value=1 ]"}})",
        i % 3 == 0 ? "resolved" : "firing", i, i % 4,
        0x5f1c0b7e29d4a8c3ULL + static_cast<unsigned long long>(i) * 7919);
  }
  body +=
      R"(],"groupLabels":{},"commonLabels":{"team":"blue"},"commonAnnotations":{},)"
      R"("externalURL":"https://grafana.example.org/","version":"1","groupKey":"{}:{}","truncatedAlerts":0,)"
      R"x("title":"[FIRING:100]  (blue)","state":"alerting","message":"**Firing**\n\nValue: B=93.5, C=1\n"})x";
  return body;
}

const std::string& body100() {
  static const std::string body = unifiedBody(100);
  return body;
}

void BM_BoostJsonParse(benchmark::State& state) {
  const std::string& body = body100();
  for (auto _ : state) {
    boost::json::value v = boost::json::parse(body);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_BoostJsonParse);

void BM_UnifiedDecodeAndTranslate(benchmark::State& state) {
  const std::string& body = body100();
  for (auto _ : state) {
    auto payload = zelkova::server::v1::getAlertPayloadFromRequestBody(body);
    if (!payload.ok()) state.SkipWithError(payload.error().message().c_str());
    auto records = std::move(*payload).ToForwarderData();
    benchmark::DoNotOptimize(records);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_UnifiedDecodeAndTranslate);

// The whole handler: body copy, room parameters, decoding and translation.
void BM_UnifiedParseRequest(benchmark::State& state) {
  zelkova::server::util::Request request;
  request.method = "POST";
  request.target = "/api/v1/unified?roomId=%21ops%3Aexample.org&roomId=%21oncall%3Aexample.org";
  request.body = body100();
  const zelkova::server::v1::Handler handler;
  for (auto _ : state) {
    auto parsed = handler.ParseRequest(request, false);
    benchmark::DoNotOptimize(parsed);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body100().size()));
}
BENCHMARK(BM_UnifiedParseRequest);

void BM_LegacyDecodeAndTranslate(benchmark::State& state) {
  const std::string body =
      R"({"dashboardId":12,"evalMatches":[{"value":97.25,"metric":"disk_used_percent","tags":{"host":"db-2"}}],)"
      R"("imageUrl":"https://grafana.example.org/render/d-solo/aB3dE/storage.png","message":"Disk almost full",)"
      R"("orgId":1,"panelId":3,"ruleId":7,"ruleName":"Disk usage alert","ruleUrl":"https://grafana.example.org/d/aB3dE/storage",)"
      R"("state":"alerting","tags":{"severity":"page"},"title":"[Alerting] Disk usage alert"})";
  for (auto _ : state) {
    auto payload = zelkova::server::v0::getAlertPayloadFromRequestBody(body);
    auto record = std::move(*payload).ToForwarderData();
    benchmark::DoNotOptimize(record);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_LegacyDecodeAndTranslate);

}  // namespace

BENCHMARK_MAIN();
