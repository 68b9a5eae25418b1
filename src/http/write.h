#pragma once

// Writing a message to a plain TCP socket, for the server's answers and the client's requests
// alike.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>

namespace zelkova::http {

// Writes all of `buffers` to `socket` (a TCP socket of Asio's). A message of ordinary size fits in
// the socket's send buffer, so one non-blocking write_some usually takes it whole: the write then
// ends here, whereas async_write, even when it writes at once, posts its completion, and each
// posted completion costs the loop a poll of its descriptors (epoll_wait) before it runs. Only
// what that write leaves goes by async_write. The socket is put in non-blocking mode, where its
// synchronous calls never wait; its asynchronous ones work as before. The result is the error, as
// async_write gives it.
template <class Socket, class ConstBuffers>
boost::asio::awaitable<boost::system::error_code> WriteWhole(Socket& socket,
                                                             const ConstBuffers& buffers) {
  boost::system::error_code ec;
  if (!socket.non_blocking()) socket.non_blocking(true, ec);
  const std::size_t total = boost::asio::buffer_size(buffers);
  std::size_t written = 0;
  if (!ec && total != 0) written = socket.write_some(buffers, ec);
  if (ec == boost::asio::error::would_block || ec == boost::asio::error::try_again) ec = {};
  if (ec || written == total) co_return ec;
  boost::beast::buffers_suffix<ConstBuffers> rest(buffers);
  rest.consume(written);
  auto [error, n] = co_await boost::asio::async_write(
      socket, rest, boost::asio::as_tuple(boost::asio::use_awaitable));
  co_return error;
}

}  // namespace zelkova::http
