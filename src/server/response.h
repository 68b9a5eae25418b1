#pragma once

// A response as a route handler builds it, and the writer through which it reaches the client.

#include <string>
#include <utility>
#include <vector>

#include "base/result.h"

namespace zelkova::server {

struct Response {
  unsigned status = 200;
  // Sent in this order, after which the HTTP layer adds Date, Content-Length and, where the
  // connection ends, "Connection: close".
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// Sends one response for one request. A handler writes at most once; the result is the error of
// the write itself (the connection failed while the response went out).
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  virtual Status Write(Response response) = 0;
};

inline constexpr const char* kTextPlain = "text/plain; charset=utf-8";

}  // namespace zelkova::server
