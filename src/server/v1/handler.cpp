#include "server/v1/handler.h"

#include "server/v1/payload.h"

namespace zelkova::server::v1 {

Result<util::ParsedRequest> Handler::ParseRequest(const util::Request& request,
                                                  bool logPayload) const {
  Result<std::string> body = util::GetRequestBodyAsBytes(request);
  if (!body) return body.error();
  // Logged before anything is checked, so a request that fails below shows up too.
  if (logPayload) util::LogRequestPayload(request, *body);
  Result<std::vector<std::string>> rooms = util::GetRoomIDsFromURL(request.target);
  if (!rooms) return rooms.error();
  Result<alertPayload> payload = getAlertPayloadFromRequestBody(*body);
  if (!payload) return payload.error();

  util::ParsedRequest parsed;
  parsed.roomIDs = std::move(*rooms);
  parsed.alerts = std::move(*payload).ToForwarderData();
  return parsed;
}

}  // namespace zelkova::server::v1
