#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cfg/text.h"

namespace zelkova::cfg {
namespace {

TEST(TextTest, Quote) {
  struct Case {
    std::string in, want;
  };
  // clang-format off
  const Case cases[] = {
      {"", R"("")"},
      {"0.0.0.0", R"("0.0.0.0")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x01\x1b\x7f", 4), R"("\x00\x01\x1b\x7f")"},
      {"caf\xc3\xa9 \xf0\x9f\x94\x8c", "\"caf\xc3\xa9 \xf0\x9f\x94\x8c\""},  // é and an emoji stay
      {"\xc2\x85", R"("\u0085")"},                // C1 control
      {"a\xc2\xa0" "b", R"("a\u00a0b")"},         // no-break space
      {"\xef\xbb\xbf", R"("\ufeff")"},            // byte order mark
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},    // language tag
      {"\xff", R"("\xff")"},                      // not UTF-8
      {"\xc3", R"("\xc3")"},                      // cut short
      {"\xc0\x80", R"("\xc0\x80")"},              // overlong
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},      // surrogate
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},       // the replacement character itself is printable
  };
  // clang-format on
  for (const auto& c : cases) EXPECT_EQ(quote(c.in), c.want) << c.want;
}

TEST(TextTest, EditDistance) {
  struct Case {
    std::string a, b;
    std::size_t want;
  };
  // clang-format off
  const Case cases[] = {
      {"", "", 0},          {"abc", "", 3},          {"", "abc", 3},
      {"kitten", "sitting", 3}, {"--hots", "--host", 2}, {"--hots", "--port", 3},
      {"-x", "-h", 1},      {"caf\xc3\xa9", "cafe", 1},
  };
  // clang-format on
  for (const auto& c : cases) {
    EXPECT_EQ(editDistance(c.a, c.b), c.want) << c.a << " / " << c.b;
    EXPECT_EQ(editDistance(c.b, c.a), c.want) << c.b << " / " << c.a;
  }
}

TEST(TextTest, WrapText) {
  struct Case {
    std::string text;
    int width;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"", 10, {}},
      {"   ", 10, {}},
      {"one two three", 20, {"one two three"}},
      {"one two three", 7, {"one two", "three"}},
      {"one  two\tthree", 8, {"one two", "three"}},
      {"one two three", 3, {"one", "two", "thr", "ee"}},
      {"a abcdefgh b", 3, {"a", "abc", "def", "gh", "b"}},
      {"one two three", 0, {"one two three"}},
      {"\xf0\x9f\x94\x8c Server", 8, {"\xf0\x9f\x94\x8c Server"}},
      {"\xc3\xa9\xc3\xa9\xc3\xa9", 2, {"\xc3\xa9\xc3\xa9", "\xc3\xa9"}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(wrapText(c.text, c.width), c.want) << c.text << " @" << c.width;
}

}  // namespace
}  // namespace zelkova::cfg
