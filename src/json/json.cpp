#include "json/json.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <iterator>
#include <limits>

#include "base/text.h"
#include "base/utf8.h"

namespace zelkova::json {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD
constexpr std::string_view kIntegerType = "an integer in the signed 64-bit range";
constexpr std::string_view kFloatType = "a number in the 64-bit floating-point range";
constexpr size_t kMaxShownLiteral = 40;
constexpr size_t kMaxShownKey = 64;

struct ByteClasses {
  // ASCII that stands for itself inside a string: no quote, backslash or control character.
  bool plainAscii[256] = {};
  // Everything a skipped string may hold unexamined: any byte but quote, backslash and controls.
  bool skipPlain[256] = {};
  constexpr ByteClasses() {
    for (int c = 0x20; c < 256; ++c) {
      bool special = c == '"' || c == '\\';
      plainAscii[c] = !special && c < 0x80;
      skipPlain[c] = !special;
    }
  }
};
constexpr ByteClasses kClasses;

bool isContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// The bytes from p to end as text. Strings take them through this view: given the unsigned
// pointers themselves, assign and append would build a temporary string of them first.
std::string_view bytes(const unsigned char* p, const unsigned char* end) {
  return {reinterpret_cast<const char*>(p), static_cast<size_t>(end - p)};
}

// The length of the valid UTF-8 sequence that begins at p, or 0 when the byte at p begins none.
size_t utf8Length(const unsigned char* p, const unsigned char* end) {
  return Utf8SequenceLength(bytes(p, end));
}

void appendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// The four hex digits at p as a number, or -1 when they are not all there.
int hex4(const unsigned char* p, const unsigned char* end) {
  if (end - p < 4) return -1;
  int v = 0;
  for (int i = 0; i < 4; ++i) {
    int d = HexDigitValue(static_cast<char>(p[i]));
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

bool parseInt64(const unsigned char* p, const unsigned char* end, int64_t& out) {
  bool negative = *p == '-';
  if (negative) ++p;
  const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  uint64_t v = 0;
  for (; p != end; ++p) {
    uint64_t d = *p - '0';
    if (v > (limit - d) / 10) return false;
    v = v * 10 + d;
  }
  out = negative ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
  return true;
}

// For a valid number literal that a double cannot hold: true when it is too small (it then
// reads as zero), false when it is too large.
bool underflows(const unsigned char* p, const unsigned char* end) {
  if (*p == '-') ++p;
  long intDigits = 0, leadingFractionZeros = 0;
  bool nonZero = false;
  for (; p != end && IsAsciiDigit(*p); ++p) {
    if (*p != '0') nonZero = true;
    if (nonZero) ++intDigits;
  }
  if (p != end && *p == '.') {
    for (++p; p != end && IsAsciiDigit(*p); ++p) {
      if (nonZero) continue;
      if (*p == '0') {
        ++leadingFractionZeros;
      } else {
        nonZero = true;
      }
    }
  }
  long exponent = 0;
  if (p != end && (*p == 'e' || *p == 'E')) {
    ++p;
    bool negative = p != end && *p == '-';
    if (p != end && (*p == '-' || *p == '+')) ++p;
    for (; p != end && IsAsciiDigit(*p); ++p) {
      if (exponent < 1000000000) exponent = exponent * 10 + (*p - '0');
    }
    if (negative) exponent = -exponent;
  }
  long magnitude = (intDigits > 0 ? intDigits - 1 : -(leadingFractionZeros + 1)) + exponent;
  return magnitude < 0;
}

std::string showLiteral(const unsigned char* begin, const unsigned char* end) {
  std::string s(reinterpret_cast<const char*>(begin), static_cast<size_t>(end - begin));
  if (s.size() > kMaxShownLiteral) {
    s.resize(kMaxShownLiteral);
    s += "...";
  }
  return s;
}

// A map key as it appears in an error path: quoted, escaped, cut short when long.
std::string quoteKey(std::string_view key) {
  bool cut = false;
  if (key.size() > kMaxShownKey) {
    size_t n = kMaxShownKey;
    while (n > 0 && isContinuation(static_cast<unsigned char>(key[n]))) --n;
    key = key.substr(0, n);
    cut = true;
  }
  std::string out = "\"";
  for (char ch : key) {
    auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(ch);
    } else if (c < 0x20 || c == 0x7F) {
      out += fmt::format("\\u{:04x}", c);
    } else {
      out.push_back(ch);
    }
  }
  out += cut ? "...\"" : "\"";
  return out;
}

// A size as the refusal texts show it: "512 bytes", "1.5 KiB", "704.1 MiB", "1 GiB", rounded up
// to a tenth of its unit.
std::string showBytes(uint64_t n) {
  static constexpr std::string_view kUnits[] = {"KiB", "MiB", "GiB", "TiB"};
  if (n < 1024) return fmt::format("{} bytes", n);
  uint64_t unit = 1024;
  size_t i = 0;
  while (i + 1 < std::size(kUnits) && n >= unit * 1024) unit *= 1024, ++i;
  const uint64_t tenths = (n * 10 + unit - 1) / unit;
  if (tenths % 10 == 0) return fmt::format("{} {}", tenths / 10, kUnits[i]);
  return fmt::format("{}.{} {}", tenths / 10, tenths % 10, kUnits[i]);
}

}  // namespace

bool MemoryCharge::grow() {
  const uint64_t need = bytes_ - granted_;
  // A step ahead, so that most values are counted without touching the shared budget; near the
  // limit, only what is needed.
  for (uint64_t n : {std::max(need, kStep), need}) {
    if (lease_.Grow(n)) {
      granted_ += n;
      return true;
    }
  }
  refused_ = true;
  return false;
}

Error MemoryCharge::Refusal(std::string_view holds) const {
  const uint64_t limit = lease_.Limit();
  const std::string besides =
      body_ == 0 ? "" : fmt::format(" beside its body of {}", showBytes(body_));
  if (body_ + bytes_ > limit) {
    return Error(
        fmt::format("webhook holds {}, which would take {} decoded{}, over the limit of {}", holds,
                    showBytes(bytes_), besides, showBytes(limit)),
        ErrorKind::TooLarge);
  }
  return Error(fmt::format("webhook holds {}, which would take {} decoded{}; that does not fit in "
                           "the limit of {} beside what other requests hold now",
                           holds, showBytes(bytes_), besides, showBytes(limit)),
               ErrorKind::Overloaded);
}

void Decoder::Text(std::string& out) {
  unsigned char c = peekValue();
  if (c == '"') return readString(out);
  if (c == 'n') {
    readNull();
    out.clear();
    return;
  }
  typeMismatch("a string");
}

void Decoder::Int64(int64_t& out) {
  unsigned char c = peekValue();
  if (c == '-' || IsAsciiDigit(c)) {
    const unsigned char* start = pos_;
    bool integer = scanNumber();
    int64_t v;
    if (integer && parseInt64(start, pos_, v)) {
      out = v;
    } else {
      recordTypeError(start, kIntegerType, showLiteral(start, pos_));
    }
    return;
  }
  if (c == 'n') {
    readNull();
    out = 0;
    return;
  }
  typeMismatch(kIntegerType);
}

void Decoder::Float64(double& out) {
  unsigned char c = peekValue();
  if (c == '-' || IsAsciiDigit(c)) {
    const unsigned char* start = pos_;
    scanNumber();
    double v;
    auto [ptr, ec] = std::from_chars(reinterpret_cast<const char*>(start),
                                     reinterpret_cast<const char*>(pos_), v);
    if (ec == std::errc{} && ptr == reinterpret_cast<const char*>(pos_)) {
      out = v;
    } else if (ec == std::errc::result_out_of_range && underflows(start, pos_)) {
      out = *start == '-' ? -0.0 : 0.0;
    } else {
      recordTypeError(start, kFloatType, showLiteral(start, pos_));
    }
    return;
  }
  if (c == 'n') {
    readNull();
    out = 0;
    return;
  }
  typeMismatch(kFloatType);
}

void Decoder::StringMap(std::map<std::string, std::string>& out) {
  valueMap(out, "an object with string values", &Decoder::skipTextValue, &Decoder::Text);
}

void Decoder::NumberMap(std::map<std::string, std::string>& out) {
  valueMap(out, "an object with number values", &Decoder::skipNumberValue, &Decoder::numberText);
}

void Decoder::valueMap(std::map<std::string, std::string>& out, const char* expected,
                       void (Decoder::*skipValue)(bool), void (Decoder::*readValue)(std::string&)) {
  unsigned char c = peekValue();
  if (c == 'n') {
    readNull();
    out.clear();
    return;
  }
  if (c != '{') return typeMismatch(expected);
  out.clear();
  open();
  if (!firstMember()) return;
  do {
    ++mapEntries_;
    if (!keep(MemoryCharge::kMapEntryBytes)) {
      // Refused: the entry still counts, so that the refusal can tell what the body would take.
      PathGuard guard(*this, {Segment::kKey, readKey(), 0});
      (this->*skipValue)(true);
      continue;
    }
    std::string key;
    readKeyInto(key);
    // Grafana sends keys sorted, so the end is the right hint nearly always.
    auto it = out.try_emplace(out.end(), std::move(key));
    PathGuard guard(*this, {Segment::kKey, it->first, 0});
    (this->*readValue)(it->second);
  } while (nextMember());
}

void Decoder::numberText(std::string& out) {
  unsigned char c = peekValue();
  if (c == '-' || IsAsciiDigit(c)) {
    const unsigned char* start = pos_;
    scanNumber();
    if (charge_ != nullptr && !makeRoom(out, static_cast<size_t>(pos_ - start))) {
      out.clear();
      return;
    }
    out.assign(bytes(start, pos_));
    return;
  }
  if (c == 'n') {
    readNull();
    out.clear();
    return;
  }
  typeMismatch("a number");
}

void Decoder::skipNumberValue(bool counted) {
  unsigned char c = peekValue();
  if (c == '-' || IsAsciiDigit(c)) {
    const unsigned char* start = pos_;
    scanNumber();
    if (counted) charge_->Add(MemoryCharge::TextBytes(static_cast<size_t>(pos_ - start)));
  } else if (c == 'n') {
    readNull();
  } else {
    typeMismatch("a number");
  }
}

void Decoder::SkipText() { skipTextValue(false); }

void Decoder::SkipStringMap() {
  unsigned char c = peekValue();
  if (c == 'n') return readNull();
  if (c != '{') return typeMismatch("an object with string values");
  open();
  if (!firstMember()) return;
  do {
    ++mapEntries_;
    PathGuard guard(*this, {Segment::kKey, readKey(), 0});
    skipTextValue(false);
  } while (nextMember());
}

void Decoder::StringMapValue(std::string_view key, std::string& out) {
  unsigned char c = peekValue();
  if (c == 'n') {
    readNull();
    out.clear();
    return;
  }
  if (c != '{') return typeMismatch("an object with string values");
  out.clear();
  open();
  if (!firstMember()) return;
  do {
    ++mapEntries_;
    // The key's view lasts until the next key is read, past this entry's value.
    std::string_view k = readKey();
    PathGuard guard(*this, {Segment::kKey, k, 0});
    if (k != key) {
      skipTextValue(false);
      continue;
    }
    Text(out);
  } while (nextMember());
}

void Decoder::skipTextValue(bool counted) {
  unsigned char c = peekValue();
  if (c == '"') {
    const unsigned char* start = pos_;
    skipString();
    if (counted) charge_->Add(MemoryCharge::TextBytes(static_cast<size_t>(pos_ - start) - 2));
  } else if (c == 'n') {
    readNull();
  } else {
    typeMismatch("a string");
  }
}

std::string_view Decoder::readKey() {
  skipSpace();
  if (pos_ == end_) endOfInput();
  if (*pos_ != '"') syntaxError(pos_, "looking for beginning of object key string");
  const unsigned char* start = pos_ + 1;
  const unsigned char* p = start;
  while (p != end_ && kClasses.plainAscii[*p]) ++p;
  std::string_view key;
  if (p != end_ && *p == '"') {
    key = {reinterpret_cast<const char*>(start), static_cast<size_t>(p - start)};
    pos_ = p + 1;
  } else if (charge_ != nullptr && !makeRoom(scratch_, static_cast<size_t>(p - start))) {
    scratch_.clear();
    skipStringFrom(p);
  } else {
    scratch_.assign(bytes(start, p));
    readStringSlow(p, scratch_);
    key = scratch_;
  }
  skipSpace();
  if (pos_ == end_) endOfInput();
  if (*pos_ != ':') syntaxError(pos_, "after object key");
  ++pos_;
  return key;
}

void Decoder::readKeyInto(std::string& out) {
  skipSpace();
  if (pos_ == end_) endOfInput();
  if (*pos_ != '"') syntaxError(pos_, "looking for beginning of object key string");
  readString(out);
  skipSpace();
  if (pos_ == end_) endOfInput();
  if (*pos_ != ':') syntaxError(pos_, "after object key");
  ++pos_;
}

void Decoder::readString(std::string& out) {
  const unsigned char* start = pos_ + 1;
  const unsigned char* p = start;
  // Fast path: plain ASCII and valid UTF-8 up to the closing quote are taken as they are.
  for (;;) {
    while (p != end_ && kClasses.plainAscii[*p]) ++p;
    if (p == end_) break;
    if (*p == '"') {
      if (charge_ != nullptr && !makeRoom(out, static_cast<size_t>(p - start))) {
        out.clear();
      } else {
        out.assign(bytes(start, p));
      }
      pos_ = p + 1;
      return;
    }
    if (*p < 0x80) break;
    size_t n = utf8Length(p, end_);
    if (n == 0) break;
    p += n;
  }
  if (charge_ != nullptr && !makeRoom(out, static_cast<size_t>(p - start))) {
    out.clear();
    return abandonString(p);
  }
  out.assign(bytes(start, p));
  readStringSlow(p, out);
}

bool Decoder::makeRoom(std::string& out, size_t size) {
  if (size <= out.capacity()) return true;
  if (!charge_->Add(MemoryCharge::GrowthBytes(out, size))) return false;
  out.reserve(size);
  return true;
}

void Decoder::abandonString(const unsigned char* p) {
  skipStringFrom(p);
  charge_->Add(static_cast<size_t>(pos_ - p));  // what the rest would have taken, at least
}

void Decoder::readStringSlow(const unsigned char* p, std::string& out) {
  // With a charge, every append that would grow the buffer is charged first; when that is
  // refused, the rest of the string is skipped and the text dropped.
  auto room = [&](size_t more) {
    if (charge_ == nullptr || makeRoom(out, out.size() + more)) return true;
    out.clear();
    abandonString(p);
    return false;
  };
  for (;;) {
    if (p == end_) endOfInput();
    unsigned char c = *p;
    if (c == '"') {
      pos_ = p + 1;
      return;
    }
    if (c == '\\') {
      if (end_ - p < 2) endOfInput();
      unsigned char e = p[1];
      p += 2;
      char simple;
      switch (e) {
        case '"':
        case '\\':
        case '/':
          simple = static_cast<char>(e);
          break;
        case 'b':
          simple = '\b';
          break;
        case 'f':
          simple = '\f';
          break;
        case 'n':
          simple = '\n';
          break;
        case 'r':
          simple = '\r';
          break;
        case 't':
          simple = '\t';
          break;
        case 'u':
          simple = 0;
          break;
        default:
          syntaxError(p - 1, "in string escape code");
      }
      if (e != 'u') {
        if (!room(1)) return;
        out.push_back(simple);
        continue;
      }
      int cp = hex4(p, end_);
      if (cp < 0) {
        for (const unsigned char* q = p; q != p + 4; ++q) {
          if (q == end_) endOfInput();
          if (HexDigitValue(static_cast<char>(*q)) < 0)
            syntaxError(q, "in \\u hexadecimal character escape");
        }
      }
      p += 4;
      if (cp >= 0xD800 && cp < 0xDC00) {
        // A high surrogate counts only together with a low one right after it; otherwise it
        // stands alone, and the escape after it is read on its own.
        int low = end_ - p >= 6 && p[0] == '\\' && p[1] == 'u' ? hex4(p + 2, end_) : -1;
        if (low >= 0xDC00 && low < 0xE000) {
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          p += 6;
        } else {
          cp = 0xFFFD;
        }
      } else if (cp >= 0xDC00 && cp < 0xE000) {
        cp = 0xFFFD;
      }
      if (!room(4)) return;
      appendUtf8(out, static_cast<uint32_t>(cp));
      continue;
    }
    if (c < 0x20) syntaxError(p, "in string literal");
    if (c < 0x80) {
      const unsigned char* q = p;
      while (q != end_ && kClasses.plainAscii[*q]) ++q;
      if (!room(static_cast<size_t>(q - p))) return;
      out.append(bytes(p, q));
      p = q;
      continue;
    }
    size_t n = utf8Length(p, end_);
    if (!room(n == 0 ? kReplacement.size() : n)) return;
    if (n == 0) {
      out += kReplacement;
      ++p;
    } else {
      out.append(bytes(p, p + n));
      p += n;
    }
  }
}

void Decoder::skipStringFrom(const unsigned char* p) {
  for (;;) {
    while (p != end_ && kClasses.skipPlain[*p]) ++p;
    if (p == end_) endOfInput();
    if (*p == '"') {
      pos_ = p + 1;
      return;
    }
    if (*p != '\\') syntaxError(p, "in string literal");
    if (end_ - p < 2) endOfInput();
    switch (p[1]) {
      case '"':
      case '\\':
      case '/':
      case 'b':
      case 'f':
      case 'n':
      case 'r':
      case 't':
        p += 2;
        continue;
      case 'u':
        break;
      default:
        syntaxError(p + 1, "in string escape code");
    }
    p += 2;
    for (const unsigned char* q = p; q != p + 4; ++q) {
      if (q == end_) endOfInput();
      if (HexDigitValue(static_cast<char>(*q)) < 0)
        syntaxError(q, "in \\u hexadecimal character escape");
    }
    p += 4;
  }
}

void Decoder::readNull() {
  // Callers have seen the "n".
  skipLiteral();
}

void Decoder::skipLiteral() {
  std::string_view word;
  std::string_view context;
  switch (*pos_) {
    case 't':
      word = "true", context = "in literal true";
      break;
    case 'f':
      word = "false", context = "in literal false";
      break;
    default:
      word = "null", context = "in literal null";
      break;
  }
  const unsigned char* p = pos_;
  for (char w : word) {
    if (p == end_) endOfInput();
    if (*p != static_cast<unsigned char>(w)) syntaxError(p, context);
    ++p;
  }
  pos_ = p;
}

bool Decoder::scanNumber() {
  const unsigned char* p = pos_;
  bool integer = true;
  if (*p == '-') ++p;
  if (p == end_) endOfInput();
  if (*p == '0') {
    ++p;
  } else if (IsAsciiDigit(*p)) {
    while (p != end_ && IsAsciiDigit(*p)) ++p;
  } else {
    syntaxError(p, "in numeric literal");
  }
  if (p != end_ && *p == '.') {
    integer = false;
    ++p;
    if (p == end_) endOfInput();
    if (!IsAsciiDigit(*p)) syntaxError(p, "after decimal point in numeric literal");
    while (p != end_ && IsAsciiDigit(*p)) ++p;
  }
  if (p != end_ && (*p == 'e' || *p == 'E')) {
    integer = false;
    ++p;
    if (p != end_ && (*p == '+' || *p == '-')) ++p;
    if (p == end_) endOfInput();
    if (!IsAsciiDigit(*p)) syntaxError(p, "in exponent of numeric literal");
    while (p != end_ && IsAsciiDigit(*p)) ++p;
  }
  pos_ = p;
  return integer;
}

// Iterative, so that the nesting of a skipped value costs no stack.
void Decoder::skipValue() {
  const int base = depth_;
  auto markObject = [this](bool isObject) {
    uint64_t bit = uint64_t{1} << (depth_ % 64);
    uint64_t& word = objectAt_[static_cast<size_t>(depth_ / 64)];
    word = isObject ? word | bit : word & ~bit;
  };
  auto skipKey = [this] {
    skipSpace();
    if (pos_ == end_) endOfInput();
    if (*pos_ != '"') syntaxError(pos_, "looking for beginning of object key string");
    skipString();
    skipSpace();
    if (pos_ == end_) endOfInput();
    if (*pos_ != ':') syntaxError(pos_, "after object key");
    ++pos_;
  };
  for (;;) {
    // A value begins.
    unsigned char c = peekValue();
    switch (c) {
      case '{':
        open();
        markObject(true);
        if (!firstMember()) break;
        skipKey();
        continue;
      case '[':
        open();
        markObject(false);
        if (!firstElement()) break;
        continue;
      case '"':
        skipString();
        break;
      case 't':
      case 'f':
      case 'n':
        skipLiteral();
        break;
      default:
        if (c != '-' && !IsAsciiDigit(c)) syntaxError(pos_, "looking for beginning of value");
        scanNumber();
        break;
    }
    // A value ended: close containers until one goes on with another member or element.
    for (;;) {
      if (depth_ == base) return;
      bool inObject = (objectAt_[static_cast<size_t>(depth_ / 64)] >> (depth_ % 64)) & 1;
      if (inObject) {
        if (nextMember()) {
          skipKey();
          break;
        }
      } else if (nextElement()) {
        break;
      }
    }
  }
}

void Decoder::typeMismatch(std::string_view expected) {
  const unsigned char* at = pos_;
  unsigned char c = *at;
  skipValue();
  if (typeError_) return;
  std::string got;
  switch (c) {
    case '"':
      got = "a string";
      break;
    case '{':
      got = "an object";
      break;
    case '[':
      got = "an array";
      break;
    case 't':
      got = "true";
      break;
    case 'f':
      got = "false";
      break;
    default:
      got = showLiteral(at, pos_);
      break;
  }
  recordTypeError(at, expected, std::move(got));
}

void Decoder::recordTypeError(const unsigned char* at, std::string_view expected, std::string got) {
  if (typeError_) return;
  std::string where;
  size_t kept = std::min(pathLen_, path_.size());
  for (size_t i = 0; i < kept; ++i) {
    const Segment& s = path_[i];
    switch (s.kind) {
      case Segment::kField:
        if (!where.empty()) where.push_back('.');
        where += s.name;
        break;
      case Segment::kIndex:
        where += fmt::format("[{}]", s.index);
        break;
      case Segment::kKey:
        where.push_back('[');
        where += quoteKey(s.name);
        where.push_back(']');
        break;
    }
  }
  if (where.empty()) where = "the top-level value";
  typeError_ = Error(fmt::format("json: wrong type for {} at byte offset {}: expected {}, got {}",
                                 where, offset(at), expected, got));
}

void Decoder::syntaxError(const unsigned char* at, std::string_view context) {
  unsigned char c = *at;
  std::string what;
  if (c == '\'') {
    what = "'\\''";
  } else if (c >= 0x20 && c < 0x7F) {
    what = fmt::format("'{}'", static_cast<char>(c));
  } else {
    what = fmt::format("byte 0x{:02X}", c);
  }
  syntax_ = Error(fmt::format("json: syntax error at byte offset {}: unexpected {} {}", offset(at),
                              what, context));
  throw Abort{};
}

void Decoder::endOfInput() {
  syntax_ = Error(
      fmt::format("json: syntax error at byte offset {}: unexpected end of input", offset(end_)));
  throw Abort{};
}

void Decoder::tooDeep() {
  syntax_ =
      Error(fmt::format("json: too deeply nested at byte offset {}: more than {} nested "
                        "arrays and objects",
                        offset(pos_), kMaxDepth));
  throw Abort{};
}

}  // namespace zelkova::json
