#include "http/client/deadline.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/recycling_allocator.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>

#include "http/client/connection.h"

namespace zelkova::http::client::detail {

namespace asio = boost::asio;
using boost::system::error_code;

// The state comes from the thread's cache of Asio's recycling allocator, as handlers and coroutine
// frames do: one per request, given back at its end, it seldom needs the heap.
Deadline::Deadline(const asio::any_io_executor& executor, Clock::time_point at)
    : state_(std::allocate_shared<State>(asio::recycling_allocator<State>())),
      timer_(executor, at) {
  state_->timer = &timer_;
  arm();
}

Deadline::~Deadline() {
  state_->guarded = nullptr;
  state_->timer = nullptr;
  timer_.cancel();
}

bool Deadline::Expired() const { return state_->expired; }

void Deadline::Guard(Connection* connection) {
  state_->guarded = connection;
  if (connection != nullptr && state_->expired) connection->Abort();
}

void Deadline::arm() {
  timer_.async_wait([state = state_](const error_code& ec) {
    if (ec) return;  // cancelled: the request ended, or a Wait took the timer over
    state->expired = true;
    if (state->guarded != nullptr) state->guarded->Abort();
  });
}

asio::awaitable<bool> Deadline::Wait() {
  if (state_->expired) co_return false;
  state_->waiting = true;
  timer_.cancel();  // the guard's wait ends; this one takes its place until it is woken
  auto [ec] = co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable));
  state_->waiting = false;
  if (!ec) {
    state_->expired = true;
    co_return false;
  }
  arm();
  co_return true;
}

void Deadline::Wake() {
  if (state_->waiting) timer_.cancel();
}

void Deadline::Waker::operator()() const {
  if (state_->waiting && state_->timer != nullptr) state_->timer->cancel();
}

}  // namespace zelkova::http::client::detail
