// The bytes of a response: the same as Beast's serializer writes, for every status, header set,
// version, keep-alive choice and HEAD request the server uses.

#include "server/wire.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace zelkova::server {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

TEST(WireTest, ResponsesAreTheBytesBeastWrites) {
  const Headers headerSets[] = {
      {},
      {{"Content-Type", "text/plain; charset=utf-8"}},
      {{"Content-Type", "text/plain; charset=utf-8"}, {"X-Content-Type-Options", "nosniff"}},
      {{"Location", "/a/b?roomId=x"}, {"Content-Type", "text/html; charset=utf-8"}},
      {{"Content-Type", "text/plain; version=0.0.4; charset=utf-8"}, {"Content-Encoding", "gzip"}},
      // Beast keeps a repeated name together and replaces its own fields.
      {{"X-A", "1"}, {"X-B", "2"}, {"x-a", "3"}},
      {{"Date", "yesterday"}, {"Content-Type", "text/plain"}},
      {{"Connection", "keep-alive"}},
  };
  const char* bodies[] = {"", "OK", "404 page not found\n", "<a href=\"/x\">Moved Permanently</a>.\n\n"};
  int checked = 0;
  for (unsigned status : {200u, 301u, 400u, 401u, 404u, 406u, 413u, 431u, 500u, 503u, 299u}) {
    for (const auto& headers : headerSets) {
      for (const char* body : bodies) {
        for (unsigned version : {10u, 11u}) {
          for (bool keepAlive : {false, true}) {
            for (bool headOnly : {false, true}) {
              Response r;
              r.status = status;
              r.headers = headers;
              r.body = body;
              const std::string date = "Sun, 20 Dec 2026 01:02:03 GMT";
              ASSERT_EQ(SerializeResponse(version, r, date, keepAlive, headOnly),
                        SerializeResponseWithBeast(version, r, date, keepAlive, headOnly))
                  << status << " " << version << " " << keepAlive << " " << headOnly << " "
                  << headers.size() << " " << body;
              ++checked;
            }
          }
        }
      }
    }
  }
  EXPECT_GT(checked, 0);
  Response ok;
  ok.headers = {{"Content-Type", "text/plain; charset=utf-8"}};
  ok.body = "OK";
  EXPECT_EQ(SerializeResponse(11, ok, "D", true, false),
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nDate: D\r\n"
            "Content-Length: 2\r\n\r\nOK");
}

TEST(WireTest, DateIsTheIMFFixdateInGMT) {
  EXPECT_EQ(FormatHttpDate(1797728523), "Sun, 20 Dec 2026 01:02:03 GMT");
  EXPECT_EQ(FormatHttpDate(0), "Thu, 01 Jan 1970 00:00:00 GMT");
  EXPECT_EQ(HttpDate().size(), std::string_view("Sun, 20 Dec 2026 01:02:03 GMT").size());
}

}  // namespace
}  // namespace zelkova::server
