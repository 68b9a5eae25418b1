#include "http/client/pool.h"

#include <algorithm>
#include <boost/system/error_code.hpp>
#include <utility>

#include "http/client/deadline.h"

namespace zelkova::http::client::detail {

namespace asio = boost::asio;

Pool::Pool(const asio::any_io_executor& executor, Limits limits, std::shared_ptr<TlsContext> tls)
    : limits_(limits),
      tls_(std::move(tls)),
      self_(std::make_shared<Pool*>(this)),
      idleTimer_(std::in_place, executor) {}

Pool::~Pool() { *self_ = nullptr; }

asio::awaitable<std::unique_ptr<Connection>> Pool::Acquire(const std::string& origin,
                                                           Deadline& deadline) {
  if (auto c = take(origin)) co_return c;
  Origin& o = origins_[origin];  // stays: an origin with waiters is never erased
  Waiter waiter{&deadline, nullptr};
  auto at = o.waiters.insert(o.waiters.end(), &waiter);
  // Leaves the queue however the wait ends (the loop may also destroy the waiting request); a
  // place granted after the deadline passed goes on to the next in line.
  struct Leave {
    Pool& pool;
    Origin& o;
    std::list<Waiter*>::iterator at;
    Waiter& waiter;
    ~Leave() {
      if (waiter.queued) o.waiters.erase(at);
      if (waiter.granted != nullptr) pool.GiveBack(std::move(waiter.granted));
    }
  } leave{*this, o, at, waiter};
  while (waiter.granted == nullptr) {
    if (!co_await deadline.Wait()) co_return nullptr;
  }
  if (deadline.Expired()) co_return nullptr;
  co_return std::move(waiter.granted);
}

std::unique_ptr<Connection> Pool::take(const std::string& origin) {
  for (std::size_t i = idle_.size(); i-- > 0;) {
    if (idle_[i].connection->origin != origin) continue;
    std::unique_ptr<Connection> c = std::move(idle_[i].connection);
    idle_.erase(idle_.begin() + static_cast<std::ptrdiff_t>(i));
    return c;
  }
  Origin& o = origins_[origin];
  // Without waiters ahead: a place that came free went to them first.
  if (o.open >= limits_.connections || !o.waiters.empty()) return nullptr;
  ++o.open;
  return std::make_unique<Connection>(origin);
}

void Pool::hand(Origin& o, std::unique_ptr<Connection> connection) {
  Waiter* first = o.waiters.front();
  o.waiters.pop_front();
  first->queued = false;
  first->granted = std::move(connection);
  first->deadline->Wake();
}

void Pool::release(std::unique_ptr<Connection> connection) {
  auto it = origins_.find(connection->origin);
  if (it == origins_.end()) return;
  Origin& o = it->second;
  if (!o.waiters.empty()) return hand(o, std::move(connection));
  if (--o.open == 0) origins_.erase(it);
}

void Pool::GiveBack(std::unique_ptr<Connection> connection) {
  if (shutDown_) return;
  if (!connection->Open() || limits_.idle == 0) {
    connection->Close();
    return release(std::move(connection));
  }
  auto it = origins_.find(connection->origin);
  if (it != origins_.end() && !it->second.waiters.empty()) {
    return hand(it->second, std::move(connection));
  }
  idle_.push_back(Kept{std::move(connection), Clock::now()});
  if (idle_.size() > limits_.idle) dropOldest();
  armIdleTimer();
}

void Pool::dropOldest() {
  std::unique_ptr<Connection> oldest = std::move(idle_.front().connection);
  idle_.pop_front();
  oldest->Close();
  release(std::move(oldest));
}

Pool::Clock::time_point Pool::idleUntil(Clock::time_point since) const {
  // A timeout beyond the clock's range keeps a connection for as long as the pool lasts.
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - since);
  if (limits_.idleTimeout >= left) return Clock::time_point::max();
  return since + limits_.idleTimeout;
}

void Pool::armIdleTimer() {
  if (idleTimerArmed_ || idle_.empty() || !idleTimer_) return;
  idleTimerArmed_ = true;
  idleTimer_->expires_at(idleUntil(idle_.front().since));
  idleTimer_->async_wait([self = self_](const boost::system::error_code& ec) {
    Pool* pool = *self;
    if (pool == nullptr) return;  // the pool has gone
    pool->idleTimerArmed_ = false;
    if (!ec) pool->closeIdle();  // otherwise cancelled: the pool shuts down
  });
}

void Pool::closeIdle() {
  const Clock::time_point now = Clock::now();
  while (!idle_.empty() && idleUntil(idle_.front().since) <= now) dropOldest();
  armIdleTimer();
}

void Pool::Shutdown() {
  shutDown_ = true;
  idle_.clear();
  // The timer goes while every service of the loop is still there; the handler of a wait under way
  // is dropped with the loop's other handlers, never run.
  idleTimer_.reset();
}

PoolService::PoolService(asio::execution_context& context) : service(context) {}

PoolService::~PoolService() = default;

Pool& PoolService::For(std::uint64_t key, const std::weak_ptr<const void>& owner,
                       const asio::any_io_executor& executor, Pool::Limits limits,
                       const std::shared_ptr<TlsContext>& tls) {
  // A client that has gone has no request under way (each holds its client), so its pool is idle.
  std::erase_if(pools_, [](const auto& entry) { return entry.second.owner.expired(); });
  auto [it, made] = pools_.try_emplace(key);
  if (made) it->second = Entry{owner, std::make_unique<Pool>(executor, limits, tls)};
  return *it->second.pool;
}

void PoolService::shutdown() {
  for (auto& [key, entry] : pools_) entry.pool->Shutdown();
}

}  // namespace zelkova::http::client::detail
