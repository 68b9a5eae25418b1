#pragma once

// Shared by the Matrix writer's tests: the secrets they use, a redaction for any text that a
// failing assertion would print, and the event loop the writer's calls run on.

#include <boost/asio/awaitable.hpp>
#include <boost/json.hpp>
#include <string>
#include <string_view>
#include <utility>

#include "support/event_loop.h"

namespace zelkova::matrix {

// Never to be seen in a log line, an error text or a test's output.
inline const std::string kPassword = "pw-7Hq2-never-shown";
inline const std::string kToken = "tok-Zx81-never-shown";
inline const std::string kLoginToken = "tok-Lg55-never-shown";

inline std::string Redacted(std::string text) {
  for (const std::string* secret : {&kPassword, &kToken, &kLoginToken}) {
    for (size_t at; (at = text.find(*secret)) != std::string::npos;) {
      text.replace(at, secret->size(), "<redacted>");
    }
  }
  return text;
}

inline bool ContainsSecret(std::string_view text) {
  return text.find(kPassword) != std::string_view::npos ||
         text.find(kToken) != std::string_view::npos ||
         text.find(kLoginToken) != std::string_view::npos;
}

// Runs a writer's call on the one event loop of the test binary, as the server's loops run them,
// and blocks the calling thread (any number at once) until it is done.
template <class T>
T Await(boost::asio::awaitable<T> call) {
  static testing::EventLoop loop;
  return loop.Run(std::move(call));
}

inline boost::json::value ParseJson(std::string_view text) {
  boost::json::error_code ec;
  boost::json::value v = boost::json::parse(text, ec);
  return ec ? boost::json::value(nullptr) : v;
}

}  // namespace zelkova::matrix
