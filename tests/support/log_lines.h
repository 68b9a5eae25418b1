#pragma once

// zelkova's log as tests read it: every line begins with a "YYYY/MM/DD HH:MM:SS " time stamp, which
// the tests drop so that they compare only the messages.

#include <cctype>
#include <string>
#include <string_view>
#include <vector>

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

// The messages of a log text, one per line, without their time stamps. A last line without its
// line feed counts as a line; nothing follows the final line feed.
inline std::vector<std::string> LogMessages(std::string_view log) {
  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos < log.size()) {
    size_t end = log.find('\n', pos);
    if (end == std::string_view::npos) end = log.size();
    lines.emplace_back(StripLogStamp(log.substr(pos, end - pos)));
    pos = end + 1;
  }
  return lines;
}

}  // namespace zelkova::testing
