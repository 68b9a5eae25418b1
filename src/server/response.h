#pragma once

// A response as a route handler builds it, and the writer through which it reaches the client:
// the HTTP server's own.

#include "http/server/message.h"

namespace zelkova::server {

using Response = http::server::Response;
using ResponseWriter = http::server::ResponseWriter;
using http::server::kTextPlain;

}  // namespace zelkova::server
