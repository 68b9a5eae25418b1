#pragma once

// The responses the server writes itself: refusals of what cannot be read as a request, and the
// answers to requests for no route.

#include <cstddef>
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

}  // namespace zelkova::http::server
