#include "exposition/encoding.h"

#include <zlib.h>

#include <algorithm>

#include "base/text.h"

namespace zelkova::exposition {
namespace {

std::optional<double> parseQValue(std::string_view v) {
  if (v.empty() || (v[0] != '0' && v[0] != '1')) return std::nullopt;
  const bool one = v[0] == '1';
  if (v.size() == 1) return one ? 1.0 : 0.0;
  if (v[1] != '.' || v.size() > 5) return std::nullopt;
  double fraction = 0;
  double scale = 0.1;
  for (char c : v.substr(2)) {
    if (c < '0' || c > '9' || (one && c != '0')) return std::nullopt;
    fraction += (c - '0') * scale;
    scale /= 10;
  }
  return one ? 1.0 : fraction;
}

}  // namespace

std::optional<double> ParseQuality(std::string_view params) {
  double quality = 1;
  while (!params.empty()) {
    const std::size_t semi = params.find(';');
    std::string_view param = TrimBlanks(params.substr(0, semi));
    params = semi == std::string_view::npos ? std::string_view{} : params.substr(semi + 1);
    if (param.empty()) continue;
    const std::size_t eq = param.find('=');
    if (eq == std::string_view::npos) continue;
    if (!EqualsIgnoringAsciiCase(TrimBlanks(param.substr(0, eq)), "q")) continue;
    std::optional<double> q = parseQValue(TrimBlanks(param.substr(eq + 1)));
    if (!q) return std::nullopt;
    quality = *q;
  }
  return quality;
}

bool GzipAccepted(std::string_view acceptEncoding) {
  std::optional<double> gzip;
  std::optional<double> any;
  while (!acceptEncoding.empty()) {
    const std::size_t comma = acceptEncoding.find(',');
    std::string_view element = acceptEncoding.substr(0, comma);
    acceptEncoding =
        comma == std::string_view::npos ? std::string_view{} : acceptEncoding.substr(comma + 1);

    const std::size_t semi = element.find(';');
    const std::string_view coding = TrimBlanks(element.substr(0, semi));
    if (coding.empty()) continue;
    std::optional<double> q = ParseQuality(
        semi == std::string_view::npos ? std::string_view{} : element.substr(semi + 1));
    if (!q) continue;
    if (EqualsIgnoringAsciiCase(coding, "gzip") || EqualsIgnoringAsciiCase(coding, "x-gzip")) {
      gzip = std::max(gzip.value_or(0), *q);
    } else if (coding == "*") {
      any = std::max(any.value_or(0), *q);
    }
  }
  if (gzip) return *gzip > 0;
  return any.value_or(0) > 0;
}

std::optional<std::string> Gzip(std::string_view data) {
  // A fresh stream per scrape, as prometheus-cpp's exposer makes one: setting it up (its tables
  // are about 270 KB) costs some tens of microseconds, which no scraper notices, and nothing is
  // kept or shared between scrapes.
  z_stream zs{};
  // 15 window bits plus 16: a gzip header and trailer instead of the zlib ones.
  if (deflateInit2(&zs, Z_BEST_SPEED, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return std::nullopt;
  }
  std::string out(deflateBound(&zs, static_cast<uLong>(data.size())) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  const bool done = deflate(&zs, Z_FINISH) == Z_STREAM_END;
  out.resize(zs.total_out);
  deflateEnd(&zs);
  if (!done) return std::nullopt;
  return out;
}

}  // namespace zelkova::exposition
