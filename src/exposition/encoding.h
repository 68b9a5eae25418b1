#pragma once

// Content coding of the scrape answer: whether the scraper accepts gzip, and the compression.

#include <optional>
#include <string>
#include <string_view>

namespace zelkova::exposition {

// True when the Accept-Encoding value gives gzip (or x-gzip) a quality above zero, or, without
// naming gzip, gives "*" one. "gzip;q=0" refuses it; a malformed element counts for nothing.
bool GzipAccepted(std::string_view acceptEncoding);

// The quality of one element's parameters ("q=0.5"), 1 without a q parameter, nothing when the
// q value is malformed (qvalue = "0" ["." 0*3DIGIT] / "1" ["." 0*3"0"]).
std::optional<double> ParseQuality(std::string_view params);

// A gzip member holding the data; nothing when zlib fails.
std::optional<std::string> Gzip(std::string_view data);

}  // namespace zelkova::exposition
