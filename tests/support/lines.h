#pragma once

// Splitting a captured text (a log, a scrape, a stream) into its lines.

#include <string>
#include <string_view>
#include <vector>

namespace zelkova::testing {

// The lines of a text, without their line feeds. A last line without its line feed counts as a
// line; nothing follows the final line feed.
inline std::vector<std::string> Lines(std::string_view text) {
  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    lines.emplace_back(text.substr(pos, end - pos));
    pos = end + 1;
  }
  return lines;
}

}  // namespace zelkova::testing
