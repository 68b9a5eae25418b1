#pragma once

// A whole response as the server sends it, for tests that compare bytes: the server itself
// writes the head and the body from where each already is.

#include <string>
#include <string_view>

#include "http/server/message.h"
#include "http/server/wire.h"

namespace zelkova::testing {

// The head, then the body unless `headOnly`.
inline std::string SerializeResponse(unsigned version, const http::server::Response& response,
                                     std::string_view date, bool keepAlive, bool headOnly) {
  std::string bytes = http::server::SerializeResponseHead(version, response, date, keepAlive);
  if (!headOnly) bytes += response.body;
  return bytes;
}

}  // namespace zelkova::testing
