#pragma once

// Texts as JSON strings. A JSON text must be UTF-8, so each byte that does not begin a valid UTF-8
// sequence becomes U+FFFD; a homeserver would otherwise refuse the whole event.

#include <boost/json/string.hpp>
#include <string>
#include <string_view>

namespace zelkova::matrix {

// `text` with every invalid byte replaced by U+FFFD; valid UTF-8 is returned unchanged.
std::string ValidUTF8(std::string_view text);

inline boost::json::string JsonText(std::string_view text) {
  return boost::json::string(ValidUTF8(text));
}

}  // namespace zelkova::matrix
