#pragma once

// Texts as JSON strings. A JSON text must be UTF-8, so each byte that does not begin a valid UTF-8
// sequence becomes U+FFFD; a homeserver would otherwise refuse the whole event.

#include <boost/json/string.hpp>
#include <string>
#include <string_view>

namespace zelkova::matrix {

// The length of the longest valid UTF-8 prefix of `text`: text.size() when all of it is valid.
size_t ValidUTF8Prefix(std::string_view text);

// `text` with every invalid byte replaced by U+FFFD; valid UTF-8 is returned unchanged.
std::string ValidUTF8(std::string_view text);

inline boost::json::string JsonText(std::string_view text) {
  // Nearly every text is valid, and is copied once.
  if (ValidUTF8Prefix(text) == text.size()) return boost::json::string(text);
  return boost::json::string(ValidUTF8(text));
}

}  // namespace zelkova::matrix
