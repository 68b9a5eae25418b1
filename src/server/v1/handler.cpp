#include "server/v1/handler.h"

#include "server/v1/payload.h"

namespace zelkova::server::v1 {

Result<util::ParsedRequest> Handler::ParseRequest(const util::Request& request,
                                                  bool logPayload) const {
  return util::ParseRequestWith(
      request, logPayload, [](std::string_view body) -> Result<std::vector<model::AlertData>> {
        Result<alertPayload> payload = getAlertPayloadFromRequestBody(body);
        if (!payload) return payload.error();
        return std::move(*payload).ToForwarderData();
      });
}

}  // namespace zelkova::server::v1
