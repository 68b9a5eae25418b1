// The roomId query parser against Boost.URL's percent decoding, applied pair by pair.

#include <boost/url/pct_string_view.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.h"
#include "server/util/http.h"

namespace {

std::optional<std::string> decodeComponent(std::string_view s) {
  auto pct = boost::urls::make_pct_string_view(s);
  if (!pct) return std::nullopt;
  return pct->decode(boost::urls::encoding_opts(/*space_as_plus=*/true));
}

std::optional<std::vector<std::string>> reference(std::string_view url) {
  size_t q = url.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  std::string_view query = url.substr(q + 1);
  std::vector<std::string> rooms;
  bool found = false;
  size_t start = 0;
  while (start <= query.size()) {
    size_t amp = query.find('&', start);
    size_t end = amp == std::string_view::npos ? query.size() : amp;
    std::string_view pair = query.substr(start, end - start);
    start = end + 1;
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    size_t eq = pair.find('=');
    auto key = decodeComponent(pair.substr(0, eq));
    auto value = decodeComponent(eq == std::string_view::npos ? "" : pair.substr(eq + 1));
    if (!key || !value || *key != "roomId") continue;
    rooms.push_back(*value);
    found = true;
  }
  if (!found) return std::nullopt;
  return rooms;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zelkova;
  std::string_view url(reinterpret_cast<const char*>(data), size);
  auto got = server::util::GetRoomIDsFromURL(url);
  auto want = reference(url);
  if (got.ok() != want.has_value()) fuzz::Fail("found differs for", url);
  if (!got.ok()) {
    if (got.error().message() != "url param 'roomId' is missing") fuzz::Fail("error text");
    return 0;
  }
  if (*got != *want) fuzz::Fail("rooms differ for", url);
  return 0;
}
