#pragma once

// The bytes of a response as they go out on the connection.

#include <string>
#include <string_view>

#include "server/response.h"

namespace zelkova::server {

// The status line with the standard reason phrase, the response's headers in their order, Date,
// Content-Length (the body's size, also for a HEAD request) and, where the connection ends on
// HTTP/1.1, "Connection: close" (where it stays open on HTTP/1.0, "Connection: keep-alive"), a
// blank line and the body unless `headOnly`. These are the bytes Beast's serializer writes for
// the same message; headers that Beast would regroup or replace (a repeated name, a Date,
// Content-Length, Connection or Transfer-Encoding of the handler's own) go through Beast itself.
std::string SerializeResponse(unsigned version, const Response& response, std::string_view date,
                              bool keepAlive, bool headOnly);

// The same bytes, always through Beast's serializer.
std::string SerializeResponseWithBeast(unsigned version, const Response& response,
                                       std::string_view date, bool keepAlive, bool headOnly);

// The value of the Date header for the current second, "Sun, 20 Dec 2026 01:02:03 GMT".
// Formatted once per second in each thread.
std::string_view HttpDate();

// The same for a given time (seconds since the epoch).
std::string FormatHttpDate(long long unixSeconds);

}  // namespace zelkova::server
