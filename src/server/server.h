#pragma once

// The webhook server: the routes, the bearer check, the counting of every webhook's outcome, and
// the run from the first log line to the orderly shutdown.

#include <boost/asio/awaitable.hpp>
#include <memory>

#include "base/context.h"
#include "base/result.h"
#include "cfg/settings.h"
#include "http/server/message.h"
#include "http/server/server.h"
#include "matrix/matrix.h"
#include "server/metrics/collector.h"
#include "server/util/http.h"
#include "service/forwarder.h"

namespace zelkova::server {

class Server {
 public:
  Server(ContextPtr ctx, matrix::WriteCloserPtr matrixWriteCloser, cfg::AppSettings appSettings);
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Listens on ServerHost:ServerPort and serves until the context is cancelled, then logs out of
  // Matrix and drains the HTTP server within 5 seconds. Every failure on the way is fatal, so the
  // result is always empty.
  Status Start();

  // The route handler of the three webhook paths, awaited on the connection's event loop.
  boost::asio::awaitable<void> HandleGrafanaAlert(const util::RequestHandler& handler,
                                                  http::server::ResponseWriter& response,
                                                  const util::Request& request);
  // The work of one accepted webhook; writes the 200 itself.
  boost::asio::awaitable<Status> handleGrafanaAlertInner(const util::RequestHandler& handler,
                                                         http::server::ResponseWriter& response,
                                                         const util::Request& request);
  // The bearer check; true when no scheme is configured.
  bool isAuthorised(const util::Request& request) const;

  // The four routes over the given payload handlers (Start uses the legacy and unified ones).
  http::server::Routes BuildRoutes(const util::RequestHandler& legacy,
                                   const util::RequestHandler& unified);

  const std::shared_ptr<metrics::Collector>& MetricsCollector() const { return metricsCollector; }

 private:
  ContextPtr ctx;
  matrix::WriteCloserPtr matrixWriteCloser;
  const cfg::AppSettings appSettings;
  service::Forwarder alertForwarder;
  std::shared_ptr<metrics::Collector> metricsCollector;
};

// Builds the forwarder over the writer and a fresh collector. Does no I/O and cannot fail.
Server BuildServer(ContextPtr ctx, matrix::WriteCloserPtr matrixWriteCloser,
                   cfg::AppSettings appSettings);

}  // namespace zelkova::server
