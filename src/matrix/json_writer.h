#pragma once

// JSON texts written in one pass into a caller's string, for the event contents the client sends:
// objects of string members, nested objects among them. Strings are escaped exactly as
// boost::json::serialize escapes them (\" and \\, \b \t \n \f \r, every other control byte as
// \u00xx), after each byte that begins no valid UTF-8 sequence has become U+FFFD (json_text.h);
// everything else, UTF-8 beyond ASCII included, is written as it is.

#include <string>
#include <string_view>

namespace zelkova::matrix {

// Appends `prefix` and then `text` as one JSON string, quotes included.
void AppendJsonString(std::string& out, std::string_view text, std::string_view prefix = {});

// Writes one object into `out`, from "{" in the constructor to "}" in End. Members are written in
// the order they are added.
class JsonObjectWriter {
 public:
  explicit JsonObjectWriter(std::string& out) : out_(out) { out_ += '{'; }

  // A member whose value is `prefix` and `text` as one string.
  JsonObjectWriter& String(std::string_view key, std::string_view text,
                           std::string_view prefix = {});
  // A member whose value is an object: its members follow, up to the matching Close.
  JsonObjectWriter& Open(std::string_view key);
  JsonObjectWriter& Close() {
    out_ += '}';
    return *this;
  }
  // Ends the outermost object.
  void End() { out_ += '}'; }

 private:
  void key(std::string_view key);

  std::string& out_;
};

}  // namespace zelkova::matrix
