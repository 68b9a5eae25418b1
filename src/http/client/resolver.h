#pragma once

// The addresses of a request's host. A literal address is its own answer. A name is resolved by
// the system's resolver, which blocks, on one thread for the whole process, started at the first
// name; its answer comes back to the request's loop. (Asio's async_resolve would start a hidden
// thread in every io_context that uses it: never on the loops.)

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <vector>

#include "base/result.h"

namespace zelkova::http::client::detail {

class Deadline;
struct Target;

// "request error: could not resolve host <host>: …" when the name has no address, "request
// error: timed out after <ms> ms" when the deadline passes first.
boost::asio::awaitable<Result<std::vector<boost::asio::ip::tcp::endpoint>>> Resolve(
    const Target& target, Deadline& deadline, std::chrono::milliseconds timeout);

}  // namespace zelkova::http::client::detail
