#include "server/util/http.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "server/util/intake_support.h"
#include "support/log_capture.h"

namespace zelkova::server::util {
namespace {

constexpr std::string_view kMissing = "url param 'roomId' is missing";

TEST(GetRoomIDsFromURLTest, TakesEveryRoomIdValueInOrder) {
  struct Case {
    std::string target;
    std::optional<std::vector<std::string>> want;  // empty: the missing-parameter error
  };
  const Case cases[] = {
      {"/api/v1/unified?roomId=a&roomId=b&roomId=a", {{"a", "b", "a"}}},
      {"/api/v1/unified?roomId=", {{""}}},
      {"/api/v1/unified?roomId", {{""}}},
      {"/api/v1/unified?roomId=&roomId", {{"", ""}}},
      {"/api/v1/unified?roomId=%21abc%3Aserver", {{"!abc:server"}}},
      {"/api/v1/unified?roomId=a+b", {{"a b"}}},
      {"/api/v1/unified?roomId=%2Bx%2b", {{"+x+"}}},
      {"/api/v1/unified?roomId=a=b", {{"a=b"}}},
      {"/api/v1/unified?ro%6FmId=x", {{"x"}}},  // keys are decoded too
      {"/api/v1/unified?other=1&&roomId=c&", {{"c"}}},
      {"/api/v1/unified?=x&roomId=y", {{"y"}}},
      {"/api/v1/unified?roomId=%e4%bd%a0", {{"\xe4\xbd\xa0"}}},
      {"?roomId=!r:example.org", {{"!r:example.org"}}},
      // One bad pair is skipped on its own; the others still count.
      {"/api/v1/unified?roomId=%zz&roomId=b", {{"b"}}},
      {"/api/v1/unified?roomId=a;x&roomId=b", {{"b"}}},
      {"/api/v1/unified?roomId=a%&roomId=b%2", std::nullopt},
      {"/api/v1/unified?roomId=a;b", std::nullopt},
      {"/api/v1/unified?roomid=a", std::nullopt},
      {"/api/v1/unified?RoomId=a", std::nullopt},
      {"/api/v1/unified?room+Id=a", std::nullopt},
      {"/api/v1/unified?", std::nullopt},
      {"/api/v1/unified", std::nullopt},
      {"/api/v1/unified/roomId=a", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = GetRoomIDsFromURL(c.target);
    if (c.want) {
      ASSERT_TRUE(got.ok()) << c.target << ": " << got.error().message();
      EXPECT_EQ(*got, *c.want) << c.target;
    } else {
      ASSERT_FALSE(got.ok()) << c.target;
      EXPECT_EQ(got.error().message(), kMissing) << c.target;
    }
  }
}

TEST(GetRequestBodyAsBytesTest, GivesTheBodyOrTheReadError) {
  Request r = testing::MakeRequest("/x?roomId=a", std::string("{\"a\":1}\0tail", 12));
  auto body = GetRequestBodyAsBytes(r);
  ASSERT_TRUE(body.ok());
  EXPECT_EQ(*body, std::string("{\"a\":1}\0tail", 12));

  r.body = std::string{};
  ASSERT_TRUE(GetRequestBodyAsBytes(r).ok());
  EXPECT_EQ(*GetRequestBodyAsBytes(r), "");

  r.body = Error("read tcp 127.0.0.1:8080->127.0.0.1:51234: i/o timeout");
  auto failed = GetRequestBodyAsBytes(r);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "read tcp 127.0.0.1:8080->127.0.0.1:51234: i/o timeout");
}

TEST(LogRequestPayloadTest, LogsMethodAndTargetThenPrintsTheBodyUnchanged) {
  struct Case {
    std::string method, target, body;
  };
  const Case cases[] = {
      {"POST", "/api/v1/unified?roomId=%21a%3Ab&x=1", "{\"alerts\":[]}"},
      {"PUT", "/api/v0/forward", "not json\r\n\xff"},
      {"POST", "/api/v1/standard?roomId=a", ""},
  };
  for (const auto& c : cases) {
    testing::LogCapture log;
    testing::StdoutCapture out;
    LogRequestPayload(testing::MakeRequest(c.target, "ignored", c.method), c.body);
    std::string printed = out.Stop();
    EXPECT_EQ(printed, c.body + "\n");
    EXPECT_EQ(log.Lines(),
              std::vector<std::string>{c.method + " request received at URL: " + c.target});
  }
}

}  // namespace
}  // namespace zelkova::server::util
