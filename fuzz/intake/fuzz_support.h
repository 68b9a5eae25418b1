#pragma once

// Checks shared by the intake fuzz targets.

#include <boost/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "base/result.h"

namespace zelkova::fuzz {

[[noreturn]] inline void Fail(const char* what, std::string_view detail = {}) {
  std::fprintf(stderr, "fuzz check failed: %s %.*s\n", what, static_cast<int>(detail.size()),
               detail.data());
  std::abort();
}

// Strict UTF-8, written independently of the decoder's own check.
inline bool ValidUtf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    uint32_t cp;
    size_t n;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c >> 5) == 0x6) {
      cp = c & 0x1F, n = 2;
    } else if ((c >> 4) == 0xE) {
      cp = c & 0x0F, n = 3;
    } else if ((c >> 3) == 0x1E) {
      cp = c & 0x07, n = 4;
    } else {
      return false;
    }
    if (i + n > s.size()) return false;
    for (size_t k = 1; k < n; ++k) {
      auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp < 0xE000)) return false;
    i += n;
  }
  return true;
}

// Our decoder and Boost.JSON must agree on whether a body is JSON at all. Boost refuses lone
// surrogate escapes, which we take, so bodies with \u escapes are left out; the depth limit is
// ours alone, and so is Boost's limit on exponents.
inline void CheckSyntaxAgreesWithBoost(std::string_view body, const Status& err) {
  if (body.find("\\u") != std::string_view::npos) return;
  std::string_view text = err ? std::string_view(err->message()) : std::string_view{};
  if (text.starts_with("json: too deeply nested")) return;
  bool ourSyntaxError = text.starts_with("json: syntax error");
  boost::json::parse_options opt;
  opt.allow_invalid_utf8 = true;
  opt.max_depth = 2 * 10000 + 10;
  boost::json::error_code ec;
  boost::json::parse(body, ec, {}, opt);
  // Boost refuses exponents beyond its own range (even 0e99999999999), which JSON allows.
  if (ec == boost::json::error::exponent_overflow) return;
  if (ourSyntaxError != static_cast<bool>(ec)) {
    Fail(
        ourSyntaxError ? "we refuse what Boost.JSON parses:" : "we accept what Boost.JSON refuses:",
        ourSyntaxError ? text : ec.message());
  }
}

inline void CheckErrorText(const Error& e) {
  const std::string& m = e.message();
  if (!(m.starts_with("json: syntax error at byte offset ") ||
        m.starts_with("json: wrong type for ") ||
        m.starts_with("json: too deeply nested at byte offset "))) {
    Fail("unexpected error text:", m);
  }
  if (m.find('\n') != std::string::npos) Fail("error text spans lines:", m);
  if (!ValidUtf8(m)) Fail("error text is not UTF-8:", m);
}

}  // namespace zelkova::fuzz
