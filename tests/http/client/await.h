#pragma once

// The client's requests on a test's event loop. EventLoop hands results over through a future,
// which asks for a value it can make without the coroutine (Result has none): these carry the
// result in an optional and take it out again.

#include <boost/asio/awaitable.hpp>
#include <future>
#include <optional>
#include <utility>

#include "support/event_loop.h"

namespace zelkova::http::client::test {

template <class T>
boost::asio::awaitable<std::optional<T>> optionally(boost::asio::awaitable<T> coroutine) {
  co_return co_await std::move(coroutine);
}

// Runs the coroutine on the loop and returns its result.
template <class T>
T Await(testing::EventLoop& loop, boost::asio::awaitable<T> coroutine) {
  return *loop.Run(optionally(std::move(coroutine)));
}

// Starts the coroutine on the loop; Take(future) waits for its result.
template <class T>
std::future<std::optional<T>> Start(testing::EventLoop& loop, boost::asio::awaitable<T> coroutine) {
  return loop.Start(optionally(std::move(coroutine)));
}

template <class T>
T Take(std::future<std::optional<T>>& future) {
  return *future.get();
}

}  // namespace zelkova::http::client::test
