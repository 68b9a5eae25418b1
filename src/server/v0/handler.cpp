#include "server/v0/handler.h"

#include "server/v0/payload.h"

namespace zelkova::server::v0 {

Result<util::ParsedRequest> Handler::ParseRequest(const util::Request& request,
                                                  bool logPayload) const {
  return util::ParseRequestWith(
      request, logPayload,
      [](std::string_view body, MemoryLease* memory) -> Result<std::vector<model::AlertData>> {
        Result<alertPayload> payload = getAlertPayloadFromRequestBody(body, memory);
        if (!payload) return payload.error();
        std::vector<model::AlertData> records;
        records.push_back(std::move(*payload).ToForwarderData());
        return records;
      });
}

}  // namespace zelkova::server::v0
