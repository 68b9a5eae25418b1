#include "http/server/watchdog.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace zelkova::http::server {

namespace net = boost::asio;

Watchdog::Watchdog(net::ip::tcp::socket& socket) : socket_(socket), timer_(socket.get_executor()) {}

// When Run's wait already ends before the new deadline, Run finds it when it wakes; only an
// earlier one needs it woken now.
void Watchdog::Arm(Clock::time_point deadline) {
  if (deadline == deadline_) return;
  deadline_ = deadline;
  timedOut_ = false;
  if (deadline < timerAt_) timer_.cancel();
}

net::awaitable<void> Watchdog::Run(std::shared_ptr<void>) {
  while (socket_.is_open()) {
    timerAt_ = deadline_;
    timer_.expires_at(deadline_);
    co_await timer_.async_wait(net::as_tuple(net::use_awaitable));
    if (!socket_.is_open()) break;
    if (deadline_ != kNever && Clock::now() >= deadline_) {
      deadline_ = kNever;
      timedOut_ = true;
      boost::system::error_code ignored;
      socket_.cancel(ignored);
    }
  }
}

}  // namespace zelkova::http::server
