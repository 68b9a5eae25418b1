#pragma once

// What a Matrix event ID is: "$" and at least one byte after it, at most 255 bytes in all. Every
// ID that comes from a homeserver, or back from anywhere it was kept, goes through this one check
// before it is kept or sent again: an ID that is not one would be refused inside any later event
// that names it.

#include <cstddef>
#include <string_view>

namespace zelkova::model {

// The most bytes a Matrix event ID takes.
inline constexpr std::size_t kEventIDMaxBytes = 255;

constexpr bool IsEventID(std::string_view text) {
  return text.size() >= 2 && text.size() <= kEventIDMaxBytes && text.front() == '$';
}

}  // namespace zelkova::model
