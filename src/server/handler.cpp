// The webhook handling: the credentials' check, payload handler, counting, forwarding, and the
// answer.

#include <fmt/format.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/text.h"
#include "log/log.h"
#include "server/server.h"
#include "server/signature.h"

namespace zelkova::server {

using http::server::kTextPlain;
using http::server::Response;
using http::server::ResponseWriter;

namespace {

Response emptyResponse(unsigned status) {
  Response r;
  r.status = status;
  return r;
}

// Compares without stopping at the first difference, so the time taken does not tell an attacker
// how much of a guessed credential was right.
bool constantTimeEquals(std::string_view a, std::string_view b) {
  volatile unsigned char diff = a.size() == b.size() ? 0 : 1;
  const size_t n = a.size() > b.size() ? a.size() : b.size();
  for (size_t i = 0; i < n; ++i) {
    unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
    unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
    diff = diff | static_cast<unsigned char>(x ^ y);
  }
  return diff == 0;
}

// How long a client refused for lack of memory should wait. What fills the budget are requests in
// flight, each bounded by the 10-second request deadline and most done in milliseconds, so a few
// seconds let the set in flight turn over without keeping Grafana's retry waiting long.
constexpr const char* kRetryAfterSeconds = "5";

// One webhook may make at most this many sends (rooms × alerts): one unauthenticated request must
// not keep the bot sending for hours. Grafana sends every alert of a group unless the contact
// point's Max Alerts is set.
constexpr std::size_t kMaxSends = 10000;

// A body over the size limit, or one that would take more memory decoded than is ever allowed, is
// refused as such (Grafana retries a 500 in vain); one that does not fit beside the requests in
// flight now is asked to come back later.
Response failureResponse(const Error& err) {
  switch (err.kind()) {
    case ErrorKind::TooLarge:
      return emptyResponse(413);
    case ErrorKind::Overloaded: {
      Response r = emptyResponse(503);
      r.headers = {{"Retry-After", kRetryAfterSeconds}};
      return r;
    }
    case ErrorKind::Failed:
      break;
  }
  return emptyResponse(500);
}

}  // namespace

bool Server::bearerMatches(const util::Request& request) const {
  std::string_view value;
  for (const auto& [name, v] : request.headers) {
    if (EqualsIgnoringAsciiCase(name, "Authorization")) {
      value = TrimBlanks(v);
      break;
    }
  }
  const std::string expected = "Bearer " + appSettings.AuthCredentials;
  return constantTimeEquals(value, expected);
}

std::optional<std::string_view> Server::refusal(const util::Request& request) const {
  switch (authKind) {
    case cfg::AuthKind::None:
      return std::nullopt;
    case cfg::AuthKind::Bearer:
      if (bearerMatches(request)) return std::nullopt;
      return "credentials do not match";
    case cfg::AuthKind::Hmac: {
      const auto now = std::chrono::system_clock::now();
      const SignatureCheck check =
          request.body.ok()
              ? CheckSignature(request.headers, *request.body, appSettings.AuthCredentials, now)
              : CheckSignatureHead(request.headers, now);
      if (check == SignatureCheck::Valid) return std::nullopt;
      return ReasonOf(check);
    }
  }
  return std::nullopt;
}

bool Server::readsBody(const util::Request& head) const {
  switch (authKind) {
    case cfg::AuthKind::None:
      return true;
    case cfg::AuthKind::Bearer:
      return bearerMatches(head);
    case cfg::AuthKind::Hmac:
      // The signature is over the body: what the head shows is checked now, the rest once the
      // body is read within its usual limits.
      return CheckSignatureHead(head.headers, std::chrono::system_clock::now()) ==
             SignatureCheck::Valid;
  }
  return true;
}

boost::asio::awaitable<void> Server::HandleGrafanaAlert(const util::RequestHandler& handler,
                                                        ResponseWriter& response,
                                                        const util::Request& request) {
  if (const auto reason = refusal(request)) {
    log::Printf("unauthorised request ({})", *reason);
    (void)co_await response.Write(emptyResponse(401));
    co_return;
  }
  if (auto err = co_await handleGrafanaAlertInner(handler, response, request)) {
    metricsCollector->IncrementFailure();
    log::Print(err->message());
    // When the 200 went out already, this write is refused and the client keeps its 200.
    (void)co_await response.Write(failureResponse(*err));
    co_return;
  }
  metricsCollector->IncrementSuccess();
}

boost::asio::awaitable<Status> Server::handleGrafanaAlertInner(const util::RequestHandler& handler,
                                                               ResponseWriter& response,
                                                               const util::Request& request) {
  auto parsed = handler.ParseRequest(request, appSettings.LogPayload);
  if (!parsed) co_return parsed.error();
  const std::size_t rooms = parsed->roomIDs.size(), alerts = parsed->alerts.size();
  // A room alias costs one more request, its lookup in the room directory.
  std::size_t lookups = 0;
  for (const std::string& room : parsed->roomIDs) lookups += room.starts_with('#') ? 1 : 0;
  if (alerts != 0 && (rooms > kMaxSends / alerts || rooms * alerts > kMaxSends - lookups)) {
    co_return Error(fmt::format("webhook refused: {} × {} would make {}, over the limit of {} per "
                                "webhook",
                                CountOf(rooms, "room", "rooms"), CountOf(alerts, "alert", "alerts"),
                                CountOf(rooms * alerts + lookups, "send", "sends"),
                                CountOf(kMaxSends, "send", "sends")),
                    ErrorKind::TooLarge);
  }
  metricsCollector->RecordAlerts(parsed->alerts);
  const model::WebhookFields* fields = parsed->fields ? &*parsed->fields : nullptr;
  if (auto err = co_await alertForwarder.ForwardEvents(parsed->roomIDs, parsed->alerts, fields)) {
    co_return err;
  }
  Response ok;
  ok.status = 200;
  // Built in place: a list of pairs would make each header's strings twice.
  ok.headers.emplace_back("Content-Type", kTextPlain);
  ok.body = "OK";
  co_return co_await response.Write(std::move(ok));
}

}  // namespace zelkova::server
