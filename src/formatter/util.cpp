#include "formatter/util.h"

#include <algorithm>
#include <array>
#include <cstdint>

#include "base/text.h"
#include "base/utf8.h"
#include "formatter/formatter.h"
#include "formatter/templates.h"

namespace zelkova::formatter {

namespace {

// Replacement for each byte in a text position, empty for bytes that pass unchanged. Every
// replaced byte is ASCII, so the bytes of a multi-byte character always pass.
constexpr std::array<std::string_view, 256> kTextReplacements = [] {
  std::array<std::string_view, 256> t{};
  t['\0'] = "\xEF\xBF\xBD";
  t['"'] = "&#34;";
  t['&'] = "&amp;";
  t['\''] = "&#39;";
  t['+'] = "&#43;";
  t['<'] = "&lt;";
  t['>'] = "&gt;";
  return t;
}();

constexpr std::array<bool, 256> kTextSpecial = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 256; ++c) t[c] = !kTextReplacements[c].empty();
  return t;
}();

// Bytes a normalised link keeps: letters, digits, the unreserved - . _ ~ and the reserved
// ! # $ & * + , / : ; = ? @ [ ]. A '%' is kept only before two hex digits (checked separately).
constexpr std::array<bool, 256> kUrlKeeps = [] {
  std::array<bool, 256> t{};
  for (int c = 'a'; c <= 'z'; ++c) t[c] = true;
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = true;
  for (int c = '0'; c <= '9'; ++c) t[c] = true;
  for (unsigned char c : std::string_view("-._~!#$&*+,/:;=?@[]")) t[c] = true;
  return t;
}();

constexpr char kLowerHex[] = "0123456789abcdef";

bool keepsPercent(std::string_view url, std::size_t i) {
  return i + 2 < url.size() && HexDigitValue(url[i + 1]) >= 0 && HexDigitValue(url[i + 2]) >= 0;
}

// Normalises url onto out; with escape, also writes the two kept bytes that need a character
// reference in an attribute (& and +) as references.
template <bool escape>
void appendUrlBytes(std::string& out, std::string_view url) {
  std::size_t run = 0;  // start of the bytes not yet written
  for (std::size_t i = 0; i < url.size(); ++i) {
    const auto c = static_cast<unsigned char>(url[i]);
    if (kUrlKeeps[c] && !(escape && (c == '&' || c == '+'))) continue;
    if (c == '%' && keepsPercent(url, i)) continue;
    out.append(url.data() + run, i - run);
    run = i + 1;
    if (kUrlKeeps[c]) {
      out += kTextReplacements[c];
    } else {
      out += '%';
      out += kLowerHex[c >> 4];
      out += kLowerHex[c & 0xF];
    }
  }
  out.append(url.data() + run, url.size() - run);
}

// Length of the white-space character starting at s[i], 0 if none.
std::size_t spaceAt(std::string_view s, std::size_t i) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  const std::size_t left = s.size() - i;
  const unsigned char c = b(0);
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  if (c == 0xC2 && left >= 2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;
  if (left < 3) return 0;
  if (c == 0xE1 && b(1) == 0x9A && b(2) == 0x80) return 3;  // U+1680
  if (c == 0xE2 && b(1) == 0x80 &&
      ((b(2) >= 0x80 && b(2) <= 0x8A) || b(2) == 0xA8 || b(2) == 0xA9 || b(2) == 0xAF))
    return 3;                                               // U+2000..200A, U+2028, U+2029, U+202F
  if (c == 0xE2 && b(1) == 0x81 && b(2) == 0x9F) return 3;  // U+205F
  if (c == 0xE3 && b(1) == 0x80 && b(2) == 0x80) return 3;  // U+3000
  return 0;
}

// Length of the white-space character ending at s[end - 1], 0 if none. A white-space character
// is a complete sequence, so matching its bytes at the end is the same as decoding backwards.
std::size_t spaceBefore(std::string_view s, std::size_t end) {
  for (std::size_t len = 1; len <= 3 && len <= end; ++len) {
    if (spaceAt(s.substr(0, end), end - len) == len) return len;
  }
  return 0;
}

// --- JSON sizes ------------------------------------------------------------------------------

// What each ASCII byte takes in a JSON string.
constexpr std::array<std::uint8_t, 128> kJsonAscii = [] {
  std::array<std::uint8_t, 128> t{};
  for (int c = 0; c < 128; ++c) t[c] = c < 0x20 ? 6 : 1;
  for (char c : std::string_view("\b\t\n\f\r\"\\")) t[static_cast<unsigned char>(c)] = 2;
  return t;
}();

// What each ASCII byte takes in a JSON string once escaped for a text position. Every
// replacement is valid UTF-8, so its bytes count as they are unless they are ASCII.
constexpr std::array<std::uint8_t, 128> kEscapedTextJsonAscii = [] {
  std::array<std::uint8_t, 128> t{};
  for (int c = 0; c < 128; ++c) {
    const std::string_view& r = kTextReplacements[c];
    if (r.empty()) {
      t[c] = kJsonAscii[c];
      continue;
    }
    for (char b : r) {
      const auto u = static_cast<unsigned char>(b);
      t[c] = static_cast<std::uint8_t>(t[c] + (u < 0x80 ? kJsonAscii[u] : 1));
    }
  }
  return t;
}();

constexpr std::size_t kReplacementSize = 3;  // U+FFFD in UTF-8

escapedCharacter characterAt(std::string_view s, std::size_t i,
                             const std::array<std::uint8_t, 128>& ascii) {
  const auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return {1, ascii[c]};
  // The Matrix client's own check: it turns each byte that begins no sequence into U+FFFD.
  const std::size_t len = Utf8SequenceLength(s.substr(i));
  if (len == 0) return {1, kReplacementSize};
  return {len, len};
}

// Bytes a value holds are escaped on their own and always stand between ASCII bytes of the
// layout, and an ASCII byte never continues a UTF-8 sequence: so the sizes of the pieces add up
// to the size of the whole body.
std::size_t jsonSize(std::string_view s, std::size_t cap,
                     const std::array<std::uint8_t, 128>& ascii) {
  std::size_t size = 0;
  for (std::size_t i = 0; i < s.size() && size <= cap;) {
    const escapedCharacter ch = characterAt(s, i, ascii);
    size += ch.Json;
    i += ch.Bytes;
  }
  return size;
}

}  // namespace

std::size_t JsonEscapedSize(std::string_view text) { return jsonSize(text, SIZE_MAX, kJsonAscii); }

std::size_t BodySize(const model::FormattedMessage& message) {
  return JsonEscapedSize(message.TextBody) + JsonEscapedSize(message.HtmlBody);
}

std::size_t jsonSizeUpTo(std::string_view text, std::size_t cap) {
  return jsonSize(text, cap, kJsonAscii);
}

escapedCharacter escapedTextCharacterAt(std::string_view value, std::size_t i) {
  return characterAt(value, i, kEscapedTextJsonAscii);
}

std::size_t escapedTextJsonSize(std::string_view value, std::size_t cap) {
  return jsonSize(value, cap, kEscapedTextJsonAscii);
}

std::size_t escapedLinkSize(std::string_view url, std::size_t cap) {
  url = filterUrl(url);
  std::size_t size = 0;
  for (std::size_t i = 0; i < url.size() && size <= cap; ++i) {
    const auto c = static_cast<unsigned char>(url[i]);
    if (kUrlKeeps[c]) {
      size += kTextReplacements[c].empty() ? 1 : kTextReplacements[c].size();
    } else {
      size += c == '%' && keepsPercent(url, i) ? 1 : 3;
    }
  }
  return size;
}

void appendEscapedText(std::string& out, std::string_view value) {
  const char* p = value.data();
  const char* const end = p + value.size();
  while (p < end) {
    const char* run = p;
    while (p < end && !kTextSpecial[static_cast<unsigned char>(*p)]) ++p;
    out.append(run, static_cast<std::size_t>(p - run));
    if (p == end) break;
    out += kTextReplacements[static_cast<unsigned char>(*p)];
    ++p;
  }
}

std::string escapeText(std::string_view value) {
  std::string out;
  appendEscapedText(out, value);
  return out;
}

std::string_view filterUrl(std::string_view url) {
  const std::size_t colon = url.find(':');
  if (colon == std::string_view::npos) return url;
  const std::string_view scheme = url.substr(0, colon);
  if (scheme.find('/') != std::string_view::npos) return url;
  if (EqualsIgnoringAsciiCase(scheme, "http") || EqualsIgnoringAsciiCase(scheme, "https") ||
      EqualsIgnoringAsciiCase(scheme, "mailto"))
    return url;
  return "#ZgotmplZ";
}

void appendNormalisedUrl(std::string& out, std::string_view url) {
  appendUrlBytes<false>(out, url);
}

// Normalisation leaves only & and + of the bytes the text table replaces, so escaping them in
// the same pass gives the same bytes as normalising first and escaping afterwards.
void appendEscapedLink(std::string& out, std::string_view url) {
  appendUrlBytes<true>(out, filterUrl(url));
}

std::string escapeLink(std::string_view url) {
  std::string out;
  appendEscapedLink(out, url);
  return out;
}

namespace {

// Length of the paragraph tag "<p>" or "</p>" at s[i] (a "<"), 0 if none.
std::size_t paragraphAt(std::string_view s, std::size_t i) {
  const std::size_t left = s.size() - i;
  if (left >= 3 && s[i + 1] == 'p' && s[i + 2] == '>') return 3;
  if (left >= 4 && s[i + 1] == '/' && s[i + 2] == 'p' && s[i + 3] == '>') return 4;
  return 0;
}

}  // namespace

// One pass that gives the same bytes as first turning every paragraph tag into a space and then
// deleting each "<", fewest non-line-feed characters, ">" from the result. A paragraph tag holds
// one "<", so the paragraph tags are simply all places where one starts; their ">" is gone by the
// time tags are deleted, so a tag scan steps over them.
std::string stripHtmlTagsFromString(std::string_view input) {
  std::string out;
  out.reserve(input.size());
  const std::size_t n = input.size();
  // Every "<" before this position (other than a paragraph tag) is known to open no tag: an
  // earlier scan reached a line feed or the end from before it without finding a ">".
  std::size_t noTagBefore = 0;
  std::size_t i = 0;
  while (i < n) {
    std::size_t lt = i;
    while (lt < n && input[lt] != '<') ++lt;  // runs between tags are short
    if (lt == n) break;
    out.append(input.data() + i, lt - i);
    if (const std::size_t len = paragraphAt(input, lt)) {
      out += ' ';
      i = lt + len;
      continue;
    }
    if (lt >= noTagBefore) {
      std::size_t j = lt + 1;
      while (j < n && input[j] != '>' && input[j] != '\n') {
        const std::size_t len = input[j] == '<' ? paragraphAt(input, j) : 0;
        j += len ? len : 1;
      }
      if (j < n && input[j] == '>') {
        i = j + 1;
        continue;
      }
      noTagBefore = j;
    }
    out += '<';
    i = lt + 1;
  }
  if (i < n) out.append(input.data() + i, n - i);
  return out;
}

std::string_view trimUnicodeSpace(std::string_view input) {
  std::size_t begin = 0;
  while (begin < input.size()) {
    const std::size_t len = spaceAt(input, begin);
    if (len == 0) break;
    begin += len;
  }
  std::size_t end = input.size();
  while (end > begin) {
    const std::size_t len = spaceBefore(input.substr(begin), end - begin);
    if (len == 0) break;
    end -= len;
  }
  return input.substr(begin, end - begin);
}

std::string htmlMessageToTextMessage(std::string_view input) {
  std::string text = stripHtmlTagsFromString(input);
  // Trimmed in its own buffer: a message that ends in a paragraph ends in a space.
  const std::string_view trimmed = trimUnicodeSpace(text);
  const auto begin = static_cast<std::size_t>(trimmed.data() - text.data());
  text.erase(begin + trimmed.size());
  text.erase(0, begin);
  return text;
}

std::string executeHtmlTemplate(const alertMessageData& data, std::size_t limit) {
  const model::AlertData& alert = data.Payload;
  // Room for the layout and the values; escaping rarely grows them.
  std::size_t size = 96 + alert.RuleURL.size() + alert.RuleName.size() + alert.Message.size() +
                     alert.RawData.size();
  // A message never grows past the limit (a JSON string holds at least one byte per byte).
  for (const model::EvalMatch& match : alert.EvalMatches) {
    if (size >= limit) break;
    size += 40 + match.Metric.size();
  }
  for (const auto& [key, value] : alert.Tags) {
    if (size >= limit) break;
    size += 24 + key.size() + value.size();
  }
  std::string out;
  out.reserve(std::min(size, limit));
  alertMessageTemplate(data, out, limit);
  return out;
}

std::string executeTextTemplate(std::string_view originalHtmlMessage) {
  std::string out;
  out.reserve(std::min(originalHtmlMessage.size() + 72, kMaxBodyBytes));
  resolveReplyTemplate(originalHtmlMessage, out);
  return out;
}

}  // namespace zelkova::formatter
