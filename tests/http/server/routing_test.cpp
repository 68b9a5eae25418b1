#include "http/server/routing.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

namespace zelkova::http::server {
namespace {

TEST(RoutingTest, CleanPathCanonicalises) {
  struct Case {
    std::string in, out;
  };
  const std::vector<Case> cases = {
      {"", "/"},
      {"/", "/"},
      {"/a", "/a"},
      {"/a/", "/a/"},
      {"//a", "/a"},
      {"/a//b", "/a/b"},
      {"/a/./b", "/a/b"},
      {"/a/.", "/a"},
      {"/a/..", "/"},
      {"/a/../", "/"},
      {"/../a", "/a"},
      {"/a/b/../../..", "/"},
      {"/a/.b/..c", "/a/.b/..c"},
      {"/a/b/./", "/a/b/"},
      {"a/b", "/a/b"},
      {"/...", "/..."},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.in), c.out) << c.in;
}

// A clean path is one that CleanPath leaves as it is.
TEST(RoutingTest, IsCleanPathSaysWhetherCleanPathKeepsThePath) {
  const std::string_view paths[] = {"",        "/",
                                    "//",      "///",
                                    "/a",      "/a/",
                                    "/a//",    "//a",
                                    "/a//b",   "/a/./b",
                                    "/a/.",    "/a/..",
                                    "/a/../",  "/../a",
                                    "/./",     "/.",
                                    "/..",     "/a/.b/..c",
                                    "/a/b/./", "a/b",
                                    "a",       "/...",
                                    "/a/b/c/", "/.a",
                                    "/a.",     "/api/v1/unified",
                                    "/a/b/",   "/a/b//",
                                    "/%2e",    ".",
                                    "..",      "/a/...",
                                    "/ /",     "/a/./"};
  for (std::string_view p : paths) EXPECT_EQ(IsCleanPath(p), CleanPath(p) == p) << p;
}

TEST(RoutingTest, ParseRequestTargetSplitsAndDecodes) {
  struct Case {
    std::string method, target;
    bool ok;
    std::string path, query;
  };
  const std::vector<Case> cases = {
      {"GET", "/api/v1/unified?roomId=%21a%3Ab", true, "/api/v1/unified", "roomId=%21a%3Ab"},
      {"GET", "/a%2Fb+c?", true, "/a/b+c", ""},
      {"GET", "/a?b?c", true, "/a", "b?c"},
      {"GET", "https://h:1/x%41?q", true, "/xA", "q"},
      {"GET", "http://h", true, "", ""},
      {"GET", "/bad%4", false, "", ""},
      {"GET", "/bad%g0", false, "", ""},
      {"GET", "mailto:x", false, "", ""},
      {"GET", "relative", false, "", ""},
      {"CONNECT", "host:443", true, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto got = ParseRequestTarget(c.method, c.target);
    ASSERT_EQ(got.has_value(), c.ok);
    if (!got) continue;
    EXPECT_EQ(got->path, c.path);
    EXPECT_EQ(got->rawQuery, c.query);
  }
}

// The byte as it stands, or as %XX with upper-case hex digits.
std::string keptOrEscaped(unsigned char c, std::string_view kept) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  if (kept.find(static_cast<char>(c)) != std::string_view::npos) {
    return std::string(1, static_cast<char>(c));
  }
  return {'%', kHex[c >> 4], kHex[c & 0xF]};
}

TEST(RoutingTest, EscapePathKeepsPathCharactersAndEscapesEveryOtherByte) {
  EXPECT_EQ(EscapePath("/a-b_c.d~e/$&+,:;=@"), "/a-b_c.d~e/$&+,:;=@");
  EXPECT_EQ(EscapePath("/a b!?#%\"\xc3\xa9"), "/a%20b%21%3F%23%25%22%C3%A9");
  EXPECT_EQ(EscapePath(""), "");
  constexpr std::string_view kKept =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_.~$&+,/:;=@";
  for (int c = 0; c < 256; ++c) {
    const std::string byte(1, static_cast<char>(c));
    EXPECT_EQ(EscapePath(byte), keptOrEscaped(static_cast<unsigned char>(c), kKept)) << c;
    EXPECT_EQ(EscapePath("/x" + byte + "y"), "/x" + keptOrEscaped(c, kKept) + "y") << c;
  }
}

// The value of a hex digit in either case, or -1.
int hexDigitValue(unsigned char c) {
  constexpr std::string_view kDigits = "0123456789abcdefABCDEF";
  const size_t i = kDigits.find(static_cast<char>(c));
  if (i == std::string_view::npos) return -1;
  return static_cast<int>(i < 16 ? i : i - 6);
}

TEST(RoutingTest, PercentDecodeTakesEveryByteAndRefusesAnyBadEscape) {
  for (bool plusIsBlank : {false, true}) {
    SCOPED_TRACE(plusIsBlank);
    for (int c = 0; c < 256; ++c) {
      const std::string byte(1, static_cast<char>(c));
      std::optional<std::string> alone = byte;
      if (c == '%') alone.reset();
      if (c == '+' && plusIsBlank) alone = " ";
      EXPECT_EQ(PercentDecode(byte, plusIsBlank), alone) << c;
      EXPECT_EQ(PercentDecode("%" + byte, plusIsBlank), std::nullopt) << c;
      // Every escape of two bytes: a byte when both are hex digits, a refusal otherwise; a "+"
      // in an escape is never a blank.
      for (int d = 0; d < 256; ++d) {
        const std::string escape = "%" + byte + std::string(1, static_cast<char>(d));
        const int hi = hexDigitValue(c), lo = hexDigitValue(d);
        std::optional<std::string> want;
        if (hi >= 0 && lo >= 0) want = std::string(1, static_cast<char>(hi * 16 + lo));
        ASSERT_EQ(PercentDecode(escape, plusIsBlank), want) << c << " " << d;
      }
    }
  }
  struct Case {
    std::string in;
    std::optional<std::string> out, outPlusIsBlank;
  };
  const Case cases[] = {
      {"", "", ""},
      {"a+b%2Bc", "a+b+c", "a b+c"},
      {"%41%42%43", "ABC", "ABC"},
      {"%e9%C3%a9", "\xe9\xc3\xa9", "\xe9\xc3\xa9"},
      {"%00x", std::string("\0x", 2), std::string("\0x", 2)},
      {"x%4", std::nullopt, std::nullopt},
      {"x%", std::nullopt, std::nullopt},
      {"%4%41", std::nullopt, std::nullopt},
      {"%%41", std::nullopt, std::nullopt},
      {"%41%", std::nullopt, std::nullopt},
      {"%41%g1", std::nullopt, std::nullopt},
      {"%2%", std::nullopt, std::nullopt},
      {"100%25", "100%", "100%"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PercentDecode(c.in, false), c.out) << c.in;
    EXPECT_EQ(PercentDecode(c.in, true), c.outPlusIsBlank) << c.in;
  }
}

}  // namespace
}  // namespace zelkova::http::server
