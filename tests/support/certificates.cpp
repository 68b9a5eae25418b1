/*
 * Builds throwaway TLS identities and switches which of them OpenSSL trusts by default.
 * MakeIdentity assembles and signs everything in memory before it writes the two PEM files, so a
 * failed OpenSSL step leaves no file behind. CertificateDir saves two process-wide environment
 * variables when constructed, Trust overwrites them and the destructor puts them back, so
 * overlapping instances must end in the reverse order of their creation.
 */
#include "support/certificates.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <stdexcept>

namespace zelkova::testing {

namespace {

// Throws with OpenSSL's own account of the failure.
void check(bool ok, const char* what) {
  if (ok) return;
  char reason[256] = "no OpenSSL error";
  // Takes the oldest queued error, the first one reported. The rest of the queue is then cleared
  // so that a later failure is not explained by a leftover of this one.
  if (unsigned long code = ERR_get_error()) ERR_error_string_n(code, reason, sizeof reason);
  ERR_clear_error();
  throw std::runtime_error(std::string(what) + ": " + reason);
}

struct PKeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct X509Free {
  void operator()(X509* p) const { X509_free(p); }
};
struct X509ExtFree {
  void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); }
};
struct BioFree {
  void operator()(BIO* p) const { BIO_free(p); }
};

// The BIO keeps ownership of its buffer, which has no terminating zero, so the text is copied by
// length and outlives the BIO.
std::string drain(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(n));
}

void writeFile(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  // Flushing here turns a failed open or write into an exception; the stream's destructor would
  // swallow it.
  if (!out.flush()) throw std::runtime_error("cannot write " + path.string());
}

void restore(const char* name, const std::optional<std::string>& value) {
  if (value) {
    ::setenv(name, value->c_str(), 1);
  } else {
    ::unsetenv(name);
  }
}

}  // namespace

Identity MakeIdentity(const std::filesystem::path& dir, const std::string& name, long serial,
                      const std::string& subjectAltName) {
  std::unique_ptr<EVP_PKEY, PKeyFree> key(EVP_EC_gen("P-256"));
  check(key != nullptr, "EVP_EC_gen");
  std::unique_ptr<X509, X509Free> cert(X509_new());
  check(cert != nullptr, "X509_new");
  check(X509_set_version(cert.get(), X509_VERSION_3) == 1, "X509_set_version");
  check(ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial) == 1, "serial");
  // Backdating by an hour lets a verifier whose clock runs slightly behind accept the certificate;
  // it expires 24 hours from now.
  check(X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600) != nullptr, "notBefore");
  check(X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600) != nullptr, "notAfter");
  check(X509_set_pubkey(cert.get(), key.get()) == 1, "X509_set_pubkey");
  X509_NAME* subject = X509_get_subject_name(cert.get());
  const std::string cn = "zelkova test " + name;
  check(X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1,
                                   0) == 1,
        "subject");
  // Issuer equal to subject makes the certificate self-signed, so it can serve as its own trust
  // anchor.
  check(X509_set_issuer_name(cert.get(), subject) == 1, "issuer");
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
  std::unique_ptr<X509_EXTENSION, X509ExtFree> san(
      X509V3_EXT_nconf_nid(nullptr, &ctx, NID_subject_alt_name, subjectAltName.c_str()));
  check(san != nullptr, "subjectAltName");
  check(X509_add_ext(cert.get(), san.get(), -1) == 1, "X509_add_ext");
  // Signing comes last because the signature covers every field and extension set above. X509_sign
  // returns the signature's length, hence the test for > 0.
  check(X509_sign(cert.get(), key.get(), EVP_sha256()) > 0, "X509_sign");

  std::unique_ptr<BIO, BioFree> certBio(BIO_new(BIO_s_mem()));
  std::unique_ptr<BIO, BioFree> keyBio(BIO_new(BIO_s_mem()));
  check(certBio && keyBio, "BIO_new");
  check(PEM_write_bio_X509(certBio.get(), cert.get()) == 1, "PEM_write_bio_X509");
  check(
      PEM_write_bio_PrivateKey(keyBio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1,
      "PEM_write_bio_PrivateKey");
  Identity id{drain(certBio.get()), dir / (name + ".crt"), dir / (name + ".key")};
  writeFile(id.certFile, id.certPem);
  writeFile(id.keyFile, drain(keyBio.get()));
  return id;
}

CertificateDir::CertificateDir() {
  // mkdtemp replaces the X's in place, so this must be a writable array.
  char dir[] = "/tmp/zelkova-tls-XXXXXX";
  if (::mkdtemp(dir) == nullptr) {
    throw std::runtime_error(std::string("mkdtemp: ") + std::strerror(errno));
  }
  dir_ = dir;
  std::filesystem::create_directory(NoCerts());
  // Copied into strings because a later setenv may invalidate getenv's pointer; an unset variable
  // stays nullopt and is unset again by restore.
  if (const char* v = std::getenv("SSL_CERT_FILE")) savedCertFile_ = v;
  if (const char* v = std::getenv("SSL_CERT_DIR")) savedCertDir_ = v;
}

CertificateDir::~CertificateDir() {
  restore("SSL_CERT_FILE", savedCertFile_);
  restore("SSL_CERT_DIR", savedCertDir_);
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

std::filesystem::path CertificateDir::Trust(const Identity& id) {
  auto bundle = dir_ / ("trusted-" + id.certFile.stem().string() + ".pem");
  writeFile(bundle, id.certPem);
  ::setenv("SSL_CERT_FILE", bundle.c_str(), 1);
  ::setenv("SSL_CERT_DIR", NoCerts().c_str(), 1);
  return bundle;
}

}  // namespace zelkova::testing
