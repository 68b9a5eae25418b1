#include "matrix/json_writer.h"

#include <array>
#include <cstdint>

#include "base/utf8.h"

namespace zelkova::matrix {

namespace {

// What each byte below 0x80 becomes inside a JSON string: 0 for itself, a letter for a backslash
// and that letter, 'u' for \u00xx. The bytes from 0x80 on are read as UTF-8.
constexpr std::array<char, 0x80> kEscapes = [] {
  std::array<char, 0x80> escapes{};
  for (int c = 0; c < 0x20; ++c) escapes[c] = 'u';
  escapes['\b'] = 'b';
  escapes['\t'] = 't';
  escapes['\n'] = 'n';
  escapes['\f'] = 'f';
  escapes['\r'] = 'r';
  escapes['"'] = '"';
  escapes['\\'] = '\\';
  return escapes;
}();

void appendEscaped(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  size_t run = 0;  // where the bytes that are written as they are began
  for (size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      const size_t n = Utf8SequenceLength(text.substr(i));
      if (n != 0) {
        i += n;
        continue;
      }
      out.append(text.substr(run, i - run));
      out += "\xEF\xBF\xBD";
      run = ++i;
      continue;
    }
    const char escape = kEscapes[c];
    if (escape == 0) {
      ++i;
      continue;
    }
    out.append(text.substr(run, i - run));
    out += '\\';
    if (escape == 'u') {
      out += "u00";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else {
      out += escape;
    }
    run = ++i;
  }
  out.append(text.substr(run));
}

}  // namespace

void AppendJsonString(std::string& out, std::string_view text, std::string_view prefix) {
  out += '"';
  appendEscaped(out, prefix);
  appendEscaped(out, text);
  out += '"';
}

void JsonObjectWriter::key(std::string_view key) {
  // Right after an object's "{" comes its first member; every later one follows a comma.
  if (out_.back() != '{') out_ += ',';
  AppendJsonString(out_, key);
  out_ += ':';
}

JsonObjectWriter& JsonObjectWriter::String(std::string_view key, std::string_view text,
                                           std::string_view prefix) {
  this->key(key);
  AppendJsonString(out_, text, prefix);
  return *this;
}

JsonObjectWriter& JsonObjectWriter::Open(std::string_view key) {
  this->key(key);
  out_ += '{';
  return *this;
}

}  // namespace zelkova::matrix
