#pragma once

// Decoding of webhook bodies: a strict JSON syntax check fused with a lenient, typed decoding
// straight into the payload records, in one pass and without building a document tree.
//
// What the decoder accepts:
// - exactly one JSON value, optionally surrounded by white space; for the payloads it must be an
//   object, or null, which leaves the record empty;
// - object keys match the known keys of a record without regard to ASCII letter case; unknown
//   keys are skipped whatever their value (only its syntax is checked); when a key occurs twice,
//   the last occurrence wins;
// - null leaves any field empty (empty text, zero, empty map or list);
// - texts take strings; integers take integer literals in the signed 64-bit range (no fraction,
//   no exponent); floating-point numbers take any number literal within the range of a double
//   (one too small to represent becomes zero); maps take objects of strings or nulls; lists take
//   arrays;
// - inside strings, keys included, every byte that does not begin a valid UTF-8 sequence and
//   every \u escape naming a lone surrogate becomes U+FFFD, so every decoded text is valid UTF-8;
// - arrays and objects nest at most kMaxDepth deep, counted over the whole document.
//
// Error texts, offsets counted in bytes from 0 at the start of the body:
//   json: syntax error at byte offset 17: unexpected 'x' after object key
//   json: syntax error at byte offset 0: unexpected end of input
//   json: too deeply nested at byte offset 10001: more than 10000 nested arrays and objects
//   json: wrong type for alerts[2].labels["team"] at byte offset 312: expected a string, got 5
// A syntax error anywhere in the body is reported in preference to a wrong type; of several wrong
// types, the first in the body is reported.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace zelkova::server::util::json {

inline constexpr int kMaxDepth = 10000;

// The known keys of one object, in their canonical spelling. They are ASCII letters only, which is
// what lets a key match without regard to case by comparing bytes with the case bit masked.
template <size_t N>
class Keys {
 public:
  template <class... S>
  consteval explicit Keys(S... names) : names_{std::string_view(names)...} {
    for (std::string_view name : names_) {
      for (char c : name) {
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) throw "keys must be ASCII letters";
      }
    }
  }

  // The index of the key that `key` spells in any letter case, or -1.
  int Match(std::string_view key) const {
    for (size_t i = 0; i < N; ++i) {
      std::string_view name = names_[i];
      if (name.size() != key.size()) continue;
      size_t j = 0;
      while (j < key.size() && (key[j] | 0x20) == (name[j] | 0x20)) ++j;
      if (j == key.size()) return static_cast<int>(i);
    }
    return -1;
  }

  std::string_view operator[](size_t i) const { return names_[i]; }

 private:
  std::array<std::string_view, N> names_;
};
template <class... S>
Keys(S...) -> Keys<sizeof...(S)>;

// One decoding pass over one body. The typed operations each consume one value; a wrong type is
// remembered and the value skipped, so that the rest of the body is still checked for syntax.
class Decoder {
 public:
  explicit Decoder(std::string_view input)
      : begin_(reinterpret_cast<const unsigned char*>(input.data())),
        pos_(begin_),
        end_(begin_ + input.size()) {}
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;

  // Decodes the whole input as one record (an object with the given keys, or null) and returns
  // the first error. onField(i) decodes the value of keys[i].
  template <size_t N, class F>
  Status Document(const Keys<N>& keys, F&& onField);

  // An object with the given keys into a record; null leaves the record as it is (the callers
  // hand in fresh records).
  template <size_t N, class F>
  void Struct(const Keys<N>& keys, F&& onField);
  // An array; decodeElement(T&) decodes each element into a fresh T appended to `out`.
  template <class T, class F>
  void List(std::vector<T>& out, F&& decodeElement);
  void Text(std::string& out);
  void Int64(int64_t& out);
  void Float64(double& out);
  void StringMap(std::map<std::string, std::string>& out);

 private:
  struct Abort {};  // unwinds a pass after a syntax error has been stored in syntax_

  // Where the value being decoded sits, for error texts.
  struct Segment {
    enum Kind : uint8_t { kField, kIndex, kKey };
    Kind kind;
    std::string_view name;  // field name or map key
    size_t index;
  };
  class PathGuard {
   public:
    PathGuard(Decoder& d, Segment s) : d_(d) {
      if (d_.pathLen_ < d_.path_.size()) d_.path_[d_.pathLen_] = s;
      ++d_.pathLen_;
    }
    ~PathGuard() { --d_.pathLen_; }
    PathGuard(const PathGuard&) = delete;
    PathGuard& operator=(const PathGuard&) = delete;

   private:
    Decoder& d_;
  };

  static bool isSpace(unsigned char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }
  void skipSpace() {
    while (pos_ != end_ && isSpace(*pos_)) ++pos_;
  }
  // Skips white space and returns the byte that begins the next value, without consuming it.
  unsigned char peekValue() {
    skipSpace();
    if (pos_ == end_) endOfInput();
    return *pos_;
  }
  // Consumes "{" or "[" and counts the level.
  void open() {
    if (++depth_ > kMaxDepth) tooDeep();
    ++pos_;
  }
  // After "{": false when "}" follows at once (consumed).
  bool firstMember() {
    skipSpace();
    if (pos_ != end_ && *pos_ == '}') {
      ++pos_;
      --depth_;
      return false;
    }
    return true;
  }
  // After a member's value: true after ",", false after the closing "}".
  bool nextMember() {
    skipSpace();
    if (pos_ == end_) endOfInput();
    if (*pos_ == ',') {
      ++pos_;
      return true;
    }
    if (*pos_ == '}') {
      ++pos_;
      --depth_;
      return false;
    }
    syntaxError(pos_, "after object key:value pair");
  }
  bool firstElement() {
    skipSpace();
    if (pos_ != end_ && *pos_ == ']') {
      ++pos_;
      --depth_;
      return false;
    }
    return true;
  }
  bool nextElement() {
    skipSpace();
    if (pos_ == end_) endOfInput();
    if (*pos_ == ',') {
      ++pos_;
      return true;
    }
    if (*pos_ == ']') {
      ++pos_;
      --depth_;
      return false;
    }
    syntaxError(pos_, "after array element");
  }

  // Reads a member's key and the ":" after it. The view is valid until the next key is read.
  std::string_view readKey();
  void readKeyInto(std::string& out);
  // Reads the string at pos_ (which is at its opening quote) into `out`, replacing its content.
  void readString(std::string& out);
  // Reads the rest of a string from p, escapes and invalid bytes included, appending to `out`.
  void readStringSlow(const unsigned char* p, std::string& out);
  void skipString();
  void readNull();
  void skipLiteral();
  // Scans the number literal at pos_; true when it has neither fraction nor exponent.
  bool scanNumber();
  void skipValue();

  // Remembers a wrong type for the value at pos_ and skips the value.
  void typeMismatch(std::string_view expected);
  void recordTypeError(const unsigned char* at, std::string_view expected, std::string got);
  [[noreturn]] void syntaxError(const unsigned char* at, std::string_view context);
  [[noreturn]] void endOfInput();
  [[noreturn]] void tooDeep();
  size_t offset(const unsigned char* p) const { return static_cast<size_t>(p - begin_); }

  const unsigned char* begin_;
  const unsigned char* pos_;
  const unsigned char* end_;
  int depth_ = 0;
  // The record path of the value being decoded; deeper levels than the array holds are counted
  // but not kept (no payload record nests that deep).
  std::array<Segment, 8> path_{};
  size_t pathLen_ = 0;
  std::optional<Error> syntax_;
  std::optional<Error> typeError_;
  std::string scratch_;  // a key that had to be unescaped
  // For the arrays and objects being skipped: bit d is set when the container at depth d is an
  // object.
  std::array<uint64_t, kMaxDepth / 64 + 1> objectAt_{};
};

template <size_t N, class F>
Status Decoder::Document(const Keys<N>& keys, F&& onField) {
  try {
    peekValue();
    Struct(keys, onField);
    skipSpace();
    if (pos_ != end_) syntaxError(pos_, "after top-level value");
  } catch (const Abort&) {
    return syntax_;
  }
  return typeError_;
}

template <size_t N, class F>
void Decoder::Struct(const Keys<N>& keys, F&& onField) {
  unsigned char c = peekValue();
  if (c == 'n') return readNull();
  if (c != '{') return typeMismatch("an object");
  open();
  if (!firstMember()) return;
  do {
    int i = keys.Match(readKey());
    if (i < 0) {
      skipValue();
    } else {
      PathGuard guard(*this, {Segment::kField, keys[static_cast<size_t>(i)], 0});
      onField(i);
    }
  } while (nextMember());
}

template <class T, class F>
void Decoder::List(std::vector<T>& out, F&& decodeElement) {
  unsigned char c = peekValue();
  if (c == 'n') {
    readNull();
    out.clear();
    return;
  }
  if (c != '[') return typeMismatch("an array");
  out.clear();
  open();
  if (!firstElement()) return;
  do {
    PathGuard guard(*this, {Segment::kIndex, {}, out.size()});
    decodeElement(out.emplace_back());
  } while (nextElement());
}

}  // namespace zelkova::server::util::json
