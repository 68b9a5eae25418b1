#include "server/v1/handler.h"

#include "server/v1/payload.h"

namespace zelkova::server::v1 {

Result<util::ParsedRequest> Handler::ParseRequest(const util::Request& request,
                                                  bool logPayload) const {
  return util::ParseRequestWith(request, logPayload, getRecordsFromRequestBody);
}

}  // namespace zelkova::server::v1
