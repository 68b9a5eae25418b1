#include "http/client/tls.h"

#include <fmt/format.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

namespace zelkova::http::client::detail {

namespace ssl = boost::asio::ssl;
using boost::system::error_code;

Result<ssl::context*> TlsContext::Get() {
  std::call_once(once_, [&] {
    error_code ec;
    auto context = std::make_unique<ssl::context>(ssl::context::tls_client);
    context->set_verify_mode(ssl::verify_peer, ec);
    if (!ec) context->set_default_verify_paths(ec);
    if (ec) {
      error_ = ec.message();
      return;
    }
    context_ = std::move(context);
  });
  if (!context_) return Error(fmt::format("request error: TLS set-up: {}", error_));
  return context_.get();
}

Status NameServer(TlsStream& stream, const std::string& host, bool hostIsAddress) {
  SSL* handle = stream.native_handle();
  X509_VERIFY_PARAM* param = SSL_get0_param(handle);
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  bool named = hostIsAddress ? X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) == 1
                             : X509_VERIFY_PARAM_set1_host(param, host.c_str(), 0) == 1 &&
                                   SSL_set_tlsext_host_name(handle, host.c_str()) == 1;
  if (!named) return Error(fmt::format("request error: TLS set-up for host {}", host));
  return {};
}

std::string HandshakeMessage(TlsStream& stream, const error_code& ec) {
  std::string message = ec.message();
  long verdict = SSL_get_verify_result(stream.native_handle());
  if (verdict != X509_V_OK) {
    message += " (";
    message += X509_verify_cert_error_string(verdict);
    message += ')';
  }
  return message;
}

}  // namespace zelkova::http::client::detail
