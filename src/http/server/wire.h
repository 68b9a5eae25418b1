#pragma once

// The bytes of a response as they go out on the connection.

#include <string>
#include <string_view>

#include "http/server/message.h"

namespace zelkova::http::server {

// The status line with the standard reason phrase, the response's headers in their order (a
// repeated name kept together after its first, values without their leading and trailing blanks;
// a Date, Content-Length or Connection of the route's own gives way to the server's, and "chunked"
// leaves a Transfer-Encoding), Date, Content-Length (the body's size, also for a HEAD request)
// and, where the connection ends on HTTP/1.1, "Connection: close" (where it stays open on
// HTTP/1.0, "Connection: keep-alive"), then the blank line: the head as Beast's serializer writes
// it. An ordinary head (every one the server makes) is written directly; any other goes through
// Beast. Appended to `out`, so that a connection can write every head into the same buffer.
// Throws, as Beast does, for a status over 999 and for a name or value over 65,533 bytes.
void AppendResponseHead(std::string& out, unsigned version, const Response& response,
                        std::string_view date, bool keepAlive);

// The same, as a string of its own.
std::string SerializeResponseHead(unsigned version, const Response& response, std::string_view date,
                                  bool keepAlive);

// The value of the Date header for the current second, "Sun, 20 Dec 2026 01:02:03 GMT".
// Formatted once per second in each thread.
std::string_view HttpDate();

// The same for a given time (seconds since the epoch).
std::string FormatHttpDate(long long unixSeconds);

}  // namespace zelkova::http::server
