#pragma once

// Whole-program tests: the built zelkova binary as a process, against the fake homeserver, spoken
// to over loopback.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <boost/json.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "app/process.h"
#include "server/test_http.h"
#include "support/fake_homeserver.h"

#ifndef ZEL_BINARY
#error "ZEL_BINARY must name the zelkova binary"
#endif

namespace zelkova::testing {

inline constexpr const char* kRoom = "!room:fake.test";
inline constexpr const char* kRoomQuery = "roomId=%21room%3Afake.test";

// One sample line of the exposition ("zel_forwards{result=\"success\"} 1"), or empty.
inline std::string MetricLine(const std::string& exposition, const std::string& series) {
  size_t pos = 0;
  while (pos < exposition.size()) {
    size_t end = exposition.find('\n', pos);
    if (end == std::string::npos) end = exposition.size();
    std::string line = exposition.substr(pos, end - pos);
    if (line.rfind(series + " ", 0) == 0) return line;
    pos = end + 1;
  }
  return {};
}

class AppTest : public ::testing::Test {
 protected:
  enum class Auth { Token, Password };

  std::vector<std::string> Args(Auth auth, const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args = {"--user=@zelkova:fake.test", "--homeserver=" + hs.URL(),
                                     "--host=127.0.0.1", "--port=" + std::to_string(port)};
    args.push_back(auth == Auth::Token ? "--token=fake-access-token" : "--password=secret");
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }

  // Starts zelkova and waits until it accepts connections. A port that another process took in
  // the meantime is replaced by a fresh one.
  void Start(Auth auth = Auth::Token, const std::vector<std::string>& extra = {}) {
    for (int attempt = 0;; ++attempt) {
      zel = std::make_unique<Process>(ZEL_BINARY, Args(auth, extra), Env());
      ASSERT_TRUE(zel->WaitForLog(" ready\n")) << zel->Stderr();
      if (WaitListening(*zel, port)) return;
      ASSERT_LT(attempt, 3) << zel->Stderr();
      ASSERT_TRUE(zel->WaitForLog("address already in use")) << zel->Stderr();
      (void)zel->WaitExit();
      port = FreeListenPort();
    }
  }

  static std::map<std::string, std::string> Env() { return {{"PATH", "/usr/bin:/bin"}}; }

  // SIGINT, then the orderly end: "done" last and status 0.
  void StopAndExpectDone() {
    zel->Signal(SIGINT);
    EXPECT_EQ(zel->ExitCode(), 0) << zel->Stderr();
    ASSERT_FALSE(zel->LogLines().empty());
    EXPECT_EQ(zel->LogLines().back(), "done");
  }

  void TearDown() override {
    if (zel) {
      zel->Signal(SIGINT);
      (void)zel->WaitExit(std::chrono::seconds(10));
    }
  }

  std::optional<HttpResponse> Post(const std::string& target, const std::string& body,
                                   std::vector<std::pair<std::string, std::string>> headers = {}) {
    return Fetch(port, "POST", target, body, std::move(headers));
  }

  std::string Scrape() {
    auto res = Fetch(port, "GET", "/metrics", {}, {}, std::chrono::seconds(5));
    return res ? res->body : std::string("(no answer)");
  }

  // The line of `series` once it reads `expected`, or after a few seconds as it is then. A
  // success is counted when the handler returns, after its 200 went out: a client can have its
  // answer a moment before the count moves.
  std::string MetricLineOnceItReads(const std::string& series, const std::string& expected) {
    std::string line;
    Eventually([&] { return (line = MetricLine(Scrape(), series)) == expected; },
               std::chrono::seconds(5));
    return line;
  }

  // The content of every room event the homeserver received, in order.
  std::vector<boost::json::value> Events() {
    std::vector<boost::json::value> out;
    for (const auto& r : hs.Requests(Endpoint::Send)) out.push_back(boost::json::parse(r.body));
    return out;
  }

  FakeHomeserver hs;
  std::uint16_t port = FreeListenPort();
  std::unique_ptr<Process> zel;
};

// The content Send gives a message.
inline boost::json::value MessageContent(const std::string& text, const std::string& html) {
  return boost::json::object{{"msgtype", "m.text"},
                             {"body", text},
                             {"format", "org.matrix.custom.html"},
                             {"formatted_body", html}};
}

}  // namespace zelkova::testing
