#pragma once

// Kept connections, one pool per event loop and client, touched only by its loop and so without
// a lock (the threading rule: README.md, "How it is built"). The pools of a loop live in an Asio
// service of the loop's io_context (PoolService), so that each loop has its own and they end with
// it; inside it they are keyed by client.
//
// Per origin at most `connections` are open at once (kept or lent out); a request beyond waits in
// order of arrival for one to come back or to close, which frees its place. Of the connections
// given back at most `idle` are kept (across origins), the most recently returned lent first, and
// a kept one that has not been lent out again for `idleTimeout` is closed. One timer per pool,
// armed for the connection kept longest, closes them.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "http/client/connection.h"

namespace zelkova::http::client::detail {

class Deadline;

class Pool {
 public:
  struct Limits {
    std::size_t idle = 0;
    std::size_t connections = 1;
    std::chrono::milliseconds idleTimeout = kIdleTimeout;
  };

  // `executor` is the loop's, for the pool's timer. `tls` is what the pool's connections were
  // made with: held so that a client that went away leaves none of its connections without it.
  Pool(const boost::asio::any_io_executor& executor, Limits limits,
       std::shared_ptr<TlsContext> tls);
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // A connection to `origin`: a kept one (which may have closed since: the caller looks), or a
  // closed one in a free place, which the caller connects. Waits for one while the origin has all
  // its places taken; nullptr when the deadline passes first.
  boost::asio::awaitable<std::unique_ptr<Connection>> Acquire(const std::string& origin,
                                                              Deadline& deadline);
  // Takes a connection back from Acquire: an open one is kept or handed to the first waiter, a
  // closed one frees its place (or goes as that place to the first waiter).
  void GiveBack(std::unique_ptr<Connection> connection);

  // Closes every kept connection and keeps none from now on, and lets the timer go: the loop
  // ends.
  void Shutdown();

 private:
  struct Waiter {
    Deadline* deadline;
    std::unique_ptr<Connection> granted;
    bool queued = true;
  };
  struct Origin {
    std::size_t open = 0;        // connections in its places, kept or lent out
    std::list<Waiter*> waiters;  // oldest first
  };
  using Clock = boost::asio::steady_timer::clock_type;
  struct Kept {
    std::unique_ptr<Connection> connection;
    Clock::time_point since;  // when it was given back
  };

  std::unique_ptr<Connection> take(const std::string& origin);
  // Gives the place that `connection` (closed) held to the origin's first waiter, or frees it.
  void release(std::unique_ptr<Connection> connection);
  void hand(Origin& o, std::unique_ptr<Connection> connection);
  // Closes the kept connection at the front, the one kept longest, and frees its place.
  void dropOldest();
  // When the connection kept since `since` has been idle too long.
  Clock::time_point idleUntil(Clock::time_point since) const;
  // Starts the timer's wait for the connection kept longest, unless one is under way or none is
  // kept. A wait that ends early (that connection was lent out or closed since) starts the next.
  void armIdleTimer();
  void closeIdle();

  const Limits limits_;
  const std::shared_ptr<TlsContext> tls_;
  bool shutDown_ = false;
  std::unordered_map<std::string, Origin> origins_;
  // The timer's handler holds the pool through this, and the pool clears it when it goes, so that
  // a handler that runs afterwards touches nothing.
  const std::shared_ptr<Pool*> self_;
  // Gone after Shutdown: the io_context's timer service may end before the pool does.
  std::optional<boost::asio::steady_timer> idleTimer_;
  bool idleTimerArmed_ = false;  // a wait is under way
  // Declared last, so that the kept connections close before the TLS context they were made with.
  // Oldest first: the back is lent first, the front closes first.
  std::deque<Kept> idle_;
};

// The pools of one io_context, made at its first request.
class PoolService : public boost::asio::execution_context::service {
 public:
  static inline boost::asio::execution_context::id id;

  explicit PoolService(boost::asio::execution_context& context);
  ~PoolService() override;

  // The pool of the client `key`, made with the loop's executor, the limits and TLS context when
  // it is the client's first request on this loop. Pools of clients that have gone (their `owner`
  // expired) are dropped on the way, with their kept connections.
  Pool& For(std::uint64_t key, const std::weak_ptr<const void>& owner,
            const boost::asio::any_io_executor& executor, Pool::Limits limits,
            const std::shared_ptr<TlsContext>& tls);

 private:
  // The io_context ends: kept connections close now, while its services still run; requests that
  // it destroys afterwards give their connections back to pools that take nothing more.
  void shutdown() override;

  struct Entry {
    std::weak_ptr<const void> owner;
    std::unique_ptr<Pool> pool;
  };
  std::map<std::uint64_t, Entry> pools_;
};

}  // namespace zelkova::http::client::detail
