// Scrapes of the process-wide default registry, as the /metrics route serves them.

#include "exposition/exposition.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <regex>
#include <set>
#include <stdexcept>

#include "exposition/exposition_test_util.h"
#include "exposition/process.h"
#include "server/metrics/collector.h"

namespace zelkova::server::metrics {
namespace {

using exposition::HasAllocatorFigures;
using exposition::RegisterInDefaultRegistry;
using exposition::Scrape;
using exposition::ScrapeResult;
using exposition::UnregisterFromDefaultRegistry;
using testing::LineName;
using testing::Lines;
using testing::LinesWithPrefix;
using testing::SampleValue;

model::AlertData WithState(std::string state) {
  model::AlertData alert;
  alert.State = std::move(state);
  return alert;
}

class ExpositionTest : public ::testing::Test {
 protected:
  void SetUp() override { RegisterInDefaultRegistry(collector); }
  void TearDown() override { UnregisterFromDefaultRegistry(collector); }

  std::shared_ptr<Collector> collector = NewCollector();
};

TEST_F(ExpositionTest, BeforeTheFirstWebhookShowsUpAndZeroForwardsButNoAlerts) {
  ScrapeResult r = Scrape("");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.contentType, "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_EQ(r.contentEncoding, "");
  EXPECT_EQ(LinesWithPrefix(r.body, "zel_"),
            "# HELP zel_forwards Successful and failed alert forwards\n"
            "# TYPE zel_forwards counter\n"
            "zel_forwards{result=\"fail\"} 0\n"
            "zel_forwards{result=\"success\"} 0\n"
            "# HELP zel_up Alert forwarder is up and running\n"
            "# TYPE zel_up gauge\n"
            "zel_up 1\n");
  EXPECT_EQ(r.body.find("zel_alerts"), std::string::npos);
}

TEST_F(ExpositionTest, ShowsStatesSortedAndEscaped) {
  collector->RecordAlerts({WithState("ok"), WithState("alerting"), WithState("alerting"),
                           WithState("a \"quoted\" back\\slash\nline"), WithState("")});
  collector->IncrementSuccess();

  EXPECT_EQ(LinesWithPrefix(Scrape("").body, "zel_alerts"),
            "# HELP zel_alerts Alert states being processed by the forwarder\n"
            "# TYPE zel_alerts counter\n"
            "zel_alerts{state=\"\"} 1\n"
            "zel_alerts{state=\"a \\\"quoted\\\" back\\\\slash\\nline\"} 1\n"
            "zel_alerts{state=\"alerting\"} 2\n"
            "zel_alerts{state=\"ok\"} 1\n");
}

TEST_F(ExpositionTest, ServesEveryFamilyOnceSortedWithHelpAndType) {
  collector->RecordAlerts({WithState("alerting")});
  const std::vector<std::string> lines = Lines(Scrape("").body);

  std::vector<std::string> families;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (!lines[i].starts_with("# HELP ")) continue;
    const std::string name = LineName(lines[i]);
    families.push_back(name);
    ASSERT_LT(i + 2, lines.size());
    EXPECT_TRUE(lines[i + 1].starts_with("# TYPE " + name + " ")) << lines[i + 1];
    EXPECT_TRUE(LineName(lines[i + 2]).starts_with(name)) << "no sample after " << name;
  }
  EXPECT_TRUE(std::is_sorted(families.begin(), families.end()));
  EXPECT_EQ(std::set<std::string>(families.begin(), families.end()).size(), families.size());
  for (const char* name :
       {"process_cpu_seconds_total", "process_max_fds", "process_open_fds",
        "process_resident_memory_bytes", "process_start_time_seconds", "process_threads",
        "process_virtual_memory_bytes", "promhttp_metric_handler_requests_in_flight",
        "promhttp_metric_handler_requests_total", "zel_alerts", "zel_forwards", "zel_up"}) {
    EXPECT_THAT(families, ::testing::Contains(name));
  }
  if (HasAllocatorFigures()) {
    EXPECT_THAT(families, ::testing::Contains("glibc_malloc_in_use_bytes"));
  }
  // Every line is a comment or "name[{labels}] value".
  const std::regex sample(R"(^[a-zA-Z_:][a-zA-Z0-9_:]*(\{.*\})? [-+0-9.eEInfNa]+$)");
  for (const std::string& line : lines) {
    if (!line.starts_with("# ")) {
      EXPECT_TRUE(std::regex_match(line, sample)) << line;
    }
  }
}

TEST_F(ExpositionTest, CountsScrapesByStatusAndShowsItselfInFlight) {
  const std::string first = Scrape("").body;
  const std::string second = Scrape("").body;
  const std::string ok = "promhttp_metric_handler_requests_total{code=\"200\"}";
  EXPECT_EQ(SampleValue(second, ok), SampleValue(first, ok) + 1);
  EXPECT_EQ(SampleValue(second, "promhttp_metric_handler_requests_total{code=\"500\"}"), 0);
  EXPECT_EQ(SampleValue(second, "promhttp_metric_handler_requests_total{code=\"503\"}"), 0);
  EXPECT_EQ(SampleValue(second, "promhttp_metric_handler_requests_in_flight"), 1);
}

class ThrowingCollectable : public prometheus::Collectable {
 public:
  std::vector<prometheus::MetricFamily> Collect() const override {
    throw std::runtime_error("collector broke");
  }
};

TEST_F(ExpositionTest, AFailingCollectorGives500AndIsCounted) {
  const std::string fail = "promhttp_metric_handler_requests_total{code=\"500\"}";
  const double before = SampleValue(Scrape("").body, fail);
  auto broken = std::make_shared<ThrowingCollectable>();
  RegisterInDefaultRegistry(broken);
  ScrapeResult r = Scrape("gzip");
  UnregisterFromDefaultRegistry(broken);

  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.contentEncoding, "");
  EXPECT_EQ(r.body, "An error has occurred while serving metrics:\n\ncollector broke");
  EXPECT_EQ(SampleValue(Scrape("").body, fail), before + 1);
}

TEST_F(ExpositionTest, RegisteringTwiceCollectsOnce) {
  RegisterInDefaultRegistry(collector);
  EXPECT_EQ(SampleValue(Scrape("").body, "zel_up"), 1);
  std::size_t ups = 0;
  for (const std::string& line : Lines(Scrape("").body)) ups += line.starts_with("zel_up ");
  EXPECT_EQ(ups, 1u);
}

TEST_F(ExpositionTest, CompressesWhenTheScraperAcceptsGzip) {
  collector->RecordAlerts({WithState("alerting")});
  ScrapeResult plain = Scrape("gzip;q=0, identity");
  ScrapeResult zipped = Scrape("deflate, gzip;q=0.8");

  EXPECT_EQ(plain.contentEncoding, "");
  EXPECT_EQ(zipped.contentEncoding, "gzip");
  EXPECT_EQ(zipped.contentType, "text/plain; version=0.0.4; charset=utf-8");
  const std::string unzipped = testing::Gunzip(zipped.body);
  EXPECT_EQ(LinesWithPrefix(unzipped, "zel_"), LinesWithPrefix(plain.body, "zel_"));
  EXPECT_NE(LinesWithPrefix(unzipped, "zel_alerts"), "");
}

bool HavePromtool() {
  const char* path = ::getenv("PATH");
  std::string dirs = path ? path : "";
  std::size_t start = 0;
  while (start <= dirs.size()) {
    std::size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    const std::string candidate = dirs.substr(start, end - start) + "/promtool";
    if (::access(candidate.c_str(), X_OK) == 0) return true;
    start = end + 1;
  }
  return false;
}

// promtool's own parser and linter on a scrape. Lint notes on the two counters whose names are
// fixed without a "_total" suffix are expected; anything else fails.
TEST_F(ExpositionTest, PromtoolAcceptsTheExposition) {
  if (!HavePromtool()) GTEST_SKIP() << "promtool is not installed (Debian package prometheus)";
  collector->RecordAlerts({WithState("alerting"), WithState("we\"ird\\state\nx"), WithState("")});
  collector->IncrementFailure();

  char path[] = "/tmp/zelkova-scrape-XXXXXX";
  const int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  const std::string body = Scrape("").body;
  ASSERT_EQ(::write(fd, body.data(), body.size()), static_cast<ssize_t>(body.size()));
  ::close(fd);

  const std::string command = std::string("promtool check metrics < ") + path + " 2>&1";
  FILE* p = ::popen(command.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string output;
  char buf[512];
  while (std::fgets(buf, sizeof buf, p)) output += buf;
  const int status = ::pclose(p);
  ::unlink(path);

  ASSERT_TRUE(WIFEXITED(status));
  const int rc = WEXITSTATUS(status);
  EXPECT_TRUE(rc == 0 || rc == 3) << "promtool exit " << rc << ":\n" << output;
  for (const std::string& line : Lines(output)) {
    EXPECT_TRUE(line == "zel_forwards counter metrics should have \"_total\" suffix" ||
                line == "zel_alerts counter metrics should have \"_total\" suffix")
        << line;
  }
}

}  // namespace
}  // namespace zelkova::server::metrics
