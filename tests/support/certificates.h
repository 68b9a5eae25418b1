#pragma once

// Certificates for tests, made at run time by OpenSSL: a self-signed certificate (EC P-256,
// SHA-256) and its key as PEM files, and SSL_CERT_FILE and SSL_CERT_DIR pointed at a bundle that
// trusts exactly the chosen ones, so that neither the system's store nor a fixed file counts.

#include <filesystem>
#include <optional>
#include <string>

namespace zelkova::testing {

struct Identity {
  std::string certPem;
  std::filesystem::path certFile;
  std::filesystem::path keyFile;
};

// Writes <name>.crt and <name>.key into `dir`. `subjectAltName` as OpenSSL's configuration writes
// it ("IP:127.0.0.1,DNS:localhost"). Throws with OpenSSL's account of a failure.
Identity MakeIdentity(const std::filesystem::path& dir, const std::string& name, long serial,
                      const std::string& subjectAltName);

// A folder of its own under /tmp for the certificates of one test, removed at the end, and the
// trust of the processes and clients made while it lives: Trust writes a bundle of exactly that
// certificate and points SSL_CERT_FILE (and an empty SSL_CERT_DIR) at it; both variables get
// their old values back at the end.
class CertificateDir {
 public:
  CertificateDir();
  ~CertificateDir();
  CertificateDir(const CertificateDir&) = delete;
  CertificateDir& operator=(const CertificateDir&) = delete;

  const std::filesystem::path& Path() const { return dir_; }
  // The bundle's path, for a child process's environment.
  std::filesystem::path Trust(const Identity& id);
  // The empty folder that SSL_CERT_DIR names while Trust holds.
  std::filesystem::path NoCerts() const { return dir_ / "no-certs"; }

 private:
  std::filesystem::path dir_;
  std::optional<std::string> savedCertFile_, savedCertDir_;
};

}  // namespace zelkova::testing
