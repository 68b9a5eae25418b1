// The bytes of a response, for every status, header set, version, keep-alive choice and HEAD
// request the server uses: the head as Beast's serializer writes it, then the body.

#include "http/server/wire.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "http/server/response_bytes.h"

namespace zelkova::http::server {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

// What goes out, given the route's header fields as they are written.
std::string expectedBytes(unsigned version, unsigned status, std::string_view reason,
                          const std::string& fields, const std::string& body, bool keepAlive,
                          bool headOnly) {
  std::string bytes = version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
  bytes += std::to_string(status) + " " + std::string(reason) + "\r\n";
  bytes += fields;
  bytes += "Date: Sun, 20 Dec 2026 01:02:03 GMT\r\n";
  bytes += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  if (version == 11 && !keepAlive) bytes += "Connection: close\r\n";
  if (version == 10 && keepAlive) bytes += "Connection: keep-alive\r\n";
  bytes += "\r\n";
  if (!headOnly) bytes += body;
  return bytes;
}

// The route's headers in their order, except that Beast keeps a repeated name together and
// replaces the fields it writes itself.
TEST(WireTest, ResponsesAreTheStatusLineTheHeadersInOrderAndTheBody) {
  struct HeaderSet {
    Headers headers;
    std::string fields;  // as written
  };
  const HeaderSet headerSets[] = {
      {{}, ""},
      {{{"Content-Type", "text/plain; charset=utf-8"}},
       "Content-Type: text/plain; charset=utf-8\r\n"},
      {{{"Content-Type", "text/plain; charset=utf-8"}, {"X-Content-Type-Options", "nosniff"}},
       "Content-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: nosniff\r\n"},
      {{{"Location", "/a/b?roomId=x"}, {"Content-Type", "text/html; charset=utf-8"}},
       "Location: /a/b?roomId=x\r\nContent-Type: text/html; charset=utf-8\r\n"},
      {{{"Content-Type", "text/plain; version=0.0.4; charset=utf-8"}, {"Content-Encoding", "gzip"}},
       "Content-Type: text/plain; version=0.0.4; charset=utf-8\r\nContent-Encoding: gzip\r\n"},
      {{{"X-A", "1"}, {"X-B", "2"}, {"x-a", "3"}}, "X-A: 1\r\nx-a: 3\r\nX-B: 2\r\n"},
      {{{"Date", "yesterday"}, {"Content-Type", "text/plain"}}, "Content-Type: text/plain\r\n"},
      {{{"Connection", "keep-alive"}}, ""},
      {{{"Content-Length", "7"}}, ""},
      {{{"Transfer-Encoding", "chunked"}}, ""},
  };
  struct Status {
    unsigned code;
    const char* reason;
  };
  const Status statuses[] = {{200, "OK"},
                             {301, "Moved Permanently"},
                             {400, "Bad Request"},
                             {401, "Unauthorized"},
                             {404, "Not Found"},
                             {406, "Not Acceptable"},
                             {413, "Payload Too Large"},
                             {431, "Request Header Fields Too Large"},
                             {500, "Internal Server Error"},
                             {503, "Service Unavailable"},
                             {299, "<unknown-status>"}};
  const char* bodies[] = {"", "OK", "404 page not found\n",
                          "<a href=\"/x\">Moved Permanently</a>.\n\n"};
  int checked = 0;
  for (const auto& status : statuses) {
    for (const auto& set : headerSets) {
      for (const char* body : bodies) {
        for (unsigned version : {10u, 11u}) {
          for (bool keepAlive : {false, true}) {
            for (bool headOnly : {false, true}) {
              Response r;
              r.status = status.code;
              r.headers = set.headers;
              r.body = body;
              ASSERT_EQ(testing::SerializeResponse(version, r, "Sun, 20 Dec 2026 01:02:03 GMT",
                                                   keepAlive, headOnly),
                        expectedBytes(version, status.code, status.reason, set.fields, body,
                                      keepAlive, headOnly))
                  << status.code << " " << version << " " << keepAlive << " " << headOnly << " "
                  << set.fields << " " << body;
              ++checked;
            }
          }
        }
      }
    }
  }
  EXPECT_EQ(checked, 11 * 10 * 4 * 2 * 2 * 2);
  Response ok;
  ok.headers = {{"Content-Type", "text/plain; charset=utf-8"}};
  ok.body = "OK";
  EXPECT_EQ(testing::SerializeResponse(11, ok, "D", true, false),
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nDate: D\r\n"
            "Content-Length: 2\r\n\r\nOK");
  EXPECT_EQ(SerializeResponseHead(11, ok, "D", true),
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nDate: D\r\n"
            "Content-Length: 2\r\n\r\n");
}

TEST(WireTest, DateIsTheIMFFixdateInGMT) {
  EXPECT_EQ(FormatHttpDate(1797728523), "Sun, 20 Dec 2026 01:02:03 GMT");
  EXPECT_EQ(FormatHttpDate(0), "Thu, 01 Jan 1970 00:00:00 GMT");
  EXPECT_EQ(HttpDate().size(), std::string_view("Sun, 20 Dec 2026 01:02:03 GMT").size());
}

}  // namespace
}  // namespace zelkova::http::server
