#pragma once

// The HTTP side of the Matrix client: one request, one attempt, HTTP/1.1 over TCP or TLS.
//
// A small client of our own, with blocking calls bounded by one deadline per request, that reads
// answers through the framing reader of http/framing.h: every answer is bounded in its head
// (64 KiB), its body with the chunk framing and trailers (kAnswerLimit), its chunk extensions and
// trailers, and its interim answers (8), so no answer can take unbounded memory or time, and none
// ends the process: what throws fails that one send. Connections are kept in a pool: a call borrows
// one and gives it back; the most recently returned connection is lent first, so a lone caller
// always reuses the same warm connection. When every pooled connection is lent out, the call opens
// a new one rather than waiting for another call's homeserver round trip (which may take up to the
// request timeout). Of the connections given back, at most `idleConnections` are kept; the rest are
// closed.
//
// TLS (OpenSSL) verifies the homeserver's certificate and name against the system's trust store
// (OpenSSL's SSL_CERT_FILE and SSL_CERT_DIR override it). Its context is made at the first HTTPS
// connection, so a process that speaks plain HTTP, or has not spoken yet, does not carry it.
// There are no redirects and no proxies.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace zelkova::matrix {

// Connections kept for reuse between calls: as many as the webhook server's workers can have in
// use at once (64), so that steady concurrent sending reuses its connections instead of closing
// and opening one (with, over HTTPS, a TLS handshake) for most sends beyond the pool. Connections
// are only made when that many calls run at once, and kept only after that.
inline constexpr size_t kIdleConnections = 64;
// Covers a request from connecting until the answer's last byte.
inline constexpr std::chrono::milliseconds kRequestTimeout = std::chrono::seconds(180);
// A homeserver's answer is a small JSON object; anything beyond this is refused while it is read.
inline constexpr size_t kAnswerLimit = 1 << 20;

struct HttpResponse {
  long Status = 0;
  std::string Body;
};

class Transport {
 public:
  struct Options {
    std::chrono::milliseconds timeout = kRequestTimeout;
    size_t idleConnections = kIdleConnections;
  };

  Transport();
  explicit Transport(Options options);
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // Sends `body` with `method` to `url`. `headers` are complete header lines ("Name: value").
  // Errors: "failed to create request: …" when the request cannot be written (among others a URL
  // that is not absolute http or https, or a header with a line break), "request error: …" when
  // no answer arrived (among others a head over its limit, or more than 8 interim answers:
  // "request error: too many interim answers"), "failed to read response body: …" when the answer
  // broke off or went over a limit after its head. Every status is an answer, not an error. Safe
  // for concurrent use.
  Result<HttpResponse> Do(std::string_view method, const std::string& url,
                          const std::vector<std::string>& headers, const std::string& body);

  // Connections opened so far, for tests of reuse.
  size_t ConnectionsOpened() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zelkova::matrix
