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

#include "support/exposition.h"
#include "support/fake_homeserver.h"
#include "support/test_http.h"
#include "support/zelkova_process.h"

#ifndef ZEL_BINARY
#error "ZEL_BINARY must name the zelkova binary"
#endif

namespace zelkova::testing {

class AppTest : public ZelkovaTest {
 protected:
  enum class Auth { Token, Password };

  std::vector<std::string> Args(Auth auth, const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args =
        ZelkovaFlags(hs.URL(), port, auth == Auth::Token ? kTokenFlag : "--password=secret");
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }

  // Starts zelkova and waits until it accepts connections.
  void Start(Auth auth = Auth::Token, const std::vector<std::string>& extra = {}) {
    StartListening(ZEL_BINARY, [&] { return Args(auth, extra); });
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
    Eventually([&] { return (line = SampleLine(Scrape(), series)) == expected; },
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
};

// The content Send gives a message.
inline boost::json::value MessageContent(const std::string& text, const std::string& html) {
  return boost::json::object{{"msgtype", "m.text"},
                             {"body", text},
                             {"format", "org.matrix.custom.html"},
                             {"formatted_body", html}};
}

}  // namespace zelkova::testing
