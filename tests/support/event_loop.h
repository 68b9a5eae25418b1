#pragma once

// Event loops for tests of code that awaits. EventLoop is a loop on a thread of its own: Run hands
// a coroutine to it and blocks the test's thread until it is done, so a test reads like the
// blocking calls it replaces while the code under test runs on a loop as it does in the service.
// RunToEnd runs a coroutine on a fresh loop on the calling thread.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <utility>

namespace zelkova::testing {

namespace detail {

// Spawns the coroutine on the context; `done` is called with its outcome on the loop. The result
// is kept in an optional, since co_spawn itself asks a coroutine's result to have a default value,
// which a Result has not.
template <class T, class Done>
void Spawn(boost::asio::io_context& context, boost::asio::awaitable<T> coroutine,
           std::optional<T>& result, Done done) {
  boost::asio::co_spawn(
      context,
      [&result, c = std::move(coroutine)]() mutable -> boost::asio::awaitable<void> {
        result.emplace(co_await std::move(c));
      },
      std::move(done));
}

}  // namespace detail

class EventLoop {
 public:
  EventLoop()
      : work_(boost::asio::make_work_guard(context_)), thread_([this] { context_.run(); }) {}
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
    return Start(std::move(coroutine)).get();
  }

  // Starts the coroutine on the loop; the future has its result, or the exception it threw.
  template <class T>
  std::future<T> Start(boost::asio::awaitable<T> coroutine) {
    auto done = std::make_shared<std::promise<T>>();
    auto result = std::make_shared<std::optional<T>>();
    std::future<T> future = done->get_future();
    detail::Spawn(context_, std::move(coroutine), *result, [done, result](std::exception_ptr e) {
      if (e) {
        done->set_exception(e);
      } else {
        done->set_value(std::move(**result));
      }
    });
    return future;
  }

 private:
  boost::asio::io_context context_{1};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::thread thread_;
};

// Runs the coroutine on a fresh event loop on the calling thread until it is done, for code whose
// awaits complete without a peer (fakes that answer at once) or whose peers run elsewhere.
template <class T>
T RunToEnd(boost::asio::awaitable<T> coroutine) {
  boost::asio::io_context context{1};
  std::optional<T> result;
  std::exception_ptr error;
  detail::Spawn(context, std::move(coroutine), result,
                [&error](std::exception_ptr e) { error = e; });
  context.run();
  if (error) std::rethrow_exception(error);
  return std::move(*result);
}

// The same for a coroutine without a result.
inline void RunToEnd(boost::asio::awaitable<void> coroutine) {
  boost::asio::io_context context{1};
  std::exception_ptr error;
  boost::asio::co_spawn(context, std::move(coroutine),
                        [&error](std::exception_ptr e) { error = e; });
  context.run();
  if (error) std::rethrow_exception(error);
}

}  // namespace zelkova::testing
