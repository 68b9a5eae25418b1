#pragma once

// A request as the routes see it, the response a route builds, and the writer through which the
// response reaches the client.

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/budget.h"
#include "base/result.h"

namespace zelkova::http::server {

// A request, handed to its route once the body has been read (or failed to be read). The server
// reads the body under the request deadline; the outcome travels here.
struct Request {
  std::string method;
  std::string target;  // as received: the path, then "?" and the query string when there is one
  std::vector<std::pair<std::string, std::string>> headers;
  Result<std::string> body{std::string{}};  // the body bytes, or the read's own error
  // The share of the in-flight budget this request holds (its body); what the route decodes from
  // the body may be added to it. Empty when the server runs without a budget.
  std::shared_ptr<MemoryLease> memory;
};

struct Response {
  unsigned status = 200;
  // Sent in this order, after which the server adds Date, Content-Length and, where the
  // connection ends, "Connection: close".
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// Sends one response for one request, on the connection's event loop. A route writes at most
// once; the result is the error of the write itself (the connection failed while the response
// went out). A response that is ready only after the write deadline is not sent: the connection
// closes and the result is empty, so the route's own outcome stands.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  virtual boost::asio::awaitable<Status> Write(Response response) = 0;
};

inline constexpr const char* kTextPlain = "text/plain; charset=utf-8";

}  // namespace zelkova::http::server
