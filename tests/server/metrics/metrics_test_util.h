#pragma once

// Helpers for reading scrapes in tests: gunzip, and picking the lines of some families.

#include <zlib.h>

#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace zelkova::testing {

inline std::string Gunzip(std::string_view data) {
  z_stream zs{};
  if (inflateInit2(&zs, 15 + 16) != Z_OK) return "<inflateInit2 failed>";
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  std::string out;
  char buf[16384];
  int rc;
  do {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buf, sizeof buf - zs.avail_out);
  } while (rc == Z_OK);
  inflateEnd(&zs);
  return rc == Z_STREAM_END ? out : "<not a complete gzip stream>";
}

inline std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The name a line of the exposition belongs to: the metric name of a sample, or the family
// name of a HELP or TYPE line.
inline std::string LineName(std::string_view line) {
  if (line.starts_with("# HELP ") || line.starts_with("# TYPE ")) line.remove_prefix(7);
  return std::string(line.substr(0, line.find_first_of("{ ")));
}

// The lines of the families whose names start with the prefix, in their order, joined again.
inline std::string LinesWithPrefix(const std::string& text, std::string_view prefix) {
  std::string out;
  for (const std::string& line : Lines(text)) {
    if (LineName(line).starts_with(prefix)) {
      out += line;
      out += '\n';
    }
  }
  return out;
}

}  // namespace zelkova::testing
