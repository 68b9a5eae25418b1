/*
 * Sends a response as one gathered write of head and body, and drains a closing connection after
 * it; both run under a deadline armed on the connection's watchdog.
 */
#include "http/server/reply.h"

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <string>

#include "http/server/wire.h"
#include "http/write.h"

namespace zelkova::http::server {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using ErrorCode = boost::system::error_code;

namespace {

constexpr auto kNoThrow = net::as_tuple(net::use_awaitable);
constexpr std::size_t kLingerChunk = 16 * 1024;

}  // namespace

net::awaitable<ErrorCode> Reply::Write(tcp::socket& socket, Watchdog& watchdog, std::string& head,
                                       const Response& response, bool readToEnd,
                                       bool shuttingDown) {
  if (!readToEnd) closeAfter_ = true;
  // Settled before the head is built, so the head and a later KeepsOpen agree; once false it stays
  // false.
  keepAlive_ = keepAlive_ && !closeAfter_ && !shuttingDown;
  head.clear();
  AppendResponseHead(head, version_, response, HttpDate(), keepAlive_);
  const std::array<net::const_buffer, 2> bytes = {
      net::buffer(head), headOnly_ ? net::const_buffer() : net::buffer(response.body)};
  watchdog.Arm(deadline_);
  ErrorCode ec = co_await WriteWhole(socket, bytes);
  // Only after the write, since `bytes` points into `head`; clear() would keep the capacity, the
  // swap frees it.
  if (head.capacity() > kKeptHeadRoom) std::string().swap(head);
  // The socket may be closed while a successful write waits to resume this coroutine.
  if (!ec && !socket.is_open()) ec = net::error::operation_aborted;
  co_return ec;
}

net::awaitable<void> Linger(tcp::socket& socket, Watchdog& watchdog,
                            boost::beast::flat_buffer& buffer) {
  ErrorCode ec;
  socket.shutdown(tcp::socket::shutdown_send, ec);
  if (ec) co_return;
  // Armed once, outside the loop, so a client that keeps sending cannot extend the linger.
  watchdog.Arm(Watchdog::Clock::now() + kLingerTime);
  for (;;) {
    // Emptying the buffer before each prepare keeps it from growing with what is dropped.
    buffer.consume(buffer.size());
    auto [error, n] = co_await socket.async_read_some(buffer.prepare(kLingerChunk), kNoThrow);
    if (!socket.is_open() || error) co_return;
  }
}

}  // namespace zelkova::http::server
