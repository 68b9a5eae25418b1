#pragma once

// How the server words addresses and system errors in its error texts and log lines.

#include <fmt/format.h>

#include <boost/asio/ip/tcp.hpp>
#include <string>

#include "base/text.h"

namespace zelkova::http::server {

// "Connection reset by peer" as error texts have it: "connection reset by peer".
inline std::string LowerFirst(std::string text) {
  if (!text.empty()) text[0] = AsciiLower(text[0]);
  return text;
}

// "127.0.0.1:8080", "[::1]:8080".
inline std::string EndpointText(const boost::asio::ip::tcp::endpoint& ep) {
  auto addr = ep.address();
  if (addr.is_v6()) return fmt::format("[{}]:{}", addr.to_string(), ep.port());
  return fmt::format("{}:{}", addr.to_string(), ep.port());
}

}  // namespace zelkova::http::server
