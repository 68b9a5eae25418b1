#pragma once

// The request handler for the unified payload.

#include "server/util/http.h"

namespace zelkova::server::v1 {

// Stateless: one instance serves every request, also concurrently.
class Handler final : public util::RequestHandler {
 public:
  Result<util::ParsedRequest> ParseRequest(const util::Request& request,
                                           bool logPayload) const override;
};

}  // namespace zelkova::server::v1
