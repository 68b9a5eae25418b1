#pragma once

// TLS for the client: one OpenSSL context per client, made at its first HTTPS connection (so a
// client that speaks plain HTTP, or has not spoken yet, does not carry it), that verifies the
// server's certificate against the system's trust store (SSL_CERT_FILE and SSL_CERT_DIR override
// it).

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <memory>
#include <mutex>
#include <string>

#include "base/result.h"

namespace zelkova::http::client::detail {

using TlsStream = boost::asio::ssl::stream<boost::asio::ip::tcp::socket>;

// Shared by a client and the pools that keep its connections, on whichever loop: made once.
class TlsContext {
 public:
  // "request error: TLS set-up: …" when OpenSSL cannot make the context.
  Result<boost::asio::ssl::context*> Get();

 private:
  std::once_flag once_;
  std::unique_ptr<boost::asio::ssl::context> context_;
  std::string error_;
};

// Makes the handshake check the certificate for `host`: an IP address against the certificate's
// addresses, a name against its names (no partial wildcards) and sent as SNI.
Status NameServer(TlsStream& stream, const std::string& host, bool hostIsAddress);

// The handshake's error, with OpenSSL's verdict on the certificate when that is what failed.
std::string HandshakeMessage(TlsStream& stream, const boost::system::error_code& ec);

}  // namespace zelkova::http::client::detail
