// The framing of requests on one connection, driven as the server drives it: raw bytes in, one
// outcome per request out (a request read whole, or a refusal that ends the connection). Checks:
// - the same bytes give the same outcomes however the reads split them;
// - nothing is read after a refusal, so a refused body never becomes a request;
// - the bytes kept unused and every body stay within their limits.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "http/framing.h"

namespace {

using zelkova::http::Fault;
using zelkova::http::Limits;
using zelkova::http::RequestReader;

Limits limits() {
  Limits l;
  l.head = 2048;  // small, so that the fuzzer reaches every limit
  l.body = 1024;
  l.chunkExtensions = 64;
  l.trailers = 256;
  return l;
}

struct Outcome {
  unsigned refused;  // 0 for a request read whole
  std::string method, target, body;
  bool operator==(const Outcome&) const = default;
};

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
  }
}

// Reads messages off the bytes, `split` deciding how many new bytes each read brings.
std::vector<Outcome> readAll(std::string_view input, std::string_view split) {
  std::vector<Outcome> out;
  std::string pending;
  std::size_t offered = 0, splitAt = 0;
  const auto nextRead = [&] {
    std::size_t n = split.empty()
                        ? input.size()
                        : 1 + static_cast<unsigned char>(split[splitAt++ % split.size()]) % 97;
    return std::min(n, input.size() - offered);
  };
  for (;;) {
    RequestReader reader(limits());
    for (;;) {
      const std::size_t used = reader.Put(pending);
      pending.erase(0, used);
      check(pending.size() <= reader.BufferLimit(), "unused bytes within the buffer limit");
      check(reader.body().size() <= limits().body, "body within its limit");
      if (reader.Done() || reader.fault() != Fault::None) break;
      if (used > 0 && !pending.empty()) continue;  // past the head: on with the body
      if (offered == input.size()) {
        // The close: the messages so far stand, a half-read one is cut.
        reader.PutEof();
        break;
      }
      std::size_t n = std::min(nextRead(), reader.BufferLimit() - pending.size());
      check(n > 0, "the buffer never fills with bytes the reader neither uses nor refuses");
      pending.append(input.substr(offered, n));
      offered += n;
    }
    if (!reader.GotSome() && reader.fault() == Fault::Truncated) return out;  // a clean close
    const auto& head = reader.head();
    if (reader.Done()) {
      out.push_back({0, head.method, head.target, reader.body()});
    } else {
      // A message is refused as soon as the reader can tell, which depends on where the reads
      // end: a bad start line is seen whole at once, or only once the head's end or the close has
      // come; an overlong chunk line is refused for its length before its bad extension is
      // seen. So only the refusal itself must agree: no request is read from what follows.
      out.push_back({1, {}, {}, {}});
    }
    // A refusal closes the connection: nothing after it is read as a request.
    if (!reader.Done() || !head.keepAlive) return out;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view all(reinterpret_cast<const char*>(data), size);
  // The first bytes say how the reads split the rest.
  const std::size_t splitSize = size ? std::min<std::size_t>(data[0] % 16, size - 1) : 0;
  std::string_view split = all.substr(size ? 1 : 0, splitSize);
  std::string_view input = all.substr(std::min(size, 1 + splitSize));
  auto whole = readAll(input, {});
  auto pieces = readAll(input, split.empty() ? std::string_view("\x00", 1) : split);
  if (whole != pieces && std::getenv("ZEL_FUZZ_SHOW")) {
    for (const auto* list : {&whole, &pieces}) {
      std::fprintf(stderr, "--\n");
      for (const auto& o : *list) {
        std::fprintf(stderr, "refused %u %s %s body %zu\n", o.refused, o.method.c_str(),
                     o.target.c_str(), o.body.size());
      }
    }
  }
  check(whole == pieces, "the outcomes do not depend on how the reads split the bytes");
  return 0;
}
