#pragma once

// The request as the payload handlers see it, the handler contract, and the helpers both payload
// handlers share.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/budget.h"
#include "base/result.h"
#include "model/alert.h"

namespace zelkova::server::util {

// An incoming webhook request, handed over by the HTTP layer once it has read (or failed to read)
// the body. The HTTP layer reads the body under the request deadline; the outcome travels here.
struct Request {
  std::string method;
  std::string target;  // as received: the path, then "?" and the query string when there is one
  std::vector<std::pair<std::string, std::string>> headers;
  Result<std::string> body{std::string{}};  // the body bytes, or the read's own error
  // The share of the in-flight budget this request holds (its body); what is decoded from the
  // body is added to it. Empty when the server runs without a budget.
  std::shared_ptr<MemoryLease> memory;
};

// What a payload handler makes of a request.
struct ParsedRequest {
  std::vector<std::string> roomIDs;
  std::vector<model::AlertData> alerts;
};

// A payload shape. Implementations keep no state; one instance serves every request, also
// concurrently.
class RequestHandler {
 public:
  virtual ~RequestHandler() = default;
  virtual Result<ParsedRequest> ParseRequest(const Request& request, bool logPayload) const = 0;
};

// Decodes "%XX" escapes (and, with plusIsBlank, "+" as a blank, as form data has it); empty when
// an escape is not "%" and two hex digits.
std::optional<std::string> PercentDecode(std::string_view s, bool plusIsBlank);

// Every value of the query parameter roomId, in order; "url param 'roomId' is missing" when the
// key does not occur. `url` is a request target or any URL: the query is what follows the first
// "?".
Result<std::vector<std::string>> GetRoomIDsFromURL(std::string_view url);

// The whole body, or the error of reading it. The view lasts as long as the request: the body is
// not copied, so that a large one is held once.
Result<std::string_view> GetRequestBodyAsBytes(const Request& request);

// Logs "<method> request received at URL: <target>", then writes the body and a line feed to
// standard output. Never fails.
void LogRequestPayload(const Request& request, std::string_view bodyBytes);

// The steps every payload handler takes, in this order: read the body, log it when asked (before
// anything is checked, so a request that fails below shows up too), take the rooms, then decode.
// The decoder gets the request's memory lease (null without one) to charge the records to.
using PayloadDecoder = std::function<Result<std::vector<model::AlertData>>(std::string_view body,
                                                                           MemoryLease* memory)>;
Result<ParsedRequest> ParseRequestWith(const Request& request, bool logPayload,
                                       const PayloadDecoder& decode);

}  // namespace zelkova::server::util
