#include "exposition/text_format.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace zelkova::exposition {
namespace {

using prometheus::ClientMetric;
using prometheus::MetricFamily;
using prometheus::MetricType;

ClientMetric Counter(double v, std::vector<ClientMetric::Label> labels = {}) {
  ClientMetric m;
  m.label = std::move(labels);
  m.counter.value = v;
  return m;
}

ClientMetric Gauge(double v, std::vector<ClientMetric::Label> labels = {}) {
  ClientMetric m;
  m.label = std::move(labels);
  m.gauge.value = v;
  return m;
}

TEST(TextFormatTest, SortsFamiliesAndSamplesAndLeavesOutEmptyFamilies) {
  std::vector<MetricFamily> families = {
      {"zz_last", "last", MetricType::Gauge, {Gauge(1)}},
      {"empty_family", "nothing", MetricType::Counter, {}},
      {"b_requests",
       "requests",
       MetricType::Counter,
       {Counter(3, {{"path", "/b"}, {"code", "200"}}),
        Counter(1, {{"code", "500"}, {"path", "/a"}}),
        Counter(2, {{"code", "200"}, {"path", "/a"}})}},
      {"a_first", "first", MetricType::Untyped, {}},
  };
  families[3].metric.push_back(ClientMetric{});
  families[3].metric[0].untyped.value = 7;

  // Labels are written by name; samples are ordered by the values in that label order.
  EXPECT_EQ(SerializeText(families),
            "# HELP a_first first\n"
            "# TYPE a_first untyped\n"
            "a_first 7\n"
            "# HELP b_requests requests\n"
            "# TYPE b_requests counter\n"
            "b_requests{code=\"200\",path=\"/a\"} 2\n"
            "b_requests{code=\"200\",path=\"/b\"} 3\n"
            "b_requests{code=\"500\",path=\"/a\"} 1\n"
            "# HELP zz_last last\n"
            "# TYPE zz_last gauge\n"
            "zz_last 1\n");
}

TEST(TextFormatTest, MergesFamiliesOfTheSameName) {
  std::vector<MetricFamily> families = {
      {"x", "from one", MetricType::Gauge, {Gauge(2, {{"k", "b"}})}},
      {"x", "from two", MetricType::Gauge, {Gauge(1, {{"k", "a"}})}},
  };
  EXPECT_EQ(SerializeText(families),
            "# HELP x from one\n# TYPE x gauge\nx{k=\"a\"} 1\nx{k=\"b\"} 2\n");
}

TEST(TextFormatTest, EscapesHelpAndLabelValues) {
  std::vector<MetricFamily> families = {
      {"x",
       "a \"quoted\" back\\slash\nand line",
       MetricType::Counter,
       {Counter(1, {{"state", "a\"b\\c\nd"}}), Counter(2, {{"state", ""}}),
        Counter(3, {{"state", "\xF0\x9F\x92\x94 ünïcode"}})}},
  };
  EXPECT_EQ(SerializeText(families),
            "# HELP x a \"quoted\" back\\\\slash\\nand line\n"
            "# TYPE x counter\n"
            "x{state=\"\"} 2\n"
            "x{state=\"a\\\"b\\\\c\\nd\"} 1\n"
            "x{state=\"\xF0\x9F\x92\x94 ünïcode\"} 3\n");
}

TEST(TextFormatTest, WritesValues) {
  struct Case {
    double value;
    const char* text;
  };
  const Case cases[] = {
      {0, "0"},
      {1, "1"},
      {-2.5, "-2.5"},
      {0.1, "0.1"},
      {1234567890123, "1234567890123"},
      {1e21, "1e+21"},
      {1.5e-7, "1.5e-07"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {std::nan(""), "NaN"},
  };
  for (const Case& c : cases) {
    std::string out;
    AppendValue(out, c.value);
    EXPECT_EQ(out, c.text);
  }
}

TEST(TextFormatTest, WritesHistogramsAndSummaries) {
  ClientMetric h;
  h.histogram.sample_count = 3;
  h.histogram.sample_sum = 1.5;
  h.histogram.bucket = {{1, 0.1}, {2, 1}};
  ClientMetric s;
  s.label = {{"job", "x"}};
  s.summary.sample_count = 4;
  s.summary.sample_sum = 2;
  s.summary.quantile = {{0.5, 0.25}};
  s.timestamp_ms = 1700000000000;
  std::vector<MetricFamily> families = {
      {"latency_seconds", "h", MetricType::Histogram, {h}},
      {"size_bytes", "s", MetricType::Summary, {s}},
  };
  EXPECT_EQ(SerializeText(families),
            "# HELP latency_seconds h\n"
            "# TYPE latency_seconds histogram\n"
            "latency_seconds_bucket{le=\"0.1\"} 1\n"
            "latency_seconds_bucket{le=\"1\"} 2\n"
            "latency_seconds_bucket{le=\"+Inf\"} 3\n"
            "latency_seconds_sum 1.5\n"
            "latency_seconds_count 3\n"
            "# HELP size_bytes s\n"
            "# TYPE size_bytes summary\n"
            "size_bytes{job=\"x\",quantile=\"0.5\"} 0.25 1700000000000\n"
            "size_bytes_sum{job=\"x\"} 2 1700000000000\n"
            "size_bytes_count{job=\"x\"} 4 1700000000000\n");
}

}  // namespace
}  // namespace zelkova::exposition
