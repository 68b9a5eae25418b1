#pragma once

// Small text helpers behind the help screen and the parser's messages.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace zelkova::cfg {

// The text in double quotes. Quotes and backslashes get a backslash; \a \b \f \n \r \t \v are
// written as such; other control characters and bytes that are not valid UTF-8 become \xNN;
// non-printing code points (separators other than the ASCII blank, format characters, private
// use, non-characters) become \uNNNN or \UNNNNNNNN. Everything else is kept as it is.
std::string quote(std::string_view text);

// The number of code points in the text (a byte that is not valid UTF-8 counts as one).
std::size_t textWidth(std::string_view text);

// The least number of single-character insertions, deletions and substitutions (by code point)
// that turn one text into the other.
std::size_t editDistance(std::string_view a, std::string_view b);

// Splits the text at blanks and fills lines of at most `width` code points, word by word. A word
// longer than the width is cut into pieces of the width. A width below 1 leaves the words on a
// single line. No line has leading or trailing blanks; an empty text gives no lines.
std::vector<std::string> wrapText(std::string_view text, int width);

}  // namespace zelkova::cfg
