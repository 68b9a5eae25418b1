#pragma once

// The bytes of a response as they go out on the connection.

#include <string>
#include <string_view>

#include "http/server/message.h"

namespace zelkova::http::server {

// The status line with the standard reason phrase, the response's headers in their order (Beast
// keeps a repeated name together and replaces a Date, Content-Length or Connection of the route's
// own), Date, Content-Length (the body's size, also for a HEAD request) and, where the connection
// ends on HTTP/1.1, "Connection: close" (where it stays open on HTTP/1.0, "Connection:
// keep-alive"), then the blank line: the head as Beast's serializer writes it.
std::string SerializeResponseHead(unsigned version, const Response& response, std::string_view date,
                                  bool keepAlive);

// The value of the Date header for the current second, "Sun, 20 Dec 2026 01:02:03 GMT".
// Formatted once per second in each thread.
std::string_view HttpDate();

// The same for a given time (seconds since the epoch).
std::string FormatHttpDate(long long unixSeconds);

}  // namespace zelkova::http::server
