#include "http/client/resolver.h"

#include <fmt/format.h>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "http/client/connection.h"
#include "http/client/deadline.h"
#include "http/client/request.h"

namespace zelkova::http::client::detail {

namespace asio = boost::asio;
using boost::system::error_code;
using tcp = asio::ip::tcp;

namespace {

// One name being resolved. The request may give up (its deadline) before the answer comes: it
// then empties `loop`, and the answer goes nowhere.
struct Lookup {
  Lookup(std::string host, std::string port, asio::any_io_executor loop, Deadline::Waker wake)
      : host(std::move(host)),
        port(std::move(port)),
        loop(std::move(loop)),
        wake(std::move(wake)) {}

  const std::string host;
  const std::string port;
  std::mutex mu;
  asio::any_io_executor loop;  // guarded by mu; where the answer goes, until the request gives up
  Deadline::Waker wake;

  // Written on the resolver thread before the answer is posted to the loop, read on the loop.
  error_code ec;
  std::vector<tcp::endpoint> endpoints;
  bool done = false;  // on the loop
};

// The process's resolver thread, started at the first name. Never destroyed, so that a name that
// is still being resolved at exit holds nothing up and reaches nothing that is gone.
asio::thread_pool& resolverThread() {
  static asio::thread_pool* thread = new asio::thread_pool(1);
  return *thread;
}

void lookUp(const std::shared_ptr<Lookup>& lookup) {
  // Bounded by the system resolver's own timeouts; the request's deadline does not wait for it.
  tcp::resolver resolver(resolverThread().get_executor());
  error_code ec;
  auto results = resolver.resolve(lookup->host, lookup->port, tcp::resolver::numeric_service, ec);
  lookup->ec = ec;
  if (!ec) {
    for (const auto& entry : results) lookup->endpoints.push_back(entry.endpoint());
  }
  std::lock_guard lock(lookup->mu);
  if (!lookup->loop) return;
  asio::post(lookup->loop, [lookup] {
    lookup->done = true;
    lookup->wake();
  });
}

}  // namespace

asio::awaitable<Result<std::vector<tcp::endpoint>>> Resolve(const Target& target,
                                                            Deadline& deadline,
                                                            std::chrono::milliseconds timeout) {
  if (target.hostIsAddress) {
    error_code ec;
    auto address = asio::ip::make_address(target.host, ec);
    if (ec) {
      co_return Error(
          fmt::format("request error: could not resolve host {}: {}", target.host, ec.message()));
    }
    co_return std::vector<tcp::endpoint>{
        tcp::endpoint(address, static_cast<unsigned short>(std::stoul(target.port)))};
  }

  auto lookup = std::make_shared<Lookup>(target.host, target.port,
                                         co_await asio::this_coro::executor, deadline.MakeWaker());
  struct GiveUp {
    Lookup& lookup;
    ~GiveUp() {
      std::lock_guard lock(lookup.mu);
      lookup.loop = {};
    }
  } giveUp{*lookup};
  asio::post(resolverThread(), [lookup] { lookUp(lookup); });
  while (!lookup->done) {
    if (!co_await deadline.Wait()) co_return Error("request error: " + TimedOut(timeout));
  }
  if (lookup->ec) {
    co_return Error(fmt::format("request error: could not resolve host {}: {}", target.host,
                                lookup->ec.message()));
  }
  co_return std::move(lookup->endpoints);
}

}  // namespace zelkova::http::client::detail
