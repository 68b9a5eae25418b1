#include "server/server.h"

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <utility>

#include "base/text.h"
#include "exposition/exposition.h"
#include "log/log.h"
#include "server/v0/handler.h"
#include "server/v1/handler.h"

namespace zelkova::server {

using http::server::kTextPlain;
using http::server::Response;
using http::server::ResponseWriter;

namespace {

constexpr auto kShutdownTimeout = std::chrono::seconds(5);

// What the webhook bodies being read or handled, and the records decoded from them, may hold at
// once across all connections. Grafana's alerts decode to about the size they had in the body, so
// some four bodies at the 32 MiB cap fit at once, or thousands of the usual ones of some tens of
// KiB, while a flood of large bodies, or of small ones that decode to millions of records, cannot
// take the host's memory.
constexpr std::uint64_t kInFlightMemory = std::uint64_t{256} << 20;

std::string firstHeader(const util::Request& request, std::string_view name) {
  for (const auto& [n, v] : request.headers) {
    if (EqualsIgnoringAsciiCase(n, name)) return v;
  }
  return {};
}

Response scrapeMetrics(const util::Request& request) {
  auto scrape = exposition::Scrape(firstHeader(request, "Accept-Encoding"));
  Response r;
  r.status = static_cast<unsigned>(scrape.status);
  r.headers = {{"Content-Type", std::move(scrape.contentType)}};
  if (!scrape.contentEncoding.empty()) {
    r.headers.emplace_back("Content-Encoding", std::move(scrape.contentEncoding));
  }
  r.body = std::move(scrape.body);
  return r;
}

// The answer of /healthz and /readyz: "ok" or "draining" to GET and HEAD (whose body the HTTP
// layer leaves out), 405 to every other method. Neither needs the webhook credentials nor is
// counted.
Response healthAnswer(const util::Request& head, bool ok) {
  Response r;
  if (head.method != "GET" && head.method != "HEAD") {
    r.status = 405;
    r.headers = {{"Allow", "GET, HEAD"}, {"Content-Type", kTextPlain}};
    r.body = "405 Method Not Allowed";
    return r;
  }
  r.status = ok ? 200 : 503;
  r.headers.emplace_back("Content-Type", kTextPlain);
  r.body = ok ? "ok" : "draining";
  return r;
}

}  // namespace

Server::Server(ContextPtr ctx, matrix::WriteCloserPtr matrixWriteCloser,
               cfg::AppSettings appSettings, std::unique_ptr<store::Store> sentEvents,
               std::optional<formatter::Template> messageTemplate)
    : ctx(std::move(ctx)),
      matrixWriteCloser(std::move(matrixWriteCloser)),
      appSettings(std::move(appSettings)),
      authKind(cfg::AuthKindOf(this->appSettings.AuthScheme)),
      sentEvents(std::move(sentEvents)),
      messageTemplate(std::move(messageTemplate)),
      alertForwarder(service::NewForwarder(
          this->appSettings, this->matrixWriteCloser->GetWriter(), this->sentEvents.get(),
          this->messageTemplate ? &*this->messageTemplate : nullptr)),
      metricsCollector(metrics::NewCollector()) {}

Server BuildServer(ContextPtr ctx, matrix::WriteCloserPtr matrixWriteCloser,
                   cfg::AppSettings appSettings, std::unique_ptr<store::Store> sentEvents,
                   std::optional<formatter::Template> messageTemplate) {
  return Server(std::move(ctx), std::move(matrixWriteCloser), std::move(appSettings),
                std::move(sentEvents), std::move(messageTemplate));
}

http::server::Routes Server::BuildRoutes(const util::RequestHandler& legacy,
                                         const util::RequestHandler& unified) {
  auto webhook = [this](const util::RequestHandler& handler) {
    http::server::Route route;
    // The body of a request whose head fails the check of the credentials is never read; its 401
    // is answered at once.
    route.readBody = [this](const util::Request& head) { return readsBody(head); };
    route.handle = [this, &handler](ResponseWriter& response, const util::Request& request) {
      return HandleGrafanaAlert(handler, response, request);
    };
    return route;
  };
  http::server::Routes routes;
  routes.emplace("/api/v0/forward", webhook(legacy));
  routes.emplace("/api/v1/standard", webhook(legacy));
  routes.emplace("/api/v1/unified", webhook(unified));
  http::server::Route metricsRoute;
  metricsRoute.immediate = scrapeMetrics;
  routes.emplace("/metrics", std::move(metricsRoute));
  http::server::Route healthRoute;
  healthRoute.immediate = [](const util::Request& head) { return healthAnswer(head, true); };
  routes.emplace("/healthz", std::move(healthRoute));
  // Ready from the first request on (none is served before the start-up is done and the listener
  // accepts) until the first SIGINT cancels the context.
  http::server::Route readyRoute;
  readyRoute.immediate = [this](const util::Request& head) {
    return healthAnswer(head, !ctx->Cancelled());
  };
  routes.emplace("/readyz", std::move(readyRoute));
  return routes;
}

Status Server::Start() {
  log::Print("starting webserver ...");
  log::Printf("resolve mode set to: {}", cfg::ToString(appSettings.ResolveMode));

  // What a template sees is decoded only where there is one.
  const v0::Handler legacyHandler(messageTemplate.has_value());
  const v1::Handler unifiedHandler(messageTemplate.has_value());
  MemoryBudget inFlight(kInFlightMemory);  // outlives the server, which hands out its leases
  http::server::Options options;
  options.budget = &inFlight;
  std::unique_ptr<http::server::Server> httpServer;
  try {
    httpServer =
        std::make_unique<http::server::Server>(BuildRoutes(legacyHandler, unifiedHandler), options);
  } catch (const std::exception& e) {
    // No thread or event queue for a loop (a limit on threads or on memory): nothing could be
    // served.
    log::Fatal(fmt::format("server error: starting the event loops: {}", e.what()));
  }
  http::server::Server& http = *httpServer;

  exposition::RegisterInDefaultRegistry(metricsCollector);
  if (alertForwarder.HasStore()) {
    exposition::RegisterInDefaultRegistry(
        std::make_shared<metrics::StoreCollector>([this] { return alertForwarder.StoreErrors(); }));
  }
  const std::string serverAddr =
      fmt::format("{}:{}", appSettings.ServerHost, appSettings.ServerPort);

  http.OnServeError(
      [](const Error& err) { log::Fatal(fmt::format("server error: {}\n", err.message())); });
  log::Printf("webserver listening at {}", serverAddr);
  log::Print("ready");
  // Binds, then leaves the accepting to the event loops. A failure comes after "ready", where a
  // listener started beside the log lines would report it too.
  if (auto err = http.Listen(serverAddr)) {
    log::Fatal(fmt::format("server error: {}\n", err->message()));
  }

  ctx->Wait();
  log::Print("shutting down ...");
  // The logout's time counts against the drain's deadline, but does not cut the logout short.
  const auto deadline = std::chrono::steady_clock::now() + kShutdownTimeout;
  if (auto err = matrixWriteCloser->Close()) {
    log::Fatal(fmt::format("matrix client logout failed: {}", err->message()));
  }
  if (auto err = http.Shutdown(deadline)) {
    log::Fatal(fmt::format("server shutdown failed: {}", err->message()));
  }
  // After the last webhook of the drain, and before the event loops that called it go.
  if (sentEvents) sentEvents->Close();
  return Status{};
}

}  // namespace zelkova::server
