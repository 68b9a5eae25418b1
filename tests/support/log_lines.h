#pragma once

// zelkova's log as tests read it: every line begins with a "YYYY/MM/DD HH:MM:SS " time stamp, which
// the tests drop so that they compare only the messages.

#include <cctype>
#include <string>
#include <string_view>
#include <vector>

#include "support/lines.h"

namespace zelkova::testing {

inline constexpr std::string_view kLogStampShape = "dddd/dd/dd dd:dd:dd ";  // d: a digit

// The line without its time stamp; a line that does not begin with one stays whole.
inline std::string_view StripLogStamp(std::string_view line) {
  if (line.size() < kLogStampShape.size()) return line;
  for (size_t i = 0; i < kLogStampShape.size(); ++i) {
    const bool fits = kLogStampShape[i] == 'd'
                          ? std::isdigit(static_cast<unsigned char>(line[i])) != 0
                          : line[i] == kLogStampShape[i];
    if (!fits) return line;
  }
  return line.substr(kLogStampShape.size());
}

// The messages of a log text, one per line (see Lines), without their time stamps.
inline std::vector<std::string> LogMessages(std::string_view log) {
  std::vector<std::string> lines = Lines(log);
  for (std::string& line : lines) line = std::string(StripLogStamp(line));
  return lines;
}

}  // namespace zelkova::testing
