#pragma once

// The HTTP side of the Matrix client: one request, one attempt, over libcurl.
//
// libcurl does not support one connection cache shared by concurrent threads, so the transport
// keeps a pool of easy handles instead, each with its own connections. A call borrows a handle and
// gives it back; the most recently returned handle is lent first, so a lone caller always reuses
// the same warm connection. When every pooled handle is lent out, the call gets a fresh handle
// rather than waiting for another call's homeserver round trip (which may take up to the request
// timeout). Of the handles given back, at most `idleHandles` are kept; the rest are closed with
// their connections.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace zelkova::matrix {

// Handles (and so connections) kept for reuse between calls: as many as the webhook server's
// workers can have in use at once (64), so that steady concurrent sending reuses its connections
// instead of closing and opening one (with, over HTTPS, a TLS handshake) for most sends beyond
// the pool. Handles are only made when that many calls run at once, and kept only after that.
inline constexpr size_t kIdleHandles = 64;
// Covers a request from connecting until the answer's last byte.
inline constexpr std::chrono::milliseconds kRequestTimeout = std::chrono::seconds(180);

struct HttpResponse {
  long Status = 0;
  std::string Body;
};

class Transport {
 public:
  struct Options {
    std::chrono::milliseconds timeout = kRequestTimeout;
    size_t idleHandles = kIdleHandles;
  };

  Transport();
  explicit Transport(Options options);
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // Sends `body` with `method` to `url`. `headers` are complete header lines ("Name: value").
  // Errors: "failed to create request: …" when libcurl refuses the request (among others a URL
  // that is not absolute http or https), "request error: …" when no answer arrived, "failed to
  // read response body: …" when the answer broke off; the message after the colon is libcurl's.
  // Every status is an answer, not an error. Safe for concurrent use.
  Result<HttpResponse> Do(std::string_view method, const std::string& url,
                          const std::vector<std::string>& headers, const std::string& body);

 private:
  struct Pool;
  const Options options_;
  std::unique_ptr<Pool> pool_;
};

}  // namespace zelkova::matrix
