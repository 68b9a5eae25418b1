#pragma once

// The framing of one HTTP/1.1 message read from a peer: the server's requests and the client's
// answers, over Beast's parser, with a limit on every byte. The caller reads; the reader only
// decides where the message ends and whether it may be read at all:
//
//   reader.Put(bytes not used yet)  -> how many it used; call again with the rest and new bytes
//   reader.PutEof()                 -> the peer closed its side
//   reader.HeadDone(), Done(), fault()
//
// A head, a chunk line or a trailer section is used only whole, so the caller keeps what was not
// used and hands it in again; the reader refuses such a piece before it passes its limit, so the
// caller's buffer never needs more than BufferLimit() bytes.
//
// Header fields are kept as plain strings: a field of any size up to the head limit is read
// (Beast's own field container keeps sizes in 16 bits and throws past them).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zelkova::http {

struct Limits {
  // The start line and the header fields, with the empty line that ends them.
  std::size_t head = 1u << 20;
  // The header fields of the head (trailers are bounded by their bytes alone): what a head costs
  // while it is read grows with its fields as much as with its bytes.
  std::size_t fields = SIZE_MAX;
  // The body's own bytes.
  std::uint64_t body = 32u << 20;
  // Every byte after the head: the body, the chunk framing and the trailers.
  std::uint64_t wire = UINT64_MAX;
  // The extensions of one chunk line (";name=value…").
  std::size_t chunkExtensions = 4 * 1024;
  // The trailer section; never more than what the head left of `head`.
  std::size_t trailers = 8 * 1024;
};

enum class Fault {
  None,
  Malformed,               // 400: the bytes are no HTTP/1.1 message, or one that may smuggle
  HeadTooLarge,            // 431: over the head's bytes or its fields
  ChunkExtensionTooLarge,  // 400
  TrailersTooLarge,        // 431
  BodyTooLarge,            // 413 (a request); over `body` or `wire`
  UnsupportedCoding,       // 501: a transfer coding other than chunked
  Truncated,               // the peer closed before the message ended
};

struct Head {
  std::string method;                                       // requests
  std::string target;                                       // requests
  unsigned status = 0;                                      // answers
  std::string reason;                                       // answers
  unsigned version = 11;                                    // 10 or 11
  std::vector<std::pair<std::string, std::string>> fields;  // in order, names as sent
  bool keepAlive = false;
  bool chunked = false;
  std::optional<std::uint64_t> contentLength;

  // The first value of the field, its name compared without regard to case.
  std::optional<std::string_view> Field(std::string_view name) const;
};

template <bool isRequest>
class Reader {
 public:
  explicit Reader(Limits limits = {});
  ~Reader();
  Reader(Reader&&) noexcept;
  Reader& operator=(Reader&&) noexcept;

  // Uses what it can of the bytes, which begin with the first byte not used before; returns how
  // many it used. Stops after the head so that the caller can look at it before the body is read.
  std::size_t Put(std::string_view bytes);
  // The peer closed its side: ends a body that runs until the close, or sets Truncated.
  void PutEof();

  bool HeadDone() const;
  bool Done() const;
  // Whether the body runs until the peer closes (an answer without a length).
  bool NeedEof() const;
  // Whether any byte of this message has arrived (leading empty lines do not count).
  bool GotSome() const;
  Fault fault() const;
  // Says what the fault is, in lower case, for a log line or an error text.
  const std::string& FaultText() const;

  const Head& head() const;
  Head& head();  // for a caller that takes the fields
  // A request's body grows as its bytes arrive and is never reserved ahead by its declared
  // length, so that a caller that charges memory can reserve it first (an answer's body is
  // reserved by its declared length, which the caller has bounded).
  std::string& body();
  // What the head holds in memory so far: its strings and the list of its fields.
  std::size_t HeadMemory() const;
  // The bytes of body, chunk framing and trailers used so far.
  std::uint64_t WireBytes() const;

  // A read buffer of this size never fills before the reader has used its bytes or refused them.
  std::size_t BufferLimit() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

using RequestReader = Reader<true>;
using ResponseReader = Reader<false>;

// The status a server answers a request fault with; 0 for none.
unsigned StatusFor(Fault fault);

}  // namespace zelkova::http
