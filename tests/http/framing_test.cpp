/*
 * Drives the HTTP message readers with hand-written bytes cut into pieces of several sizes, and
 * checks which fault, or which body, comes out. Request tables go through runCases, which gives
 * each run a new reader and hands it to feed; feed plays the socket and its buffer and returns an
 * Outcome. Tests that need a close, a response or a look at the parsed head call feed themselves.
 * Limits are set per test, so the sizes in the inputs only make sense next to the limits in use.
 */
#include "http/framing.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zelkova::http {
namespace {

// The body is filled in only when done is true; a fault or an unfinished message leaves it empty.
struct Outcome {
  Fault fault = Fault::None;
  bool done = false;
  std::string body;
  std::size_t maxPending = 0;  // the most bytes the caller ever had to keep unused
};

// Feeds the bytes as a reader of a socket would: `step` new bytes at a time into a buffer of what
// is not used yet, never more than the reader's BufferLimit(); then the close, when `eof`.
template <bool isRequest>
Outcome feed(Reader<isRequest>& reader, std::string_view input, std::size_t step, bool eof) {
  Outcome out;
  std::string pending;
  std::size_t offered = 0;
  for (;;) {
    // Put reports how many bytes it used, and the rest stays at the front of pending to be offered
    // again with whatever follows. The first call gets an empty buffer.
    std::size_t used = reader.Put(pending);
    pending.erase(0, used);
    if (reader.fault() != Fault::None || reader.Done()) break;
    // With a head and "{}" in one piece, Put may stop after the head; the two bytes left are
    // offered again before new input is taken. When nothing was used, the reader needs more bytes,
    // so the loop goes on to add some.
    if (used > 0 && !pending.empty()) continue;  // the head is done: go on with the body
    // Without eof, input that runs out leaves the reader as it is, so an incomplete message shows
    // up as neither done nor at fault.
    if (offered == input.size()) {
      if (eof) reader.PutEof();
      break;
    }
    // This cannot wrap below zero, because each append is capped by the room left.
    std::size_t room = reader.BufferLimit() - pending.size();
    EXPECT_GT(room, 0u) << "the buffer filled without the reader using or refusing it";
    // EXPECT_GT does not end the function, and with no room each further pass would append nothing
    // and loop forever.
    if (room == 0) break;
    std::size_t n = std::min({step, room, input.size() - offered});
    pending.append(input.substr(offered, n));
    offered += n;
    out.maxPending = std::max(out.maxPending, pending.size());
  }
  out.fault = reader.fault();
  out.done = reader.Done();
  if (out.done) out.body = reader.body();
  return out;
}

// Gives failed comparisons a readable word instead of a raw enum value.
const char* faultName(Fault f) {
  switch (f) {
    case Fault::None:
      return "none";
    case Fault::Malformed:
      return "malformed";
    case Fault::HeadTooLarge:
      return "head too large";
    case Fault::ChunkExtensionTooLarge:
      return "chunk extension too large";
    case Fault::TrailersTooLarge:
      return "trailers too large";
    case Fault::BodyTooLarge:
      return "body too large";
    case Fault::UnsupportedCoding:
      return "unsupported coding";
    case Fault::Truncated:
      return "truncated";
  }
  return "?";
}

// Each extra field must bring its own CRLF, since the one added after them is the empty line that
// ends the head.
std::string post(std::string_view extraFields, std::string_view body) {
  return "POST /api/v1/unified HTTP/1.1\r\nHost: zelkova\r\n" + std::string(extraFields) + "\r\n" +
         std::string(body);
}

// The chunks are passed on raw, including the size lines and the final empty line, so that a case
// can break any of them.
std::string chunked(std::string_view extraFields, std::string_view chunks) {
  return post("Transfer-Encoding: chunked\r\n" + std::string(extraFields), chunks);
}

// Fault::None means the message must also be done with exactly this body; for other faults the
// body is not compared.
struct Case {
  std::string name;
  std::string bytes;
  Fault fault;
  std::string body = "";  // when the message is done
};

// The head limit of 262,144 bytes admits a field of 200,000 and refuses one of 300,000. The body
// limit is 65,536 bytes.
Limits testLimits() {
  Limits l;
  l.head = 256 * 1024;
  l.body = 64 * 1024;
  return l;
}

void runCases(const std::vector<Case>& cases, Limits limits) {
  for (const auto& c : cases) {
    // The outcome must not depend on where the input is cut: steps of 1 and 7 split line ends and
    // size lines, while the last step offers the whole message as far as the buffer has room.
    for (std::size_t step : {std::size_t{1}, std::size_t{7}, std::size_t{4096}, c.bytes.size()}) {
      // Single bytes are skipped for long inputs, which would take one Put call or more per byte.
      if (step == 1 && c.bytes.size() > 20000) continue;
      RequestReader reader(limits);
      Outcome out = feed(reader, c.bytes, step, false);
      // One side is a std::string so that the text is compared, not two pointers.
      EXPECT_EQ(faultName(out.fault), std::string(faultName(c.fault)))
          << c.name << " (in steps of " << step << ")";
      if (c.fault == Fault::None) {
        EXPECT_TRUE(out.done) << c.name << " (in steps of " << step << ")";
        EXPECT_EQ(out.body, c.body) << c.name;
      }
      EXPECT_LE(out.maxPending, reader.BufferLimit()) << c.name;
    }
  }
}

TEST(RequestReaderTest, FieldsOfAnySizeUpToTheHeadLimitAreRead) {
  // Beast's own field container keeps a size in 16 bits and throws from 65,534 bytes on.
  std::vector<Case> cases;
  // The sizes sit on both sides of that 65,534 mark. As trailers all of them are refused, being
  // far above the roughly 8 KiB allowed there.
  for (std::size_t size : {65533u, 65534u, 65535u, 65536u, 70000u, 200000u}) {
    cases.push_back({"value of " + std::to_string(size),
                     post("X-Big: " + std::string(size, 'v') + "\r\nContent-Length: 2\r\n", "{}"),
                     Fault::None, "{}"});
    cases.push_back({"name of " + std::to_string(size),
                     post(std::string(size, 'n') + ": v\r\nContent-Length: 2\r\n", "{}"),
                     Fault::None, "{}"});
    cases.push_back({"trailer value of " + std::to_string(size),
                     chunked("", "2\r\n{}\r\n0\r\nX-Big: " + std::string(size, 'v') + "\r\n\r\n"),
                     Fault::TrailersTooLarge});
  }
  cases.push_back({"head over the limit", post("X-Big: " + std::string(300000, 'v') + "\r\n", ""),
                   Fault::HeadTooLarge});
  runCases(cases, testLimits());

  // The table checks only faults and bodies, so this reads one large field back whole. The lookup
  // is in lower case although the field was sent as X-Big.
  RequestReader reader(testLimits());
  std::string big(70000, 'v');
  ASSERT_TRUE(feed(reader, post("X-Big: " + big + "\r\n", ""), 4096, false).done);
  EXPECT_EQ(reader.head().Field("x-big").value_or(""), big);
}

// A head of exactly the limit is read and one a byte over it refused, wherever the pieces are cut;
// empty lines before it count against the limit too.
TEST(RequestReaderTest, TheHeadLimitHoldsToTheByteWhereverThePiecesAreCut) {
  Limits limits;
  limits.head = 65536;
  const std::string start = "GET /metrics HTTP/1.1\r\nHost: zelkova\r\nX-Pad: ";
  // The padding makes the head exactly `size` bytes: 45 for start, 4 for the closing line ends
  // and, for 65,536, 65,487 of padding. With the leading CRLF even that head comes to 65,538 and
  // is refused, so one of the four combinations passes.
  for (std::size_t size : {std::size_t{65536}, std::size_t{65537}}) {
    for (std::string_view leading : {"", "\r\n"}) {
      const std::string head =
          std::string(leading) + start + std::string(size - start.size() - 4, 'v') + "\r\n\r\n";
      for (std::size_t step : {std::size_t{1000}, std::size_t{4096}, std::size_t{16384},
                               std::size_t{65536}, head.size()}) {
        RequestReader reader(limits);
        const Outcome out = feed(reader, head, step, false);
        EXPECT_EQ(faultName(out.fault),
                  std::string(faultName(leading.size() + size > limits.head ? Fault::HeadTooLarge
                                                                            : Fault::None)))
            << size << " bytes in steps of " << step << " after " << leading.size();
      }
    }
  }
}

TEST(RequestReaderTest, OnlyChunkedAloneFramesABody) {
  // A coding other than chunked, alone or before a final chunked, is unsupported; chunked that is
  // repeated or not last is malformed, as is a Content-Length beside it in either order. In the
  // plain gzip case the bytes after the head look like another request and must not be taken for
  // one.
  runCases(
      {
          {"chunked", chunked("", "2\r\n{}\r\n0\r\n\r\n"), Fault::None, "{}"},
          {"chunked in capitals", post("Transfer-Encoding: CHUNKED\r\n", "2\r\n{}\r\n0\r\n\r\n"),
           Fault::None, "{}"},
          {"gzip, chunked", post("Transfer-Encoding: gzip, chunked\r\n", "0\r\n\r\n"),
           Fault::UnsupportedCoding},
          {"gzip then chunked in two fields",
           post("Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n", "0\r\n\r\n"),
           Fault::UnsupportedCoding},
          {"chunked, identity", post("Transfer-Encoding: chunked, identity\r\n", ""),
           Fault::Malformed},
          {"chunked, gzip", post("Transfer-Encoding: chunked, gzip\r\n", ""), Fault::Malformed},
          {"chunked, chunked", post("Transfer-Encoding: chunked, chunked\r\n", ""),
           Fault::Malformed},
          {"chunked twice in two fields",
           post("Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", ""),
           Fault::Malformed},
          {"gzip", post("Transfer-Encoding: gzip\r\n", "GET /metrics HTTP/1.1\r\n\r\n"),
           Fault::UnsupportedCoding},
          {"identity", post("Transfer-Encoding: identity\r\n", ""), Fault::UnsupportedCoding},
          {"xchunked", post("Transfer-Encoding: xchunked\r\n", ""), Fault::UnsupportedCoding},
          {"empty", post("Transfer-Encoding: \r\n", ""), Fault::Malformed},
          {"with Content-Length",
           post("Transfer-Encoding: chunked\r\nContent-Length: 5\r\n", "0\r\n\r\n"),
           Fault::Malformed},
          {"Content-Length first",
           post("Content-Length: 5\r\nTransfer-Encoding: chunked\r\n", "0\r\n\r\n"),
           Fault::Malformed},
          {"two lengths", post("Content-Length: 2\r\nContent-Length: 3\r\n", "{}x"),
           Fault::Malformed},
      },
      testLimits());
}

TEST(RequestReaderTest, HeadsThatCouldBeReadTwoWaysAreRefused) {
  // HTTP/1.1 needs exactly one Host, while HTTP/1.0 may go without. An empty line before the
  // request line is tolerated, even as a bare line feed.
  runCases(
      {
          {"no Host", "GET /metrics HTTP/1.1\r\n\r\n", Fault::Malformed},
          {"two Host fields", "GET /metrics HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n",
           Fault::Malformed},
          {"HTTP/1.0 without Host", "GET /metrics HTTP/1.0\r\n\r\n", Fault::None},
          {"folded field", post("X-A: one\r\n two\r\n", ""), Fault::Malformed},
          {"folded with a tab", post("X-A: one\r\n\ttwo\r\n", ""), Fault::Malformed},
          {"folded value over 4 KiB", post("X-A: one\r\n " + std::string(5000, 'x') + "\r\n", ""),
           Fault::Malformed},
          {"one empty line first", "\r\n" + post("", ""), Fault::None},
          {"a bare line feed first", "\n" + post("", ""), Fault::None},
          {"space in the target", "GET /a b HTTP/1.1\r\nHost: a\r\n\r\n", Fault::Malformed},
          {"HTTP/2.0", "GET / HTTP/2.0\r\nHost: a\r\n\r\n", Fault::Malformed},
      },
      testLimits());
}

TEST(RequestReaderTest, ChunkFramingIsBounded) {
  // Inputs that never end are fed without a close, so the reader has to refuse them by itself. The
  // extension that just fits is the semicolon plus 4,095 bytes, 4,096 in all. Chunk sizes are
  // hexadecimal: two of 8000 fill the 65,536-byte body limit exactly, and the one byte after them
  // breaks it.
  runCases(
      {
          {"several chunks", chunked("", "1\r\na\r\n2;x=y\r\nbc\r\n0\r\nX-T: 1\r\n\r\n"),
           Fault::None, "abc"},
          {"extensions of 4 KiB", chunked("", "1;" + std::string(4095, 'e') + "\r\na\r\n0\r\n\r\n"),
           Fault::None, "a"},
          {"extensions over 4 KiB",
           chunked("", "1;" + std::string(4200, 'e') + "\r\na\r\n0\r\n\r\n"),
           Fault::ChunkExtensionTooLarge},
          {"an extension that never ends", chunked("", "1;" + std::string(200000, 'e')),
           Fault::ChunkExtensionTooLarge},
          {"the last chunk's extension that never ends",
           chunked("", "0;" + std::string(200000, 'e')), Fault::ChunkExtensionTooLarge},
          {"trailers of 8 KiB", chunked("", "0\r\nX-T: " + std::string(8000, 't') + "\r\n\r\n"),
           Fault::None},
          {"trailers over 8 KiB", chunked("", "0\r\nX-T: " + std::string(9000, 't') + "\r\n\r\n"),
           Fault::TrailersTooLarge},
          {"trailers that never end",
           chunked(
               "", "0\r\n" +
                       [] {
                         // Makes 25,000 trailer lines of 8 bytes, each harmless alone, so only a
                         // running total can stop them.
                         std::string t;
                         while (t.size() < 200000) t += "X-T: t\r\n";
                         return t;
                       }()),
           Fault::TrailersTooLarge},
          {"a bare line feed in the last chunk line, then no end",
           chunked("", "0\n\r\n" + std::string(20000, 'j')), Fault::TrailersTooLarge},
          {"a quoted extension that never closes",
           chunked("", "1;a=\"\r\n" + std::string(20000, 'j')), Fault::Malformed},
          {"the last chunk's quoted extension that never closes",
           chunked("", "0;a=\"\r\n{}\r\n\r\n" + std::string(20000, 'j')), Fault::Malformed},
          {"a chunk size that is no number", chunked("", "zz\r\nab\r\n0\r\n\r\n"),
           Fault::Malformed},
          {"data longer than its chunk", chunked("", "1\r\nab\r\n0\r\n\r\n"), Fault::Malformed},
          {"a body over the limit by its length", post("Content-Length: 70000\r\n", ""),
           Fault::BodyTooLarge},
          {"a chunked body over the limit",
           chunked("", "8000\r\n" + std::string(0x8000, 'a') + "\r\n8000\r\n" +
                           std::string(0x8000, 'a') + "\r\n1\r\na\r\n0\r\n\r\n"),
           Fault::BodyTooLarge},
      },
      testLimits());
}

TEST(RequestReaderTest, TrailersGetOnlyWhatTheHeadLeft) {
  Limits limits = testLimits();
  // The head takes 76 of these 200 bytes and leaves 124. The trailer line of 157 would fit the
  // usual trailer allowance, but not what is left.
  limits.head = 200;
  std::string bytes = chunked("", "0\r\nX-T: " + std::string(150, 't') + "\r\n\r\n");
  RequestReader reader(limits);
  EXPECT_EQ(faultName(feed(reader, bytes, 4096, false).fault),
            std::string(faultName(Fault::TrailersTooLarge)));
}

TEST(RequestReaderTest, ACloseEndsNothingButABodyThatRunsUntilTheClose) {
  RequestReader cut(testLimits());
  // Three of the ten promised bytes arrive before the close, so the message is cut short, not
  // finished.
  EXPECT_EQ(feed(cut, post("Content-Length: 10\r\n", "abc"), 4096, true).fault, Fault::Truncated);

  // With neither a length nor chunks, a response body ends at the close, so done becomes true only
  // through PutEof.
  ResponseReader untilClose(testLimits());
  Outcome out = feed(untilClose, "HTTP/1.1 200 OK\r\n\r\n{\"event_id\":\"$e\"}", 4096, true);
  EXPECT_TRUE(out.done);
  EXPECT_EQ(out.body, "{\"event_id\":\"$e\"}");
}

TEST(ResponseReaderTest, AnAnswerWithoutABodyIsDoneWhateverItsLength) {
  // The announced 2,000,000 bytes exceed the body limit and never come. Being done without a close
  // shows that the length was neither waited for nor checked against the limit.
  for (std::string status : {"100 Continue", "204 No Content", "304 Not Modified"}) {
    ResponseReader reader(testLimits());
    Outcome out =
        feed(reader, "HTTP/1.1 " + status + "\r\nContent-Length: 2000000\r\n\r\n", 4096, false);
    EXPECT_TRUE(out.done) << status << ": " << faultName(out.fault);
  }
}

TEST(ResponseReaderTest, EveryByteAfterTheHeadCountsAgainstTheWireLimit) {
  Limits limits = testLimits();
  limits.wire = 1000;
  // Many tiny chunks: the body stays small, the framing does not.
  std::string chunks;
  while (chunks.size() < 2000) chunks += "1;e\r\na\r\n";
  // Each 8-byte chunk carries one byte of body, so the 250 chunks hold only 250 bytes, far under
  // the body limit. The 1,000 wire bytes run out about halfway, and that too is reported as
  // BodyTooLarge.
  ResponseReader reader(limits);
  Outcome out =
      feed(reader, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + chunks, 4096, false);
  EXPECT_EQ(out.fault, Fault::BodyTooLarge);
}

}  // namespace
}  // namespace zelkova::http
