#pragma once

// An event loop on a thread of its own, for tests of code that awaits: Run hands a coroutine to
// the loop and blocks the test's thread until it is done, so a test reads like the blocking calls
// it replaces while the code under test runs on a loop as it does in the service.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <thread>
#include <utility>

namespace zelkova::testing {

class EventLoop {
 public:
  EventLoop() : work_(boost::asio::make_work_guard(context_)), thread_([this] { context_.run(); }) {}
  ~EventLoop() {
    work_.reset();
    context_.stop();
    thread_.join();
  }
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  boost::asio::io_context& Context() { return context_; }

  // Runs the coroutine on the loop and returns its result; an exception it throws is rethrown.
  template <class T>
  T Run(boost::asio::awaitable<T> coroutine) {
    return boost::asio::co_spawn(context_, std::move(coroutine), boost::asio::use_future).get();
  }

  // Starts the coroutine on the loop; the future has its result.
  template <class T>
  auto Start(boost::asio::awaitable<T> coroutine) {
    return boost::asio::co_spawn(context_, std::move(coroutine), boost::asio::use_future);
  }

 private:
  boost::asio::io_context context_{1};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::thread thread_;
};

}  // namespace zelkova::testing
