#include "formatter/util.h"

#include <gtest/gtest.h>

#include <string>

namespace zelkova::formatter {
namespace {

using namespace std::string_literals;

struct Case {
  std::string in;
  std::string want;
};

TEST(EscapeTextTest, ReplacesEachSpecialCharacterAndPassesTheRest) {
  // clang-format off
  const Case cases[] = {
      {"plain text", "plain text"},
      {"\0"s, "\xEF\xBF\xBD"},
      {"a\0b\0"s, "a\xEF\xBF\xBD" "b\xEF\xBF\xBD"},
      {"\"", "&#34;"},
      {"&", "&amp;"},
      {"'", "&#39;"},
      {"+", "&#43;"},
      {"<", "&lt;"},
      {">", "&gt;"},
      {"<script>alert('x')</script>", "&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt;"},
      {"1 + 1 = \"2\" & <3>", "1 &#43; 1 = &#34;2&#34; &amp; &lt;3&gt;"},
      {"&amp;", "&amp;amp;"},
      {"line\nfeed\ttab\r", "line\nfeed\ttab\r"},
      {"caf\xC3\xA9 \xF0\x9F\x92\x94 \xE2\x80\xA8", "caf\xC3\xA9 \xF0\x9F\x92\x94 \xE2\x80\xA8"},
      {"/=%#;:", "/=%#;:"},
      {"", ""},
  };
  // clang-format on
  for (const Case& c : cases) EXPECT_EQ(escapeText(c.in), c.want) << c.in;
}

TEST(EscapeLinkTest, FiltersNormalisesAndEscapes) {
  const Case cases[] = {
      {"", ""},
      {"/d/abc?orgId=1&from=now-1h", "/d/abc?orgId=1&amp;from=now-1h"},
      {"https://grafana.example.com/d/x?a=1&b=2", "https://grafana.example.com/d/x?a=1&amp;b=2"},
      {"http://host/a b", "http://host/a%20b"},
      // Only http, https and mailto may be schemes, in any ASCII case.
      {"ftp://host/file", "#ZgotmplZ"},
      {"file:///etc/passwd", "#ZgotmplZ"},
      {"javascript:alert(1)", "#ZgotmplZ"},
      {"JavaScript:alert(1)", "#ZgotmplZ"},
      {"data:text/html,<b>x</b>", "#ZgotmplZ"},
      {":nothing-before", "#ZgotmplZ"},
      {"http\xC5\xBF://host/", "#ZgotmplZ"},  // long s is no ASCII "s"
      {"HTTPS://Host/Path", "HTTPS://Host/Path"},
      {"Http://host", "Http://host"},
      {"MailTo:ops@example.com", "MailTo:ops@example.com"},
      // A first ":" after a "/" is no scheme.
      {"/d/x:y", "/d/x:y"},
      {"a/b:javascript:x", "a/b:javascript:x"},
      {"relative/page", "relative/page"},
      // Kept bytes.
      {"azAZ09-._~", "azAZ09-._~"},
      {"/!#$*,/:;=?@[]", "/!#$*,/:;=?@[]"},
      {"/a+b&c", "/a&#43;b&amp;c"},
      // Percent signs: kept before two hex digits of either case, encoded otherwise.
      {"/%41%aF%e9", "/%41%aF%e9"},
      {"/%zz", "/%25zz"},
      {"/%4", "/%254"},
      {"/%", "/%25"},
      {"/%%41", "/%25%41"},
      {"/%4g", "/%254g"},
      // Everything else as lower-case hex.
      {"/\"'()<>\\^`{|} ", "/%22%27%28%29%3c%3e%5c%5e%60%7b%7c%7d%20"},
      {"/\"><script>", "/%22%3e%3cscript%3e"},
      {"/a\0b\x01\x1f\x7f"s, "/a%00b%01%1f%7f"},
      {"http://host/caf\xC3\xA9/\xF0\x9F\x92\x94", "http://host/caf%c3%a9/%f0%9f%92%94"},
  };
  for (const Case& c : cases) EXPECT_EQ(escapeLink(c.in), c.want) << c.in;
}

TEST(EscapeLinkTest, NormalisationAloneKeepsAmpersandAndPlus) {
  std::string out;
  appendNormalisedUrl(out, "/a+b&c d");
  EXPECT_EQ(out, "/a+b&c%20d");
}

TEST(StripHtmlTagsTest, TurnsParagraphsIntoSpacesAndDropsTagsWithinALine) {
  // clang-format off
  const Case cases[] = {
      {"<p>a</p><p>b</p>", " a  b "},
      {"<b>bold</b> and <a href=\"x\">link</a>", "bold and link"},
      {"<ul><li>x</li></ul>", "x"},
      {"<P>upper</P>", "upper"},  // not a paragraph: an ordinary tag
      {"<pre><code>c</code></pre>", "c"},
      {"a<b", "a<b"},
      {"a>b", "a>b"},
      {"x<>y", "xy"},
      {"a<b<c>d", "ad"},           // the first "<" reaches the ">"
      {"a<b\nc>d", "a<b\nc>d"},    // never across a line feed
      {"a<b\nc<d>e", "a<b\nce"},
      {"<a<p>", "<a "},            // paragraphs go first
      {"a<b<p>c", "a<b c"},
      {"a<b</p>c>d", "ad"},
      {"<<a\n<b>c", "<<a\nc"},
      {"<p<p>>", ""},              // "<p >" is then a tag
      {"&lt;script&gt;", "&lt;script&gt;"},  // references stay as they are
      {"", ""},
  };
  // clang-format on
  for (const Case& c : cases) EXPECT_EQ(stripHtmlTagsFromString(c.in), c.want) << c.in;
}

TEST(TrimUnicodeSpaceTest, TrimsEveryKindOfWhiteSpaceAtBothEnds) {
  // clang-format off
  const Case cases[] = {
      {" \t\n\v\f\r a b \r\n", "a b"},
      {"\xC2\x85x\xC2\xA0", "x"},                              // U+0085, U+00A0
      {"\xE1\x9A\x80x\xE1\x9A\x80", "x"},                      // U+1680
      {"\xE2\x80\x80\xE2\x80\x8Ax\xE2\x80\x85", "x"},          // U+2000, U+200A, U+2005
      {"\xE2\x80\xA8x\xE2\x80\xA9", "x"},                      // U+2028, U+2029
      {"\xE2\x80\xAFx\xE2\x81\x9F", "x"},                      // U+202F, U+205F
      {"\xE3\x80\x80x\xE3\x80\x80", "x"},                      // U+3000
      {"\xE2\x80\x8Bx\xE2\x80\x8B", "\xE2\x80\x8Bx\xE2\x80\x8B"},  // U+200B is no space
      {"\xEF\xBB\xBFx", "\xEF\xBB\xBFx"},                      // U+FEFF neither
      {"\xE1\xA0\x8Ex", "\xE1\xA0\x8Ex"},                      // nor U+180E
      {"\xC3\xA0", "\xC3\xA0"},                                // "à" ends in A0 but is a letter
      {"x\xE2\x80", "x\xE2\x80"},                              // a cut-off sequence stays
      {"  inner  space  ", "inner  space"},
      {" \n ", ""},
      {"", ""},
  };
  // clang-format on
  for (const Case& c : cases) EXPECT_EQ(trimUnicodeSpace(c.in), c.want) << c.in;
}

TEST(HtmlMessageToTextMessageTest, StripsThenTrims) {
  EXPECT_EQ(htmlMessageToTextMessage("<p>Rule: x</p>\n"), "Rule: x");
  EXPECT_EQ(htmlMessageToTextMessage("<pre><code>a\nb\n</code></pre>"), "a\nb");
  EXPECT_EQ(htmlMessageToTextMessage("<b>\xC2\xA0</b>"), "");
}

}  // namespace
}  // namespace zelkova::formatter
