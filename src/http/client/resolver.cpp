#include "http/client/resolver.h"

#include <fmt/format.h>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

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

  // Written on the resolver thread before the answer is posted to the loop, read on the loop
  // (and only after `done`).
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

// Requests that open connections at once to the same name wait for one lookup, not one each:
// a burst of sends on fresh connections (three hundred webhooks at once, each with a connection
// of its own) would otherwise queue as many lookups on the one thread. A lookup in flight takes
// every request for its host and port that comes before it ends; the next one after it asks the
// system again, so nothing is remembered beyond the lookup itself.
class Flights {
 public:
  // Adds the request to the lookup in flight for its host and port; true when there was none and
  // the caller starts it.
  bool Join(const std::shared_ptr<Lookup>& lookup) {
    std::lock_guard lock(mu_);
    auto& waiters = inFlight_[key(*lookup)];
    waiters.push_back(lookup);
    return waiters.size() == 1;
  }

  // Ends the lookup of `first`'s host and port: every request that joined it.
  std::vector<std::shared_ptr<Lookup>> End(const Lookup& first) {
    std::lock_guard lock(mu_);
    auto it = inFlight_.find(key(first));
    std::vector<std::shared_ptr<Lookup>> waiters = std::move(it->second);
    inFlight_.erase(it);
    return waiters;
  }

 private:
  static std::string key(const Lookup& lookup) { return lookup.host + '\n' + lookup.port; }

  std::mutex mu_;
  std::map<std::string, std::vector<std::shared_ptr<Lookup>>> inFlight_;  // guarded by mu_
};

Flights& flights() {
  static Flights* all = new Flights();  // never destroyed, like the thread that uses it
  return *all;
}

// On the resolver thread: one lookup for every request that joined it, each answered on its
// own loop unless it has given up.
void lookUp(const std::shared_ptr<Lookup>& first) {
  // Bounded by the system resolver's own timeouts; the request's deadline does not wait for it.
  tcp::resolver resolver(resolverThread().get_executor());
  error_code ec;
  auto results = resolver.resolve(first->host, first->port, tcp::resolver::numeric_service, ec);
  std::vector<tcp::endpoint> endpoints;
  if (!ec) {
    for (const auto& entry : results) endpoints.push_back(entry.endpoint());
  }
  for (const auto& lookup : flights().End(*first)) {
    lookup->ec = ec;
    lookup->endpoints = endpoints;
    std::lock_guard lock(lookup->mu);
    if (!lookup->loop) continue;
    asio::post(lookup->loop, [lookup] {
      lookup->done = true;
      lookup->wake();
    });
  }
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
  if (flights().Join(lookup)) asio::post(resolverThread(), [lookup] { lookUp(lookup); });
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
