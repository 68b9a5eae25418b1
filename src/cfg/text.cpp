#include "cfg/text.h"

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <utility>

#include "base/utf8.h"

namespace zelkova::cfg {
namespace {

constexpr char32_t kInvalid = 0xFFFFFFFF;

// Decodes one code point at text[pos]; sets `size` to the bytes it takes. A malformed sequence
// (bad lead or continuation byte, overlong form, surrogate, beyond U+10FFFF, cut short) gives
// kInvalid with size 1.
char32_t decode(std::string_view text, std::size_t pos, std::size_t& size) {
  const std::size_t n = Utf8SequenceLength(text.substr(pos));
  size = n == 0 ? 1 : n;
  return n == 0 ? kInvalid : Utf8CodePoint(text.substr(pos), n);
}

std::vector<char32_t> codePoints(std::string_view text) {
  std::vector<char32_t> out;
  for (std::size_t pos = 0, size = 0; pos < text.size(); pos += size) {
    char32_t cp = decode(text, pos, size);
    // Distinct stand-ins for invalid bytes, so that two different bad bytes still differ.
    out.push_back(cp == kInvalid ? 0x110000 + static_cast<unsigned char>(text[pos]) : cp);
  }
  return out;
}

// Code points at or above U+00A0 that a terminal would not show as a visible character.
bool printable(char32_t cp) {
  struct Range {
    char32_t lo, hi;
  };
  // clang-format off
  static constexpr Range kHidden[] = {
      {0x00A0, 0x00A0},   {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},
      {0x06DD, 0x06DD},   {0x070F, 0x070F},   {0x1680, 0x1680},   {0x180E, 0x180E},
      {0x2000, 0x200F},   {0x2028, 0x202F},   {0x205F, 0x2064},   {0x2066, 0x206F},
      {0x3000, 0x3000},   {0xD800, 0xF8FF},   {0xFEFF, 0xFEFF},   {0xFFF0, 0xFFFB},
      {0xFFFE, 0xFFFF},   {0x110BD, 0x110BD}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A},
      {0xE0000, 0xE007F}, {0xF0000, 0x10FFFF},
  };
  // clang-format on
  for (const auto& r : kHidden) {
    if (cp >= r.lo && cp <= r.hi) return false;
  }
  return (cp & 0xFFFE) != 0xFFFE;  // U+xFFFE and U+xFFFF are non-characters in every plane
}

void appendHex(std::string& out, std::uint32_t value, int digits) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) out += kHex[(value >> shift) & 0xF];
}

bool isBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

}  // namespace

std::string quote(std::string_view text) {
  std::string out = "\"";
  for (std::size_t pos = 0, size = 0; pos < text.size(); pos += size) {
    const char32_t cp = decode(text, pos, size);
    if (cp == kInvalid) {
      out += "\\x";
      appendHex(out, static_cast<unsigned char>(text[pos]), 2);
      continue;
    }
    // clang-format off
    switch (cp) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\a': out += "\\a"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\v': out += "\\v"; continue;
      default: break;
    }
    // clang-format on
    if (cp < 0x20 || cp == 0x7F) {
      out += "\\x";
      appendHex(out, cp, 2);
    } else if (cp < 0x80 || (cp >= 0xA0 && printable(cp))) {
      out.append(text.substr(pos, size));
    } else if (cp < 0x10000) {
      out += "\\u";
      appendHex(out, cp, 4);
    } else {
      out += "\\U";
      appendHex(out, cp, 8);
    }
  }
  out += '"';
  return out;
}

std::size_t textWidth(std::string_view text) {
  std::size_t width = 0;
  for (std::size_t pos = 0, size = 0; pos < text.size(); pos += size, ++width) {
    decode(text, pos, size);
  }
  return width;
}

std::size_t editDistance(std::string_view a, std::string_view b) {
  const auto x = codePoints(a), y = codePoints(b);
  // One row of the classic table: row[j] is the distance between the prefix of x seen so far
  // and the first j code points of y.
  std::vector<std::size_t> row(y.size() + 1);
  std::iota(row.begin(), row.end(), std::size_t{0});
  for (std::size_t i = 1; i <= x.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= y.size(); ++j) {
      const std::size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (x[i - 1] == y[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[y.size()];
}

std::vector<std::string> wrapText(std::string_view text, int width) {
  std::vector<std::string> words;
  for (std::size_t pos = 0; pos < text.size();) {
    while (pos < text.size() && isBlank(text[pos])) ++pos;
    std::size_t end = pos;
    while (end < text.size() && !isBlank(text[end])) ++end;
    if (end > pos) words.emplace_back(text.substr(pos, end - pos));
    pos = end;
  }
  std::vector<std::string> lines;
  if (words.empty()) return lines;
  if (width < 1) {
    std::string line = words[0];
    for (std::size_t i = 1; i < words.size(); ++i) line += ' ' + words[i];
    lines.push_back(std::move(line));
    return lines;
  }
  const auto limit = static_cast<std::size_t>(width);
  std::string line;
  std::size_t lineWidth = 0;
  for (const auto& word : words) {
    std::string_view rest = word;
    std::size_t restWidth = textWidth(rest);
    if (lineWidth > 0 && lineWidth + 1 + restWidth <= limit) {
      line += ' ';
      line += rest;
      lineWidth += 1 + restWidth;
      continue;
    }
    if (lineWidth > 0) lines.push_back(std::exchange(line, {}));
    // Cut a word that cannot fit any line into pieces of the full width.
    while (restWidth > limit) {
      std::size_t bytes = 0;
      for (std::size_t n = 0, size = 0; n < limit; ++n, bytes += size) decode(rest, bytes, size);
      lines.emplace_back(rest.substr(0, bytes));
      rest.remove_prefix(bytes);
      restWidth -= limit;
    }
    line = std::string(rest);
    lineWidth = restWidth;
  }
  lines.push_back(std::move(line));
  return lines;
}

}  // namespace zelkova::cfg
