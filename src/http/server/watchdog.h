#pragma once

// The deadline of what a connection does now, kept by a coroutine of its own beside the
// connection's: when the deadline passes, it cancels what is in progress on the socket, so that
// the read or write there ends and TimedOut tells why. The connection moves the deadline as it
// goes from one thing to the next; one that moves later costs no timer operation, only one that
// comes sooner wakes the watchdog.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <memory>

namespace zelkova::http::server {

class Watchdog {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr Clock::time_point kNever = Clock::time_point::max();

  // Watches `socket`, which outlives it, with a timer on the socket's executor.
  explicit Watchdog(boost::asio::ip::tcp::socket& socket);
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  // Sets the deadline of what the connection does now; kNever for none.
  void Arm(Clock::time_point deadline);
  // Whether the deadline passed and cancelled what was in progress, since it was last moved.
  bool TimedOut() const { return timedOut_; }
  // Wakes Run, which ends once the socket is closed.
  void Stop() { timer_.cancel(); }

  // Waits for the current deadline, and when it has passed cancels what is in progress on the
  // socket. Woken early or before a deadline that moved later, it waits again; it ends when the
  // socket is closed. `owner`, what holds the watchdog, is kept as long as it runs.
  boost::asio::awaitable<void> Run(std::shared_ptr<void> owner);

 private:
  boost::asio::ip::tcp::socket& socket_;
  // The one timer of the connection, waited on by Run alone.
  boost::asio::steady_timer timer_;
  Clock::time_point deadline_ = kNever;  // of what is in progress; kNever once it has passed
  Clock::time_point timerAt_ = kNever;   // when Run's wait ends
  bool timedOut_ = false;                // the deadline cancelled what was in progress
};

}  // namespace zelkova::http::server
