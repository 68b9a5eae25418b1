// The bytes of a response, for every status, header set, version, keep-alive choice and HEAD
// request the server uses: the head as Beast's serializer writes it, then the body.

#include "http/server/wire.h"

#include <gtest/gtest.h>

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <stdexcept>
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

// The head as Beast's serializer writes it, which the server's own writer must match byte for
// byte: how the server built its heads before it wrote them itself.
std::string beastHead(unsigned version, const Response& response, std::string_view date,
                      bool keepAlive) {
  namespace beast = boost::beast;
  namespace bhttp = beast::http;
  bhttp::response<bhttp::empty_body> res;
  res.version(version);
  res.result(response.status);
  for (const auto& [name, value] : response.headers) res.insert(name, value);
  res.set(bhttp::field::date, date);
  res.content_length(response.body.size());
  res.keep_alive(keepAlive);
  std::string bytes;
  bhttp::serializer<false, bhttp::empty_body> serializer(res);
  beast::error_code ec;
  while (!ec && !serializer.is_done()) {
    serializer.next(ec, [&](beast::error_code& error, const auto& buffers) {
      error = {};
      std::size_t n = 0;
      for (auto buffer : beast::buffers_range_ref(buffers)) {
        bytes.append(static_cast<const char*>(buffer.data()), buffer.size());
        n += buffer.size();
      }
      serializer.consume(n);
    });
  }
  return bytes;
}

// Every status code, and header sets that take each of Beast's rules: repeated names, blanks
// around values, and the route's own Date, Content-Length, Transfer-Encoding and Connection.
TEST(WireTest, TheHeadIsWhatBeastsSerializerWrites) {
  const Headers headerSets[] = {
      {},
      {{"Content-Type", "text/plain; charset=utf-8"}},
      {{"Content-Type", "text/plain; charset=utf-8"}, {"X-Content-Type-Options", "nosniff"}},
      {{"Location", "/a/b?roomId=%21x"}, {"Content-Type", "text/html; charset=utf-8"}},
      {{"Allow", "GET, HEAD"}, {"Content-Type", "text/plain; charset=utf-8"}},
      {{"Retry-After", "5"}},
      {{"X-A", "1"}, {"X-B", "2"}, {"x-a", "3"}, {"X-C", "4"}, {"X-B", "5"}, {"X-A", "6"}},
      {{"X-Blank", "  padded\t "}, {"X-Empty", ""}, {"X-Only-Blanks", " \t "}},
      {{"date", "yesterday"}, {"Content-Type", "text/plain"}, {"DATE", "today"}},
      {{"content-length", "7"}, {"X-A", "1"}},
      {{"Connection", "keep-alive"}},
      {{"Connection", "close"}},
      {{"connection", " Upgrade , close"}, {"X-A", "1"}},
      {{"Connection", "keep-alive, upgrade"}, {"Connection", "close"}},
      {{"Connection", ",,"}},
      {{"Connection", "\"quoted\", x"}},
      {{"Transfer-Encoding", "chunked"}},
      {{"Transfer-Encoding", "gzip, chunked"}, {"X-A", "1"}},
      {{"transfer-encoding", "chunked, gzip"}},
      {{"Transfer-Encoding", "gzip"}, {"Transfer-Encoding", "chunked"}},
      {{"Transfer-Encoding", ""}},
      {{"Transfer-Encoding", "chunked"},
       {"Connection", "x"},
       {"Date", "d"},
       {"Content-Length", "1"}},
  };
  const char* bodies[] = {"", "OK"};
  int checked = 0;
  for (unsigned code = 0; code <= 999; ++code) {
    for (const auto& headers : headerSets) {
      for (const char* body : bodies) {
        for (unsigned version : {10u, 11u}) {
          for (bool keepAlive : {false, true}) {
            Response r;
            r.status = code;
            r.headers = headers;
            r.body = body;
            const std::string want =
                beastHead(version, r, "Sun, 20 Dec 2026 01:02:03 GMT", keepAlive);
            std::string got = "left";  // appended to, not replaced
            AppendResponseHead(got, version, r, "Sun, 20 Dec 2026 01:02:03 GMT", keepAlive);
            ASSERT_EQ(got, "left" + want) << code << " " << version << " " << keepAlive << " "
                                          << (headers.empty() ? "" : headers[0].first);
            ++checked;
          }
        }
      }
    }
  }
  EXPECT_EQ(checked, 1000 * 22 * 2 * 2 * 2);
}

// What Beast refused, the writer refuses with the same exceptions.
TEST(WireTest, WhatBeastRefusedIsRefused) {
  struct Case {
    unsigned status;
    Headers headers;
    std::string what;
  };
  const Case cases[] = {
      {1000, {}, "invalid status-code"},
      {200, {{std::string(65534, 'n'), "v"}}, "field name too large"},
      {200, {{"X-A", std::string(65534, 'v')}}, "field value too large"},
      {200,
       {{"X-A", std::string(65534, 'v')}, {std::string(65534, 'n'), "v"}},
       "field value too large"},
  };
  for (const auto& c : cases) {
    Response r;
    r.status = c.status;
    r.headers = c.headers;
    std::string beastWhat, ownWhat;
    try {
      beastHead(11, r, "D", true);
    } catch (const std::exception& e) {
      beastWhat = e.what();
    }
    std::string out;
    try {
      AppendResponseHead(out, 11, r, "D", true);
    } catch (const std::exception& e) {
      ownWhat = e.what();
    }
    EXPECT_EQ(beastWhat, c.what);
    EXPECT_EQ(ownWhat, c.what);
  }
  Response longest;
  longest.headers = {{std::string(65533, 'n'), std::string(65533, 'v')}};
  std::string out;
  AppendResponseHead(out, 11, longest, "D", true);
  EXPECT_EQ(out, beastHead(11, longest, "D", true));
}

TEST(WireTest, DateIsTheIMFFixdateInGMT) {
  EXPECT_EQ(FormatHttpDate(1797728523), "Sun, 20 Dec 2026 01:02:03 GMT");
  EXPECT_EQ(FormatHttpDate(0), "Thu, 01 Jan 1970 00:00:00 GMT");
  EXPECT_EQ(HttpDate().size(), std::string_view("Sun, 20 Dec 2026 01:02:03 GMT").size());
}

}  // namespace
}  // namespace zelkova::http::server
