// The log of requests answered 404: one line each, at most five a second, and a count of those
// left out once more come.

#include "http/server/answers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/log_capture.h"

namespace zelkova::http::server {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// The times are passed in, so the result does not depend on how fast the test runs.
TEST(NotFoundLogTest, SaysEachRequestUpToFiveASecondThenHowManyWereLeftOut) {
  testing::LogCapture log;
  NotFoundLog notFound;
  const auto t0 = std::chrono::steady_clock::time_point() + 1h;
  // Eight requests within 70 ms: five are logged, without their query, and three are only counted.
  for (int i = 0; i < 8; ++i) notFound.Note("GET", "/api/v1/unified/?roomId=x", t0 + i * 10ms);
  // A full second after the first request, logging resumes: the count of three comes before this
  // request's own line, and the next request adds no second count.
  notFound.Note("POST", "/", t0 + 1s);
  notFound.Note("GET", "/a", t0 + 1s + 10ms);
  std::vector<std::string> want(5, "http: no route for GET /api/v1/unified/, answered 404");
  want.push_back("http: requests for no route left out of the log: 3");
  want.push_back("http: no route for POST /, answered 404");
  want.push_back("http: no route for GET /a, answered 404");
  EXPECT_THAT(log.Lines(), ElementsAreArray(want));
}

TEST(NotFoundLogTest, ShowsThePathOnlyCutTo200BytesAndEscaped) {
  testing::LogCapture log;
  NotFoundLog notFound;
  // The leading slash counts towards the 200 bytes, so 199 of the 300 letters remain, and the
  // query is dropped.
  notFound.Note("GET", "/" + std::string(300, 'p') + "?token=secret");
  // The escape byte must come out as four printable characters, so a request cannot send control
  // sequences to a terminal showing the log.
  notFound.Note("GET", "/a\x1b[2J");
  EXPECT_THAT(log.Lines(),
              ElementsAre("http: no route for GET /" + std::string(199, 'p') + ", answered 404",
                          "http: no route for GET /a\\x1b[2J, answered 404"));
}

}  // namespace
}  // namespace zelkova::http::server
