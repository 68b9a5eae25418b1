#include "http/client/client.h"

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/this_coro.hpp>
#include <exception>
#include <optional>
#include <utility>

#include "http/client/connection.h"
#include "http/client/deadline.h"
#include "http/client/pool.h"
#include "http/client/proxy.h"
#include "http/client/request.h"
#include "http/client/resolver.h"
#include "http/client/tls.h"

namespace zelkova::http::client {

namespace asio = boost::asio;
using detail::Connection;
using detail::Deadline;
using detail::Pool;

namespace {

// Keys the pools of each loop by client; a client made where another one was keeps no pool of it.
std::atomic<std::uint64_t> nextClient{1};

// A connection lent out for one request. On the way out it goes back to its pool; closed first,
// unless the request ended with an answer that leaves it as it should be (an exception may have
// left it anywhere). The deadline stops guarding it before it goes.
class Lease {
 public:
  Lease(Pool& pool, Deadline& deadline, std::unique_ptr<Connection> connection)
      : pool_(pool), deadline_(deadline), connection_(std::move(connection)) {
    deadline_.Guard(connection_.get());
  }
  ~Lease() {
    if (connection_ == nullptr) return;
    deadline_.Guard(nullptr);
    if (!keep_) connection_->Close();
    pool_.GiveBack(std::move(connection_));
  }
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;

  explicit operator bool() const { return connection_ != nullptr; }
  Connection& operator*() { return *connection_; }
  void Keep() { keep_ = true; }

 private:
  Pool& pool_;
  Deadline& deadline_;
  std::unique_ptr<Connection> connection_;
  bool keep_ = false;
};

}  // namespace

struct Client::Impl : std::enable_shared_from_this<Impl> {
  explicit Impl(Options options) : options(std::move(options)) {
    // A connection limit of 0 would leave every request waiting until its deadline.
    if (this->options.connectionLimit == 0) this->options.connectionLimit = 1;
  }

  Pool& poolOf(const asio::any_io_executor& executor) {
    auto& context = asio::query(executor, asio::execution::context);
    return asio::use_service<detail::PoolService>(context).For(
        key, weak_from_this(), executor,
        {options.idleConnections, options.connectionLimit, options.idleTimeout}, tls);
  }

  asio::awaitable<Result<Response>> send(std::string_view method, const detail::Target& target,
                                         std::string_view requestTarget, const Headers& headers,
                                         const std::string& body);

  Options options;
  const std::uint64_t key = nextClient.fetch_add(1, std::memory_order_relaxed);
  std::atomic<std::size_t> opened{0};
  const std::shared_ptr<detail::TlsContext> tls = std::make_shared<detail::TlsContext>();
};

asio::awaitable<Result<Response>> Client::Impl::send(std::string_view method,
                                                     const detail::Target& target,
                                                     std::string_view requestTarget,
                                                     const Headers& headers,
                                                     const std::string& body) {
  auto route = detail::RouteOf(options.proxies, target);
  if (!route) co_return route.error();
  if (auto err = detail::CheckHead(method, requestTarget, options.userAgent, headers)) {
    co_return *err;
  }

  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  Deadline deadline(executor, Deadline::Clock::now() + options.timeout);
  const detail::Context cx{executor, deadline, options.timeout, *tls, opened};
  Pool& pool = poolOf(executor);
  Lease lease(pool, deadline, co_await pool.Acquire(route->Key(target), deadline));
  if (!lease) co_return Error("request error: " + detail::TimedOut(options.timeout));
  Connection& c = *lease;
  if (c.Open() && !c.Reusable(std::chrono::steady_clock::now())) c.Close();
  for (int attempt = 0;; ++attempt) {
    if (!c.Open()) {
      auto endpoints = co_await detail::Resolve(route->Hop(target), deadline, options.timeout);
      if (!endpoints) co_return endpoints.error();
      if (auto err = co_await detail::Connect(c, target, *endpoints, cx, route->proxy)) {
        co_return *err;
      }
    }
    // The head goes into the connection's own buffer, which its earlier requests made large
    // enough.
    c.request.clear();
    detail::WriteHead(c.request, method, target, requestTarget, options.userAgent, headers,
                      body.size());
    if (route->proxy != nullptr && !target.tls) {
      detail::ToProxyForm(c.request, method, target, *route->proxy);
    }
    detail::Outcome outcome = co_await detail::Exchange(c, body, cx);
    // A kept connection that the server closed just as the request went out carried nothing: the
    // request goes once more on a new connection. (A Matrix send keeps its transaction ID, so the
    // homeserver would take a second copy as the same event.)
    if (!outcome.result && outcome.retry && attempt == 0) continue;
    lease.Keep();
    co_return std::move(outcome.result);
  }
}

Client::Client() : Client(Options{}) {}

Client::Client(Options options) : impl_(std::make_shared<Impl>(std::move(options))) {}

Client::~Client() = default;

std::size_t Client::ConnectionsOpened() const {
  return impl_->opened.load(std::memory_order_relaxed);
}

Result<Origin> Origin::Parse(const std::string& url) {
  auto target = detail::ParseTarget(url);
  if (!target) return target.error();
  return Origin(std::move(*target));
}

Result<const Proxy*> ProxyFor(const Proxies& proxies, const Origin& origin) {
  const detail::Target& t = origin.target_;
  return proxies.For(t.tls, t.host, t.port);
}

asio::awaitable<Result<Response>> Client::Do(std::string_view method, const Origin& origin,
                                             std::string_view target, const Headers& headers,
                                             const std::string& body) {
  // Held to the request's end, so that its pool is never taken for the pool of a client that
  // has gone.
  std::shared_ptr<Impl> impl = impl_;
  // Nothing a server sends may end the process: what throws fails this one request, and the
  // connection it used closes.
  try {
    co_return co_await impl->send(method, origin.target_, target, headers, body);
  } catch (const std::exception& e) {
    co_return Error(std::string("request error: ") + e.what());
  }
}

Result<Response> Client::DoBlocking(std::string_view method, const Origin& origin,
                                    std::string_view target, const Headers& headers,
                                    const std::string& body) {
  // The loop, and with it the pool and the connection, end when the request does: it stops then,
  // without waiting on the pool's timer for the connection given back.
  asio::io_context loop(1);
  std::optional<Result<Response>> result;
  std::exception_ptr failure;
  auto run = [&]() -> asio::awaitable<void> {
    result.emplace(co_await Do(method, origin, target, headers, body));
  };
  asio::co_spawn(loop, run(), [&](std::exception_ptr e) {
    failure = e;
    loop.stop();
  });
  loop.run();
  if (failure) std::rethrow_exception(failure);
  return std::move(*result);
}

}  // namespace zelkova::http::client
