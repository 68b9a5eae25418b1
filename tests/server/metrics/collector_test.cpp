#include "server/metrics/collector.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "exposition/text_format.h"

namespace zelkova::server::metrics {
namespace {

using exposition::Desc;
using exposition::SerializeText;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

model::AlertData WithState(std::string state) {
  model::AlertData alert;
  alert.Id = "1.2.3.4";
  alert.State = std::move(state);
  return alert;
}

double Value(const prometheus::MetricFamily& f, std::size_t i) {
  return f.type == prometheus::MetricType::Gauge ? f.metric.at(i).gauge.value
                                                 : f.metric.at(i).counter.value;
}

TEST(CollectorTest, DescribesForwardsAlertsAndUp) {
  auto collector = NewCollector();
  const std::vector<Desc> descs = collector->Describe();
  ASSERT_EQ(descs.size(), 3u);
  EXPECT_EQ(descs[0], (Desc{"zel_forwards", "Successful and failed alert forwards", {"result"}}));
  EXPECT_EQ(descs[1],
            (Desc{"zel_alerts", "Alert states being processed by the forwarder", {"state"}}));
  EXPECT_EQ(descs[2], (Desc{"zel_up", "Alert forwarder is up and running", {}}));
}

TEST(CollectorTest, StartsAtZeroWithoutStates) {
  auto families = NewCollector()->Collect();
  ASSERT_EQ(families.size(), 3u);
  EXPECT_EQ(families[0].name, "zel_up");
  EXPECT_EQ(families[0].type, prometheus::MetricType::Gauge);
  EXPECT_EQ(Value(families[0], 0), 1);
  EXPECT_EQ(families[1].name, "zel_forwards");
  EXPECT_EQ(families[1].type, prometheus::MetricType::Counter);
  ASSERT_EQ(families[1].metric.size(), 2u);
  EXPECT_THAT(families[1].metric[0].label,
              ElementsAre(prometheus::ClientMetric::Label{"result", "success"}));
  EXPECT_THAT(families[1].metric[1].label,
              ElementsAre(prometheus::ClientMetric::Label{"result", "fail"}));
  EXPECT_EQ(Value(families[1], 0), 0);
  EXPECT_EQ(Value(families[1], 1), 0);
  EXPECT_EQ(families[2].name, "zel_alerts");
  EXPECT_THAT(families[2].metric, IsEmpty());
}

// Three alerts of one webhook delivered to two rooms: records are counted, not deliveries.
TEST(CollectorTest, CountsRecordsPerStateAndForwardsPerWebhook) {
  auto collector = NewCollector();
  collector->RecordAlerts({WithState("alerting"), WithState("ok"), WithState("alerting")});
  collector->RecordAlerts({});
  collector->RecordAlerts({WithState("")});
  collector->IncrementSuccess();
  collector->IncrementFailure();
  collector->IncrementFailure();

  EXPECT_EQ(SerializeText(collector->Collect()),
            "# HELP zel_alerts Alert states being processed by the forwarder\n"
            "# TYPE zel_alerts counter\n"
            "zel_alerts{state=\"\"} 1\n"
            "zel_alerts{state=\"alerting\"} 2\n"
            "zel_alerts{state=\"ok\"} 1\n"
            "# HELP zel_forwards Successful and failed alert forwards\n"
            "# TYPE zel_forwards counter\n"
            "zel_forwards{result=\"fail\"} 2\n"
            "zel_forwards{result=\"success\"} 1\n"
            "# HELP zel_up Alert forwarder is up and running\n"
            "# TYPE zel_up gauge\n"
            "zel_up 1\n");
}

}  // namespace
}  // namespace zelkova::server::metrics
