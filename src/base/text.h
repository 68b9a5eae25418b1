#pragma once

// The byte-level text helpers of protocol code: ASCII digits and letters, as ports, schemes and
// numbers are written; ASCII case, as HTTP field names, codings and settings compare it; the
// blanks around HTTP's field values and list items; hex digits, as chunk sizes and escapes write
// them; and counts as log lines and refusals write them. None of them looks at the locale, and a
// byte outside ASCII is only ever equal to itself.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace zelkova {

// Whether the byte is '0' to '9'.
constexpr bool IsAsciiDigit(char c) { return c >= '0' && c <= '9'; }

// Whether the byte is 'A' to 'Z' or 'a' to 'z'.
constexpr bool IsAsciiAlpha(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// 'A' to 'Z' as 'a' to 'z'; every other byte as it is.
constexpr char AsciiLower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// The text with 'A' to 'Z' as 'a' to 'z'.
inline std::string AsciiLower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = AsciiLower(c);
  return out;
}

// Whether the two texts are the same but for the case of ASCII letters.
constexpr bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  }
  return true;
}

// The text without the blanks (spaces and tabs) at either end.
constexpr std::string_view TrimBlanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// The value of a hex digit of either case, or -1 for any other byte.
constexpr int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A count as log lines and refusals show it, its thousands set apart by commas: "1 alert",
// "2,000,000 alerts".
inline std::string CountOf(std::uint64_t n, std::string_view one, std::string_view many) {
  const std::string digits = std::to_string(n);
  std::string out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out.push_back(',');
    out.push_back(digits[i]);
  }
  out.push_back(' ');
  out += n == 1 ? one : many;
  return out;
}

}  // namespace zelkova
