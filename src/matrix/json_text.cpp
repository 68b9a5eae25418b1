#include "matrix/json_text.h"

#include <cstdint>
#include <cstring>

#include "base/utf8.h"

namespace zelkova::matrix {

size_t ValidUTF8Prefix(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    // Runs of ASCII, eight bytes at a time.
    while (i + 8 <= text.size()) {
      uint64_t word;
      std::memcpy(&word, text.data() + i, 8);
      if ((word & 0x8080808080808080ULL) != 0) break;
      i += 8;
    }
    if (i == text.size()) break;
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    size_t n = Utf8SequenceLength(text.substr(i));
    if (n == 0) return i;
    i += n;
  }
  return i;
}

std::string ValidUTF8(std::string_view text) {
  const size_t valid = ValidUTF8Prefix(text);
  std::string out;
  out.reserve(text.size());
  out.append(text.substr(0, valid));
  text.remove_prefix(valid);
  while (!text.empty()) {
    size_t n = Utf8SequenceLength(text);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      n = 1;
    } else {
      out.append(text.substr(0, n));
    }
    text.remove_prefix(n);
  }
  return out;
}

}  // namespace zelkova::matrix
