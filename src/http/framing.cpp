#include "http/framing.h"

#include <algorithm>
#include <boost/asio/recycling_allocator.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/url/parse.hpp>
#include <cstddef>
#include <cstring>

#include "base/text.h"

namespace zelkova::http {

namespace bhttp = boost::beast::http;
using boost::beast::string_view;
using ErrorCode = boost::system::error_code;

namespace {

// Chunk sizes up to 2^64 take 16 hex digits; leading zeros and blanks before the extensions are
// few in practice, so a line may hold this much beside its extensions.
constexpr std::size_t kChunkLineSlack = 64;

// The most fields a head's list is given room for before it is parsed: more than any ordinary
// head holds, little enough that a head of many short lines costs no more than as it grows.
constexpr std::size_t kReservedFields = 32;

// A line of the header that begins with a blank continues the field before it (obs-fold). Folded
// fields are refused: a proxy in front may read them otherwise than we do.
bool holdsFoldedField(std::string_view head) {
  for (std::size_t i = head.find('\n'); i != std::string_view::npos && i + 1 < head.size();
       i = head.find('\n', i + 1)) {
    if (head[i + 1] == ' ' || head[i + 1] == '\t') return true;
  }
  return false;
}

// The transfer codings of a message, from all its Transfer-Encoding fields: only "chunked" alone
// frames a body we can read. Anything else could let a body be read as a further message by a
// peer that frames it differently, so it is refused before a byte of the body is used.
Fault classifyCodings(const std::vector<std::string_view>& values, bool& chunked) {
  std::vector<std::string_view> codings;
  for (std::string_view value : values) {
    while (!value.empty()) {
      std::size_t comma = value.find(',');
      std::string_view item = value.substr(0, comma);
      value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
      item = TrimBlanks(item.substr(0, item.find(';')));
      if (!item.empty()) codings.push_back(item);
    }
  }
  if (codings.empty()) return Fault::Malformed;
  const auto isChunked = [](std::string_view c) { return EqualsIgnoringAsciiCase(c, "chunked"); };
  const auto count = std::count_if(codings.begin(), codings.end(), isChunked);
  if (count > 1 || (count == 1 && !isChunked(codings.back()))) return Fault::Malformed;
  if (count == 0 || codings.size() > 1) return Fault::UnsupportedCoding;
  chunked = true;
  return Fault::None;
}

// What a string holds on the heap beside itself (short ones live inside it).
std::size_t heapBytes(const std::string& s) {
  return s.capacity() > std::string().capacity() ? s.capacity() + 1 : 0;
}

// A Host value is a host with an optional port (no user, no path): what the authority of a URI
// is without its user information. An empty value is allowed.
bool isHostValue(std::string_view value) {
  auto authority = boost::urls::parse_authority(value);
  return authority && !authority->has_userinfo();
}

}  // namespace

std::optional<std::string_view> Head::Field(std::string_view name) const {
  for (const auto& [n, v] : fields) {
    if (EqualsIgnoringAsciiCase(n, name)) return std::string_view(v);
  }
  return std::nullopt;
}

unsigned StatusFor(Fault fault) {
  switch (fault) {
    case Fault::None:
      return 0;
    case Fault::Malformed:
    case Fault::ChunkExtensionTooLarge:
    case Fault::Truncated:
      return 400;
    case Fault::HeadTooLarge:
    case Fault::TrailersTooLarge:
      return 431;
    case Fault::BodyTooLarge:
      return 413;
    case Fault::UnsupportedCoding:
      return 501;
  }
  return 400;
}

template <bool isRequest>
struct Reader<isRequest>::Impl : bhttp::basic_parser<isRequest> {
  explicit Impl(Limits l) : limits(l) {
    this->header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(l.head, UINT32_MAX)));
    this->body_limit(boost::none);  // set once the head is done, which a length over it keeps
  }

  // A reader comes and goes with every request and every answer, on an event loop: its memory is
  // one of the small blocks that Asio keeps per thread for the next one (as it does for coroutine
  // frames), not a trip to the heap. A thread without that cache gets the heap's.
  static void* operator new(std::size_t size) {
    return boost::asio::recycling_allocator<std::byte>().allocate(size);
  }
  static void operator delete(void* p, std::size_t size) {
    boost::asio::recycling_allocator<std::byte>().deallocate(static_cast<std::byte*>(p), size);
  }

  void fail(Fault f, std::string text) {
    if (fault != Fault::None) return;
    fault = f;
    faultText = std::move(text);
  }

  void on_request_impl(bhttp::verb, string_view method, string_view target, int version,
                       ErrorCode&) override {
    head.method.assign(method.data(), method.size());
    head.target.assign(target.data(), target.size());
    head.version = static_cast<unsigned>(version);
  }

  void on_response_impl(int code, string_view reason, int version, ErrorCode&) override {
    head.status = static_cast<unsigned>(code);
    head.reason.assign(reason.data(), reason.size());
    head.version = static_cast<unsigned>(version);
  }

  void on_field_impl(bhttp::field, string_view name, string_view value, ErrorCode& ec) override {
    if (headDone) {  // a trailer: counted, then dropped
      trailerBytes += name.size() + value.size() + 4;
      if (trailerBytes > trailerLimit()) {
        fail(Fault::TrailersTooLarge, "trailer fields over the limit");
        ec = bhttp::error::bad_value;
      }
      return;
    }
    if (head.fields.size() >= limits.fields) {
      fail(Fault::HeadTooLarge, "too many header fields");
      ec = bhttp::error::header_limit;
      return;
    }
    head.fields.emplace_back(std::string(name.data(), name.size()),
                             std::string(value.data(), value.size()));
    fieldBytes += heapBytes(head.fields.back().first) + heapBytes(head.fields.back().second);
  }

  void on_header_impl(ErrorCode& ec) override {
    std::vector<std::string_view> codings;
    int hosts = 0;
    bool validHost = true;
    bool length = false;
    for (const auto& [name, value] : head.fields) {
      if (EqualsIgnoringAsciiCase(name, "Transfer-Encoding")) codings.push_back(value);
      if (EqualsIgnoringAsciiCase(name, "Host")) {
        ++hosts;
        validHost = validHost && isHostValue(value);
      }
      if (EqualsIgnoringAsciiCase(name, "Content-Length")) length = true;
    }
    if constexpr (isRequest) {
      // A request names exactly one host, and a valid one; HTTP/1.0 may leave it out.
      if (hosts > 1 || (hosts == 0 && head.version >= 11)) {
        fail(Fault::Malformed, hosts ? "more than one Host field" : "missing Host field");
      } else if (!validHost) {
        fail(Fault::Malformed, "invalid Host field");
      }
    }
    if (!codings.empty()) {
      if (length) {
        fail(Fault::Malformed, "both Transfer-Encoding and Content-Length");
      } else {
        bool chunked = false;
        Fault f = classifyCodings(codings, chunked);
        if (f == Fault::Malformed) fail(f, "malformed Transfer-Encoding");
        if (f == Fault::UnsupportedCoding) fail(f, "unsupported transfer coding");
      }
    }
    if (fault != Fault::None) {
      ec = bhttp::error::bad_transfer_encoding;  // stops the parser; the fault says why
      return;
    }
    head.keepAlive = this->keep_alive();
    head.chunked = this->chunked();
    if (auto length = this->content_length()) head.contentLength = *length;
  }

  void on_body_init_impl(const boost::optional<std::uint64_t>& length, ErrorCode&) override {
    // The length is within the body limit here: the parser has checked it. A request's declared
    // length is a claim that costs its client nothing, so its body is not reserved by it.
    if constexpr (!isRequest) {
      if (length) body.reserve(static_cast<std::size_t>(*length));
    }
  }

  std::size_t on_body_impl(string_view bytes, ErrorCode&) override {
    body.append(bytes.data(), bytes.size());
    return bytes.size();
  }

  void on_chunk_header_impl(std::uint64_t size, string_view extensions, ErrorCode& ec) override {
    if (extensions.size() > limits.chunkExtensions) {
      fail(Fault::ChunkExtensionTooLarge, "chunk extensions over the limit");
      ec = bhttp::error::bad_chunk_extension;
      return;
    }
    chunkLeft = size;
    if (size != 0) sawChunk = true;
  }

  std::size_t on_chunk_body_impl(std::uint64_t, string_view bytes, ErrorCode&) override {
    body.append(bytes.data(), bytes.size());
    chunkLeft -= bytes.size();
    return bytes.size();
  }

  void on_finish_impl(ErrorCode&) override {}

  // Before a chunk line is handed to the parser: a line, or the trailer section after the last
  // chunk, that has grown past its limit without ending is refused here, because the parser would
  // wait for its end for ever.
  void checkChunkLine(std::string_view pending) {
    std::string_view line = pending;
    if (sawChunk) line.remove_prefix(std::min<std::size_t>(2, line.size()));  // the CRLF after data
    // As the parser reads it: a line ends at CRLF, a bare line feed is part of the line.
    const std::size_t eol = line.find("\r\n");
    if (eol == std::string_view::npos) {
      if (line.size() <= limits.chunkExtensions + kChunkLineSlack) return;
      // The parser would look at the size first, once the line is whole.
      std::uint64_t size = 0;
      std::size_t i = 0;
      for (; i < line.size() && HexDigitValue(line[i]) >= 0 && size >> 60 == 0; ++i) {
        size = size * 16 + static_cast<std::uint64_t>(HexDigitValue(line[i]));
      }
      if (i > 0 && (i == line.size() || HexDigitValue(line[i]) < 0) &&
          size > limits.body - std::min<std::uint64_t>(limits.body, body.size())) {
        return fail(Fault::BodyTooLarge, "body over the limit");
      }
      return fail(Fault::ChunkExtensionTooLarge, "chunk extensions over the limit");
    }
    std::size_t digits = 0;
    bool last = true;
    for (; digits < eol && HexDigitValue(line[digits]) >= 0; ++digits)
      last = last && line[digits] == '0';
    if (digits == 0 || !last) return;  // a chunk with data, or a line the parser refuses
    std::string_view trailers = line.substr(eol + 2);
    if (trailers.size() > trailerLimit() && trailers.find("\r\n\r\n") == std::string_view::npos &&
        !trailers.starts_with("\r\n")) {
      fail(Fault::TrailersTooLarge, "trailer fields over the limit");
    }
  }

  // Where the whole head has arrived at once, as it usually does, its fields are counted by their
  // lines and room for them made in one allocation, rather than as the list grows.
  void reserveFields(std::string_view bytes) {
    const std::size_t end = bytes.find("\r\n\r\n");
    if (end == std::string_view::npos) return;
    const auto lines =
        static_cast<std::size_t>(std::count(bytes.begin(), bytes.begin() + end + 2, '\n'));
    const std::size_t fields = std::min({lines - 1, limits.fields, kReservedFields});
    if (fields > 0) head.fields.reserve(fields);
  }

  std::size_t chunkLineLimit() const {
    return limits.chunkExtensions + trailerLimit() + 2 * kChunkLineSlack;
  }

  std::size_t trailerLimit() const {
    return std::min(limits.trailers, limits.head - std::min(limits.head, headBytes));
  }

  const Limits limits;
  Head head;
  std::string body;
  Fault fault = Fault::None;
  std::string faultText;
  bool headDone = false;
  bool gotSome = false;
  std::size_t headBytes = 0;  // leading empty lines included
  std::uint64_t wireBytes = 0;
  std::uint64_t chunkLeft = 0;
  std::size_t trailerBytes = 0;
  std::size_t fieldBytes = 0;  // the heap bytes of the fields' names and values
  bool sawChunk = false;
};

template <bool isRequest>
Reader<isRequest>::Reader(Limits limits) : impl_(std::make_unique<Impl>(limits)) {}
template <bool isRequest>
Reader<isRequest>::~Reader() = default;
template <bool isRequest>
Reader<isRequest>::Reader(Reader&&) noexcept = default;
template <bool isRequest>
Reader<isRequest>& Reader<isRequest>::operator=(Reader&&) noexcept = default;

template <bool isRequest>
std::size_t Reader<isRequest>::Put(std::string_view bytes) {
  Impl& p = *impl_;
  if (p.fault != Fault::None || p.is_done()) return 0;
  std::size_t used = 0;
  if (!p.headDone) {
    // Empty lines before a message are skipped (a client may end a body with a stray CRLF); they
    // count against the head limit.
    if (!p.gotSome) {
      while (used < bytes.size() && (bytes[used] == '\r' || bytes[used] == '\n')) {
        if (bytes[used] == '\r' && used + 1 == bytes.size())
          return used;  // its line feed comes next
        if (bytes[used] == '\r' && bytes[used + 1] != '\n') break;
        ++used;
      }
      p.headBytes += used;
      if (p.headBytes >= p.limits.head) {
        p.fail(Fault::HeadTooLarge, "headers over the limit");
        return used;
      }
      if (used == bytes.size()) return used;
      p.gotSome = true;
    }
    // The parser uses the start line and each field as soon as it is whole, so the limit is
    // counted over every call; a slice it used always begins at the start of a line.
    std::string_view rest = bytes.substr(used);
    if (p.head.fields.capacity() == 0) p.reserveFields(rest);
    ErrorCode ec;
    std::size_t n = p.put(boost::asio::const_buffer(rest.data(), rest.size()), ec);
    p.headBytes += n;
    const auto tooLarge = [&p](std::string_view unused) {
      if (holdsFoldedField(unused)) return p.fail(Fault::Malformed, "folded header field");
      p.fail(Fault::HeadTooLarge, "headers over the limit");
    };
    if (holdsFoldedField(rest.substr(0, n))) {
      p.fail(Fault::Malformed, "folded header field");
    } else if (ec == bhttp::error::need_more) {
      if (p.headBytes + (rest.size() - n) >= p.limits.head) tooLarge(rest.substr(n));
    } else if (ec == bhttp::error::header_limit) {
      tooLarge(rest.substr(n));  // also what the parser says of a folded field too long for it
    } else if (ec) {
      p.fail(Fault::Malformed, ec.message());
    } else if (p.headBytes > p.limits.head) {
      // The parser bounds each call by what is left of the limit, but a head that ends within the
      // bytes of one call may pass it by a few, depending on where the pieces were cut.
      p.fail(Fault::HeadTooLarge, "headers over the limit");
    } else {
      p.headDone = true;
      p.body_limit(p.limits.body);
      p.eager(true);
      if (!p.is_done() && p.head.contentLength && *p.head.contentLength > p.limits.body) {
        p.fail(Fault::BodyTooLarge, "body over the limit");  // known with the head already
      }
    }
    return used + n;  // the caller looks at the head before the body is read
  }

  if (p.head.chunked && p.chunkLeft == 0) {
    p.checkChunkLine(bytes);
    if (p.fault != Fault::None) return 0;
  }
  ErrorCode ec;
  std::size_t n = p.put(boost::asio::const_buffer(bytes.data(), bytes.size()), ec);
  p.wireBytes += n;
  if (ec == bhttp::error::need_more) ec = {};
  if (!ec && p.wireBytes > p.limits.wire) {
    p.fail(Fault::BodyTooLarge, "body over the limit");
  } else if (ec == bhttp::error::body_limit) {
    p.fail(Fault::BodyTooLarge, "body over the limit");
  } else if (ec) {
    p.fail(Fault::Malformed, ec.message());
  } else if (p.head.chunked && p.chunkLeft == 0 && !p.is_done() && n < bytes.size()) {
    // A further chunk line is waiting whole or in part: check it now, not at the next read.
    p.checkChunkLine(bytes.substr(n));
    // However the parser reads what it waits on (a quoted extension may run past the line's
    // end), a chunk line with its trailers never takes more than this.
    if (p.fault == Fault::None && bytes.size() - n > p.chunkLineLimit()) {
      p.fail(Fault::Malformed, "chunk line without an end");
    }
  }
  return n;
}

template <bool isRequest>
void Reader<isRequest>::PutEof() {
  Impl& p = *impl_;
  if (p.fault != Fault::None || p.is_done()) return;
  if (!p.gotSome) {
    p.fail(Fault::Truncated, "the connection closed before a message");
    return;
  }
  ErrorCode ec;
  p.put_eof(ec);
  if (ec) p.fail(Fault::Truncated, "the connection closed before the end of the message");
}

template <bool isRequest>
bool Reader<isRequest>::HeadDone() const {
  return impl_->headDone;
}
template <bool isRequest>
bool Reader<isRequest>::Done() const {
  return impl_->fault == Fault::None && impl_->headDone && impl_->is_done();
}
template <bool isRequest>
bool Reader<isRequest>::NeedEof() const {
  return impl_->headDone && impl_->need_eof();
}
template <bool isRequest>
bool Reader<isRequest>::GotSome() const {
  return impl_->gotSome;
}
template <bool isRequest>
Fault Reader<isRequest>::fault() const {
  return impl_->fault;
}
template <bool isRequest>
const std::string& Reader<isRequest>::FaultText() const {
  return impl_->faultText;
}
template <bool isRequest>
const Head& Reader<isRequest>::head() const {
  return impl_->head;
}
template <bool isRequest>
Head& Reader<isRequest>::head() {
  return impl_->head;
}
template <bool isRequest>
std::string& Reader<isRequest>::body() {
  return impl_->body;
}
template <bool isRequest>
std::size_t Reader<isRequest>::HeadMemory() const {
  const Impl& p = *impl_;
  return p.fieldBytes + p.head.fields.capacity() * sizeof(p.head.fields[0]) +
         heapBytes(p.head.method) + heapBytes(p.head.target) + heapBytes(p.head.reason);
}
template <bool isRequest>
std::uint64_t Reader<isRequest>::WireBytes() const {
  return impl_->wireBytes;
}
template <bool isRequest>
std::size_t Reader<isRequest>::BufferLimit() const {
  const Limits& l = impl_->limits;
  return std::max(l.head, l.chunkExtensions + l.trailers + 2 * kChunkLineSlack) + 1;
}

template class Reader<true>;
template class Reader<false>;

}  // namespace zelkova::http
