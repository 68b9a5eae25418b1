#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "matrix/client.h"
#include "matrix/json_text.h"

namespace zelkova::matrix {
namespace {

TEST(HomeserverURLTest, NormalisesTheSettingAndBuildsRequestTargets) {
  struct Case {
    std::string setting;
    std::string base;  // empty: the setting is expected to fail with `error`
    std::string loginTarget;
    std::string error;
  };
  const Case cases[] = {
      // A bare host name parses as a path; "https" and "//" turn it into the host.
      {"matrix.example.org", "https://matrix.example.org", "/_matrix/client/v3/login", ""},
      {"matrix.example.org/base/", "https://matrix.example.org/base/",
       "/base/_matrix/client/v3/login", ""},
      {"//matrix.example.org:8448", "https://matrix.example.org:8448", "/_matrix/client/v3/login",
       ""},
      {"https://host/base/", "https://host/base/", "/base/_matrix/client/v3/login", ""},
      {"https://host/base", "https://host/base", "/base/_matrix/client/v3/login", ""},
      {"https://host/", "https://host/", "/_matrix/client/v3/login", ""},
      {"http://127.0.0.1:8008", "http://127.0.0.1:8008", "/_matrix/client/v3/login", ""},
      // Only one trailing slash goes.
      {"https://host/base//", "https://host/base//", "/base//_matrix/client/v3/login", ""},
      // The query stays, the fragment is never sent.
      {"https://host/x?via=1#top", "https://host/x?via=1#top", "/x/_matrix/client/v3/login?via=1",
       ""},
      // The error names the value and, in words, the first thing wrong with it from the left.
      // A digit cannot begin a scheme, and a first path segment cannot hold a colon.
      {"127.0.0.1:8008", "", "",
       R"(parse "127.0.0.1:8008": first path segment in URL cannot contain colon)"},
      {"[::1]:8008", "", "", R"(parse "[::1]:8008": invalid character "[" in host name)"},
      {":8008", "", "", R"(parse ":8008": missing protocol scheme)"},
      {"https ://host", "", "", R"(parse "https ://host": invalid character " " in scheme)"},
      {"8https://host", "", "", R"(parse "8https://host": scheme must begin with a letter)"},
      // Without a scheme the first segment is what becomes the host.
      {"matrix example.org", "", "",
       R"(parse "matrix example.org": invalid character " " in host name)"},
      {"https://exa mple.org", "", "",
       R"(parse "https://exa mple.org": invalid character " " in host name)"},
      {"https://bot[@host", "", "",
       R"(parse "https://bot[@host": invalid character "[" in user info)"},
      {"http://[::1", "", "", R"(parse "http://[::1": missing ']' in host)"},
      {"http://[::1]8008", "", "", R"(parse "http://[::1]8008": invalid character "8" after host)"},
      {"http://[fe80::1%25eth0]/", "", "",
       R"(parse "http://[fe80::1%25eth0]/": invalid IP literal "[fe80::1%25eth0]" in host)"},
      {"http://[v1.x]/", "http://[v1.x]/", "/_matrix/client/v3/login", ""},
      {"http://host:80a", "", "", R"(parse "http://host:80a": invalid port ":80a" after host)"},
      {"http://host:80:1/", "", "",
       R"(parse "http://host:80:1/": invalid port ":80:1" after host)"},
      {"https://host/%zz", "", "", R"(parse "https://host/%zz": invalid URL escape "%zz")"},
      {"https://host/%4", "", "", R"(parse "https://host/%4": invalid URL escape "%4")"},
      {"https://host/a b", "", "", R"(parse "https://host/a b": invalid character " " in path)"},
      {"https://host/?a|b", "", "", R"(parse "https://host/?a|b": invalid character "|" in query)"},
      {"https://host/#a#b", "", "",
       R"(parse "https://host/#a#b": invalid character "#" in fragment)"},
      // The value is quoted as Go's %q does: control bytes, quotes, backslashes and bytes outside
      // UTF-8 escaped, other characters as they are.
      {"matrix.example.org\r", "", "",
       R"(parse "matrix.example.org\r": invalid character "\r" in host name)"},
      {"https://host/\x01\x7F", "", "",
       R"(parse "https://host/\x01\x7f": invalid character "\x01" in path)"},
      {"https://host/\"\\", "", "", R"(parse "https://host/\"\\": invalid character "\"" in path)"},
      {"https://host/\xC3\xA9", "", "",
       "parse \"https://host/\xC3\xA9\": invalid character \"\xC3\xA9\" in path"},
      {"https://host/\xFF", "", "",
       R"(parse "https://host/\xff": invalid character "\xff" in path)"},
      // Parses as a path, but as an authority the second "@" is not allowed: the second parse
      // fails, and its error follows the fixed URL.
      {"bot@host@example.org", "", "",
       "failed to parse fixed URL 'https://bot@host@example.org': "
       R"(parse "https://bot@host@example.org": invalid character "@" in host name)"},
      {"//bot@host@example.org", "", "",
       R"(parse "//bot@host@example.org": invalid character "@" in host name)"},
      // A host and port without a scheme reads as a scheme of its own: refused here, at start,
      // rather than by every request.
      {"host:8008", "", "",
       R"(parse "host:8008": unsupported scheme "host": the homeserver URL starts with https:// )"
       "or http://"},
      {"matrix.example.org:8448", "", "",
       R"(parse "matrix.example.org:8448": unsupported scheme "matrix.example.org": the )"
       "homeserver URL starts with https:// or http://"},
      {"ftp://matrix.example.org", "", "",
       R"(parse "ftp://matrix.example.org": unsupported scheme "ftp": the homeserver URL starts )"
       "with https:// or http://"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setting);
    auto base = NormalizeHomeserverURL(c.setting);
    if (c.base.empty()) {
      ASSERT_FALSE(base.ok());
      EXPECT_EQ(base.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(base.ok()) << base.error().message();
    EXPECT_EQ(base->buffer(), c.base);
    EXPECT_EQ(RequestTargets(*base).For({"v3", "login"}), c.loginTarget);
  }
}

TEST(HomeserverURLTest, RequestsGoToTheBasesOriginOrFailWithTheClientsError) {
  const struct {
    std::string setting;
    std::string error;  // empty: an origin
  } cases[] = {
      {"matrix.example.org", ""},
      {"https://bot:secret@host:8448/base/?via=1#top", ""},
      {"http://[::1]:8008", ""},
      {"HTTPS://matrix.example.org", ""},
      {"http://[v1.x]/", "failed to create request: no usable host in the URL"},
      {"http:///", "failed to create request: no host in the URL"},
      {"http://host:0/", "failed to create request: invalid port 0"},
  };
  for (const auto& c : cases) {
    auto base = NormalizeHomeserverURL(c.setting);
    ASSERT_TRUE(base.ok()) << c.setting << ": " << base.error().message();
    auto origin = OriginOf(*base);
    EXPECT_EQ(origin.ok() ? "" : origin.error().message(), c.error) << c.setting;
  }
}

TEST(HomeserverURLTest, EveryRefusedValueGetsAReasonInWords) {
  // All short texts over the characters that decide where a URL reference breaks: whenever the
  // parser refuses one, the reason comes from reading the value, never the fallback word.
  const std::string alphabet[] = {"a", "1", ":", "/", "?", "#", "[", "]", "@", "%", " ", "\t"};
  size_t refused = 0;
  for (std::string prefix : {"", "//", "http://", "http://[::1]", "http://[v1"}) {
    std::vector<std::string> texts{prefix};
    for (int length = 1; length <= 4; ++length) {
      std::vector<std::string> longer;
      for (const auto& text : texts) {
        for (const auto& c : alphabet) longer.push_back(text + c);
      }
      for (const auto& text : longer) {
        auto base = NormalizeHomeserverURL(text);
        if (base.ok()) continue;
        ++refused;
        const std::string& message = base.error().message();
        EXPECT_TRUE(message.starts_with("parse \"") ||
                    message.starts_with("failed to parse fixed URL 'https:"))
            << message;
        ASSERT_EQ(message.find("invalid URL ("), std::string::npos) << message;
      }
      texts = std::move(longer);
    }
  }
  EXPECT_GT(refused, 10000u);
}

TEST(HomeserverURLTest, EscapesEachPathSegmentAndDecodesThePathForErrors) {
  auto base = NormalizeHomeserverURL("https://host/my%20base/");
  ASSERT_TRUE(base.ok());
  const RequestTargets targets(*base);
  EXPECT_EQ(targets.For({"v3", "rooms", "!abc:server", "send", "m.room.message", "t/1"}),
            "/my%20base/_matrix/client/v3/rooms/%21abc:server/send/m.room.message/t%2F1");
  EXPECT_EQ(targets.Path({"v3", "rooms", "!abc:server", "send", "m.room.message", "t/1"}),
            "/my base/_matrix/client/v3/rooms/!abc:server/send/m.room.message/t/1");
  // For every kind of base: what comes before the segments and after them, as sent and decoded.
  const struct {
    const char* setting;
    std::string head, tail, decodedHead;
  } cases[] = {
      {"https://host/my%20base/", "/my%20base/_matrix/client", "", "/my base/_matrix/client"},
      {"http://u:p@h:1/?a=b&c#f", "/_matrix/client", "?a=b&c", "/_matrix/client"},
      {"https://h", "/_matrix/client", "", "/_matrix/client"},
      // Boost.URL writes a path that would begin with "//" with "/." in front.
      {"https://h//", "/.//_matrix/client", "", "//_matrix/client"},
      {"https://host:8008/x?q", "/x/_matrix/client", "?q", "/x/_matrix/client"},
  };
  for (const auto& c : cases) {
    auto b = NormalizeHomeserverURL(c.setting);
    ASSERT_TRUE(b.ok()) << c.setting;
    const RequestTargets t(*b);
    for (std::string_view room : {"!abc:server", "..", "a b/c?d#e%", "", "\xC3\xA9"}) {
      const std::string rest = "/send/m.room.message/t";
      EXPECT_EQ(t.For({"v3", "rooms", room, "send", "m.room.message", "t/1"}),
                c.head + "/v3/rooms/" + EscapePathSegment(room) + rest + "%2F1" + c.tail)
          << c.setting << " " << room;
      EXPECT_EQ(t.Path({"v3", "rooms", room, "send", "m.room.message", "t/1"}),
                c.decodedHead + "/v3/rooms/" + std::string(room) + rest + "/1")
          << c.setting << " " << room;
    }
  }
}

TEST(PathSegmentTest, KeepsTheSegmentCharactersAndEscapesEveryOtherByteInUpperCaseHex) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"!abc:server", "%21abc:server"},
      {"-._~$&+:=@", "-._~$&+:=@"},
      {"azAZ09", "azAZ09"},
      {"a b/c?d#e;f,g", "a%20b%2Fc%3Fd%23e%3Bf%2Cg"},
      {"%", "%25"},
      {"\xC3\xA9", "%C3%A9"},
      {std::string("\0\x7F", 2), "%00%7F"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(EscapePathSegment(c.in), c.out) << c.in;
  static constexpr char kHex[] = "0123456789ABCDEF";
  constexpr std::string_view kKept =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-._~$&+:=@";
  for (int c = 0; c < 256; ++c) {
    const char byte = static_cast<char>(c);
    const std::string want = kKept.find(byte) != std::string_view::npos
                                 ? std::string(1, byte)
                                 : std::string{'%', kHex[c >> 4], kHex[c & 0xF]};
    EXPECT_EQ(EscapePathSegment(std::string(1, byte)), want) << c;
    EXPECT_EQ(EscapePathSegment(std::string("a").append(1, byte).append("b")),
              std::string("a").append(want).append("b"))
        << c;
  }
}

TEST(PathSegmentTest, TheDecodedPathHoldsEveryByteAsItWasGiven) {
  // Each byte as a segment, and escaped in the base's path in either case of hex digits.
  auto plain = NormalizeHomeserverURL("https://host");
  ASSERT_TRUE(plain.ok());
  for (int c = 0; c < 256; ++c) {
    const std::string byte(1, static_cast<char>(c));
    EXPECT_EQ(RequestTargets(*plain).Path({"v3", byte}), "/_matrix/client/v3/" + byte) << c;
    for (const char* format : {"https://host/a%{:02X}b/", "https://host/a%{:02x}b"}) {
      auto base = NormalizeHomeserverURL(fmt::format(fmt::runtime(format), c));
      ASSERT_TRUE(base.ok()) << c;
      EXPECT_EQ(RequestTargets(*base).Path({"v3"}), "/a" + byte + "b/_matrix/client/v3") << c;
    }
  }
  // Escapes of "/" and "%" decode, and a trailing escaped "/" is no trailing slash.
  struct Case {
    std::string setting, path;
  };
  const Case cases[] = {
      {"https://host/a%2F", "/a//_matrix/client/v3/%zz"},
      {"https://host/a%2F/", "/a//_matrix/client/v3/%zz"},
      {"https://host/%25zz%2B+/", "/%zz++/_matrix/client/v3/%zz"},
      {"https://host:8008/x%20y?q", "/x y/_matrix/client/v3/%zz"},
  };
  for (const auto& c : cases) {
    auto base = NormalizeHomeserverURL(c.setting);
    ASSERT_TRUE(base.ok()) << c.setting;
    EXPECT_EQ(RequestTargets(*base).Path({"v3", "%zz"}), c.path) << c.setting;
  }
}

TEST(JsonTextTest, ReplacesEachInvalidUTF8ByteAndKeepsValidText) {
  const std::string kBad = "\xEF\xBF\xBD";
  struct Case {
    std::string in, out;
  };
  // Each row keeps its input and output on one line.
  // clang-format off
  const Case cases[] = {
      {"plain \xE2\x9C\x85 \xF0\x9F\x94\xA5 \xC3\xA9",
       "plain \xE2\x9C\x85 \xF0\x9F\x94\xA5 \xC3\xA9"},
      {"a\xFFz", "a" + kBad + "z"},
      {"\xC3", kBad},                                   // cut short
      {"\xE2\x9C", kBad + kBad},                        // cut short: each byte stands alone
      {"\xC0\xAF", kBad + kBad},                        // overlong
      {"\xED\xA0\x80", kBad + kBad + kBad},             // surrogate
      {"\xF4\x90\x80\x80", kBad + kBad + kBad + kBad},  // above U+10FFFF
      {"\x80", kBad},
      // Long ASCII runs are skipped a word at a time: faults on either side of a word's end.
      {"12345678\xFF" "abcdefgh", "12345678" + kBad + "abcdefgh"},
      {"1234567\xFF" "abcdefghi", "1234567" + kBad + "abcdefghi"},
      {"123456789abcdef\xC3", "123456789abcdef" + kBad},
      {"12345678\xC3\xA9" "12345678\xE2\x9C", "12345678\xC3\xA9" "12345678" + kBad + kBad},
  };
  // clang-format on
  for (const auto& c : cases) {
    EXPECT_EQ(ValidUTF8(c.in), c.out) << c.in;
    EXPECT_EQ(std::string_view(JsonText(c.in)), c.out) << c.in;
  }
}

}  // namespace
}  // namespace zelkova::matrix
