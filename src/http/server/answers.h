#pragma once

// The responses the server writes itself: refusals of what cannot be read as a request, and the
// answers to requests for no route.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "http/framing.h"
#include "http/server/message.h"
#include "http/server/routing.h"

namespace zelkova::http::server {

// A text/plain answer.
Response PlainResponse(unsigned status, std::string body);

// The answer to a request whose framing is refused: 400, 431 or 501 as the fault has it.
Response Refusal(Fault fault);

// The answer to a head that does not fit beside the heads being read on other connections: the
// client may try again soon, when they have been answered.
Response Overloaded();

// The answer to a request for no route: 400 for a malformed target, 301 to a path's canonical
// spelling (414 where its Location would not fit in a head of `headerLimit` bytes), else 404.
Response Unrouted(const RouteResult& route, std::string_view method, std::size_t headerLimit);

// Says in the log which requests were answered 404, so that a client pointed at a wrong path (a
// trailing slash, "/") shows up: one line per request, at most `perSecond` a second across all
// loops; the first line of a later second follows one that says how many were left out (so a
// count is said once more 404s come). Thread-safe.
class NotFoundLog {
 public:
  explicit NotFoundLog(int perSecond = 5) : perSecond_(perSecond) {}
  NotFoundLog(const NotFoundLog&) = delete;
  NotFoundLog& operator=(const NotFoundLog&) = delete;

  // The method and the target's path (cut to 200 bytes; the log escapes what it must).
  void Note(std::string_view method, std::string_view target,
            std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

 private:
  const int perSecond_;
  std::mutex mu_;
  std::chrono::steady_clock::time_point windowStart_;
  int inWindow_ = 0;
  std::uint64_t leftOut_ = 0;
};

}  // namespace zelkova::http::server
