#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "formatter/example_alert.h"
#include "formatter/formatter.h"
#include "formatter/message.h"
#include "support/log_capture.h"

namespace zelkova::formatter {
namespace {

using model::AlertData;
using model::FormattedMessage;
using testing::LogCapture;

const std::string kHeartBroken = "\xF0\x9F\x92\x94";
const std::string kHeartGreen = "\xF0\x9F\x92\x9A";
const std::string kQuestion = "\xE2\x9D\x93";

FormattedMessage render(const AlertData& alert, std::int64_t rounding = 3) {
  return GenerateMessage(alert, rounding);
}

AlertData alerting() {
  AlertData alert;
  alert.State = "alerting";
  return alert;
}

TEST(GenerateMessageTest, RendersTheCpuLoadExample) {
  LogCapture log;
  const FormattedMessage got = render(testing::CpuLoadAlert());
  EXPECT_EQ(got.HtmlBody, testing::kCpuLoadHtml);
  EXPECT_EQ(got.TextBody, testing::kCpuLoadText);
  EXPECT_TRUE(log.Lines().empty());
}

TEST(GenerateMessageTest, RendersEveryPieceInOrder) {
  AlertData alert;
  alert.Id = "never-shown";
  alert.State = "no_data";
  alert.RuleURL = "/d/abc?orgId=1&from=now-1h";
  alert.RuleName = "Disk";
  alert.Message = "Low space";
  alert.EvalMatches = {{1.5, "sda", {{"device", "sda"}}}, {0.25, "sdb", {}}};
  alert.Tags = {{"zone", "eu"}};
  alert.RawData = "free 10%\nused 90%\n";
  const FormattedMessage got = render(alert, 1);
  EXPECT_EQ(got.HtmlBody,
            kQuestion +
                " <b>NO DATA</b>"
                "<p>Rule: <a href=\"/d/abc?orgId=1&amp;from=now-1h\">Disk</a> | Low space</p>"
                "<ul><li><b>sda</b>: 1.5</li><li><b>sdb</b>: 0.2</li></ul>"
                "<p>Tags:</p><ul><li><b>zone</b>: eu</li></ul>"
                "<pre><code>free 10%\nused 90%\n</code></pre>");
  EXPECT_EQ(got.TextBody, kQuestion +
                              " NO DATA Rule: Disk | Low space sda: 1.5sdb: 0.2 Tags: zone: eu"
                              "free 10%\nused 90%");
}

TEST(GenerateMessageTest, LeavesOutAbsentPieces) {
  const FormattedMessage got = render(alerting());
  EXPECT_EQ(got.HtmlBody, kHeartBroken + " <b>ALERT</b><p>Rule: <a href=\"\"></a></p>");
  EXPECT_EQ(got.TextBody, kHeartBroken + " ALERT Rule:");

  AlertData onlyRaw = alerting();
  onlyRaw.RuleName = "r";
  onlyRaw.RawData = "x";
  EXPECT_EQ(render(onlyRaw).HtmlBody,
            kHeartBroken + " <b>ALERT</b><p>Rule: <a href=\"\">r</a></p><pre><code>x</code></pre>");
}

TEST(GenerateMessageTest, MapsStatesAndLogsUnknownOnes) {
  struct Case {
    std::string state;
    std::string header;
    bool logged;
  };
  const Case cases[] = {
      {"ok", kHeartGreen + " <b>RESOLVED</b>", false},
      {"alerting", kHeartBroken + " <b>ALERT</b>", false},
      {"no_data", kQuestion + " <b>NO DATA</b>", false},
      {"OK", kQuestion + " <b>UNKNOWN</b>", true},
      {"pending", kQuestion + " <b>UNKNOWN</b>", true},
      {"", kQuestion + " <b>UNKNOWN</b>", true},
  };
  for (const Case& c : cases) {
    LogCapture log;
    AlertData alert;
    alert.State = c.state;
    const FormattedMessage got = render(alert);
    EXPECT_EQ(got.HtmlBody.substr(0, c.header.size()), c.header) << c.state;
    std::vector<std::string> want;
    if (c.logged) want.push_back("alert received with unknown state: " + c.state);
    EXPECT_EQ(log.Lines(), want) << c.state;
  }
}

TEST(GenerateMessageTest, LogsAnUnknownStateOnEveryCall) {
  LogCapture log;
  AlertData alert;
  alert.State = "paused";
  render(alert);
  render(alert);
  EXPECT_EQ(log.Lines(), (std::vector<std::string>{"alert received with unknown state: paused",
                                                   "alert received with unknown state: paused"}));
}

TEST(GenerateMessageTest, ListsTagsInByteOrderOfTheirKeys) {
  AlertData alert = alerting();
  alert.Tags = {{"b", "1"}, {"a", "2"}, {"B", "3"}, {"\xC3\xA9", "4"}, {"z", "5"}, {"_", "6"}};
  EXPECT_EQ(render(alert).TextBody,
            kHeartBroken + " ALERT Rule:   Tags: B: 3_: 6a: 2b: 1z: 5\xC3\xA9: 4");
}

TEST(GenerateMessageTest, EscapesValuesInBothBodies) {
  AlertData alert = alerting();
  alert.RuleName = "a \"b\" & 'c'";
  alert.Message = "<script>alert(1)</script>";
  alert.EvalMatches = {{1, "<i>m</i>+", {}}};
  alert.Tags = {{"k<", ">v"}};
  alert.RawData = std::string("nul\0", 4);
  const FormattedMessage got = render(alert, 0);
  EXPECT_EQ(got.HtmlBody,
            kHeartBroken +
                " <b>ALERT</b><p>Rule: <a href=\"\">a &#34;b&#34; &amp; &#39;c&#39;</a>"
                " | &lt;script&gt;alert(1)&lt;/script&gt;</p>"
                "<ul><li><b>&lt;i&gt;m&lt;/i&gt;&#43;</b>: 1</li></ul>"
                "<p>Tags:</p><ul><li><b>k&lt;</b>: &gt;v</li></ul>"
                "<pre><code>nul\xEF\xBF\xBD</code></pre>");
  EXPECT_EQ(got.TextBody,
            kHeartBroken +
                " ALERT Rule: a &#34;b&#34; &amp; &#39;c&#39; | "
                "&lt;script&gt;alert(1)&lt;/script&gt; &lt;i&gt;m&lt;/i&gt;&#43;: 1 Tags: "
                "k&lt;: &gt;vnul\xEF\xBF\xBD");
}

TEST(GenerateMessageTest, KeepsTheLinkInsideItsAttribute) {
  struct Case {
    std::string url;
    std::string href;
  };
  const Case cases[] = {
      {"https://g.example/d/x?a=1&b=2", "https://g.example/d/x?a=1&amp;b=2"},
      {"http://g/a b", "http://g/a%20b"},
      {"javascript:alert(1)", "#ZgotmplZ"},
      {"ftp://files", "#ZgotmplZ"},
      {"HTTPS://G/", "HTTPS://G/"},
      {"/x\"><script>", "/x%22%3e%3cscript%3e"},
  };
  for (const Case& c : cases) {
    AlertData alert = alerting();
    alert.RuleURL = c.url;
    EXPECT_EQ(render(alert).HtmlBody,
              kHeartBroken + " <b>ALERT</b><p>Rule: <a href=\"" + c.href + "\"></a></p>")
        << c.url;
  }
}

TEST(GenerateMessageTest, RoundsMatchValuesAndEscapesTheResult) {
  struct Case {
    double value;
    std::int64_t rounding;
    std::string shown;
  };
  const Case cases[] = {
      {93.456789, 3, "93.457"},
      {93.456789, 0, "93"},
      {1234567, -1, "1.234567e&#43;06"},
      {0.00001, -1, "1e-05"},
      {std::numeric_limits<double>::infinity(), 3, "&#43;Inf"},
      {-std::numeric_limits<double>::infinity(), -1, "-Inf"},
      {std::numeric_limits<double>::quiet_NaN(), 2, "NaN"},
      {-0.0, 2, "-0.00"},
  };
  for (const Case& c : cases) {
    AlertData alert = alerting();
    alert.EvalMatches = {{c.value, "m", {}}};
    const FormattedMessage got = render(alert, c.rounding);
    EXPECT_EQ(got.HtmlBody, kHeartBroken +
                                " <b>ALERT</b><p>Rule: <a href=\"\"></a></p>"
                                "<ul><li><b>m</b>: " +
                                c.shown + "</li></ul>");
    EXPECT_EQ(got.TextBody, kHeartBroken + " ALERT Rule:  m: " + c.shown);
  }
}

TEST(GenerateMessageTest, KeepsInnerLineFeedsAndTrimsTheTextBody) {
  AlertData alert;
  alert.State = "ok";
  alert.RuleName = "\n name";
  alert.RawData = "line 1\nline 2\n\n";
  const FormattedMessage got = render(alert);
  EXPECT_EQ(got.HtmlBody, kHeartGreen +
                              " <b>RESOLVED</b><p>Rule: <a href=\"\">\n name</a></p>"
                              "<pre><code>line 1\nline 2\n\n</code></pre>");
  EXPECT_EQ(got.TextBody, kHeartGreen + " RESOLVED Rule: \n name line 1\nline 2");
}

TEST(GenerateMessageTest, RendersTheSameFromManyThreads) {
  const AlertData alert = testing::LargeAlert();
  const FormattedMessage want = render(alert);
  std::vector<std::thread> threads;
  std::vector<int> mismatches(8, 0);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        if (GenerateMessage(alert, 3) != want) ++mismatches[t];
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(mismatches, std::vector<int>(8, 0));
}

TEST(GenerateReplyTest, QuotesTheEarlierMessageForAResolvedAlert) {
  AlertData alert;
  alert.State = "ok";
  const FormattedMessage got = GenerateReply("<b>CPU</b> a &amp; b", alert);
  EXPECT_EQ(got.HtmlBody,
            "<mx-reply><blockquote><b>CPU</b> a &amp; b</blockquote></mx-reply>"
            "\xF0\x9F\x92\x9A\x20\xEF\xB8\x8F<b>RESOLVED</b>");
  const std::string text = "\xF0\x9F\x92\x9A\x20\xEF\xB8\x8F\x52\x45\x53\x4F\x4C\x56\x45\x44";
  EXPECT_EQ(text.size(), 16u);
  EXPECT_EQ(got.TextBody, text);
}

TEST(GenerateReplyTest, IsEmptyForAnyOtherState) {
  for (const char* state : {"alerting", "no_data", "OK", ""}) {
    AlertData alert;
    alert.State = state;
    EXPECT_EQ(GenerateReply("<b>x</b>", alert), FormattedMessage{}) << state;
  }
}

TEST(GenerateReactionTest, IsACheckMarkOnlyForResolvedAlerts) {
  struct Case {
    std::string state;
    std::string key;
  };
  const Case cases[] = {
      {"ok", "\xE2\x9C\x85"}, {"alerting", ""}, {"no_data", ""}, {"OK", ""}, {"", ""}};
  for (const Case& c : cases) {
    AlertData alert;
    alert.State = c.state;
    EXPECT_EQ(GenerateReaction(alert), c.key) << c.state;
  }
}

}  // namespace
}  // namespace zelkova::formatter
