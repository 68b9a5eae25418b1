#include "base/text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "base/utf8.h"

namespace zelkova {
namespace {

constexpr std::string_view kUpper = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
constexpr std::string_view kLower = "abcdefghijklmnopqrstuvwxyz";

// The letter's place in the alphabet, or -1 for a byte that is no ASCII letter.
int letter(unsigned char c) {
  for (std::string_view alphabet : {kUpper, kLower}) {
    if (size_t i = alphabet.find(static_cast<char>(c)); i != std::string_view::npos) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

static_assert(AsciiLower('Q') == 'q' && EqualsIgnoringAsciiCase("Gzip", "gZIP") &&
              TrimBlanks(" x ") == "x" && HexDigitValue('F') == 15 && IsAsciiDigit('7') &&
              IsAsciiAlpha('q'));

// Letters are the 52 of ASCII alone: no byte of another script, nor "@", "[" or "`" beside them.
TEST(TextTest, LowersOnlyAsciiCapitals) {
  for (int c = 0; c < 256; ++c) {
    const auto byte = static_cast<char>(c);
    const bool upper = kUpper.find(byte) != std::string_view::npos;
    EXPECT_EQ(AsciiLower(byte), upper ? kLower[kUpper.find(byte)] : byte) << c;
    EXPECT_EQ(IsAsciiAlpha(byte), letter(static_cast<unsigned char>(c)) >= 0) << c;
  }
  EXPECT_EQ(AsciiLower("Content-TYPE: \xC3\x89t\xC3\xA9 [@Z]"),
            "content-type: \xC3\x89t\xC3\xA9 [@z]");
  EXPECT_EQ(AsciiLower(std::string_view()), "");
}

TEST(TextTest, ComparesIgnoringOnlyTheCaseOfAsciiLetters) {
  // Every pair of bytes: equal when they are the same byte or the same letter in either case.
  // Bytes that differ only in bit 0x20 but are no letters ("[" and "{", "@" and "`", 0xC9 and
  // 0xE9) stay different.
  for (int a = 0; a < 256; ++a) {
    for (int b = 0; b < 256; ++b) {
      const bool same = a == b || (letter(a) >= 0 && letter(a) == letter(b));
      const std::string x(1, static_cast<char>(a)), y(1, static_cast<char>(b));
      ASSERT_EQ(EqualsIgnoringAsciiCase(x, y), same) << a << " " << b;
    }
  }
  struct Case {
    std::string_view a, b;
    bool equal;
  };
  const Case cases[] = {
      {"", "", true},
      {"x-gzip", "X-GZip", true},
      {"Accept-Encoding", "accept-encoding", true},
      {"gzip", "gzi", false},
      {"gzip", "gzip ", false},
      {"", "a", false},
      {"\xC3\xA9", "\xC3\x89", false},  // é and É: no ASCII letters
      {std::string_view("a\0b", 3), std::string_view("A\0B", 3), true},
      {std::string_view("a\0b", 3), "ab", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EqualsIgnoringAsciiCase(c.a, c.b), c.equal) << c.a << " " << c.b;
    EXPECT_EQ(EqualsIgnoringAsciiCase(c.b, c.a), c.equal) << c.b << " " << c.a;
  }
}

TEST(TextTest, TrimsOnlySpacesAndTabsAtEitherEnd) {
  struct Case {
    std::string_view in, out;
  };
  const Case cases[] = {
      {"", ""},
      {" \t ", ""},
      {"gzip", "gzip"},
      {" \tq=0.5\t ", "q=0.5"},
      {"a b\tc", "a b\tc"},            // blanks inside stay
      {"\r\n\v\fx\f", "\r\n\v\fx\f"},  // no other white space goes
      {"\xC2\xA0x", "\xC2\xA0x"},      // nor U+00A0
  };
  for (const auto& c : cases) EXPECT_EQ(TrimBlanks(c.in), c.out) << c.in;
}

TEST(TextTest, HexDigitsOfEitherCaseHaveTheirValue) {
  constexpr std::string_view kDigits = "0123456789abcdef", kCapitals = "ABCDEF";
  for (int c = 0; c < 256; ++c) {
    const auto byte = static_cast<char>(c);
    int want = -1;
    if (size_t i = kDigits.find(byte); i != std::string_view::npos) want = static_cast<int>(i);
    if (size_t i = kCapitals.find(byte); i != std::string_view::npos)
      want = static_cast<int>(i) + 10;
    EXPECT_EQ(HexDigitValue(byte), want) << c;
    // The decimal digits are the first ten of them.
    EXPECT_EQ(IsAsciiDigit(byte), kDigits.substr(0, 10).find(byte) != std::string_view::npos) << c;
  }
}

TEST(TextTest, Utf8SequenceLengthTakesOnlyWellFormedSequences) {
  struct Case {
    std::string_view text;
    size_t length;
  };
  const Case cases[] = {
      {"a", 1},
      {std::string_view("\0", 1), 1},
      {"\x7F", 1},
      {"\xC2\x80", 2},
      {"\xDF\xBFz", 2},
      {"\xE0\xA0\x80", 3},
      {"\xED\x9F\xBF", 3},
      {"\xEF\xBF\xBD", 3},
      {"\xF0\x90\x80\x80", 4},
      {"\xF4\x8F\xBF\xBF", 4},
      {"\x80", 0},              // a continuation byte begins nothing
      {"\xC0\xAF", 0},          // overlong
      {"\xC1\xBF", 0},          // overlong
      {"\xE0\x9F\xBF", 0},      // overlong
      {"\xF0\x8F\xBF\xBF", 0},  // overlong
      {"\xED\xA0\x80", 0},      // surrogate
      {"\xF4\x90\x80\x80", 0},  // above U+10FFFF
      {"\xF5\x80\x80\x80", 0},
      {"\xFF", 0},
      {"\xC3", 0},  // cut short
      {"\xE2\x9C", 0},
      {"\xF0\x9F\x94", 0},
      {"\xC3z", 0},  // no continuation
      {"\xE2\x9Cz", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(Utf8SequenceLength(c.text), c.length) << c.text;
}

TEST(Utf8Test, CodePointOfEachLengthOfSequence) {
  const std::pair<std::string_view, char32_t> cases[] = {
      {"a", U'a'},
      {"\xC2\x85", 0x85},
      {"\xDF\xBF", 0x7FF},
      {"\xE2\x80\xA8", 0x2028},
      {"\xEF\xBF\xBD", 0xFFFD},
      {"\xF0\x9F\x92\x94", 0x1F494},
      {"\xF4\x8F\xBF\xBF", 0x10FFFF},
  };
  for (const auto& [text, cp] : cases) {
    EXPECT_EQ(Utf8CodePoint(text, Utf8SequenceLength(text)), cp) << text;
  }
}

TEST(CountOfTest, CountsReadWithThousandsGrouped) {
  const std::pair<std::uint64_t, std::string> cases[] = {
      {0, "0 alerts"},
      {1, "1 alert"},
      {2, "2 alerts"},
      {999, "999 alerts"},
      {1000, "1,000 alerts"},
      {1398101, "1,398,101 alerts"},
      {100000, "100,000 alerts"},
      {18446744073709551615u, "18,446,744,073,709,551,615 alerts"},
  };
  for (const auto& [n, want] : cases) EXPECT_EQ(CountOf(n, "alert", "alerts"), want);
}

}  // namespace
}  // namespace zelkova
