#pragma once

// Reading the text exposition of a scrape in tests: its lines, the family a line belongs to, and
// the sample of one series ("zel_forwards{result=\"success\"} 1").

#include <string>
#include <string_view>
#include <vector>

#include "support/lines.h"

namespace zelkova::testing {

// The name a line of the exposition belongs to: the metric name of a sample, or the family
// name of a HELP or TYPE line.
inline std::string LineName(std::string_view line) {
  if (line.starts_with("# HELP ") || line.starts_with("# TYPE ")) line.remove_prefix(7);
  return std::string(line.substr(0, line.find_first_of("{ ")));
}

// The lines of the families whose names start with the prefix, in their order, joined again.
inline std::string LinesWithPrefix(std::string_view text, std::string_view prefix) {
  std::string out;
  for (const std::string& line : Lines(text)) {
    if (LineName(line).starts_with(prefix)) {
      out += line;
      out += '\n';
    }
  }
  return out;
}

// The sample line of one series, its name and labels as the exposition writes them; empty when
// the series is missing.
inline std::string SampleLine(std::string_view exposition, std::string_view series) {
  for (const std::string& line : Lines(exposition)) {
    if (line.size() > series.size() && line.starts_with(series) && line[series.size()] == ' ') {
      return line;
    }
  }
  return {};
}

// The value of that line; -1 when the series is missing, which no counter or gauge of ours can
// read.
inline double SampleValue(std::string_view exposition, std::string_view series) {
  const std::string line = SampleLine(exposition, series);
  return line.empty() ? -1 : std::stod(line.substr(series.size() + 1));
}

}  // namespace zelkova::testing
