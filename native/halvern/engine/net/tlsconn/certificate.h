// File: net/tlsconn/certificate.h
//
// X.509 certificates, root pools and server key pairs as shared handles to
// OpenSSL objects, and the standard path verification of a TLS server
// certificate. Handles are cheap to copy and safe to share between tasks
// once built.
#pragma once

#include <openssl/types.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/time.h"

namespace halvern::tlsconn {

class Certificate {
 public:
  // Takes a reference of its own on x.
  static Certificate Ref(X509* x);
  static Result<Certificate> ParseDER(std::span<const uint8_t> der);
  // Every certificate in a PEM text, in order; an error when there is none.
  static Result<std::vector<Certificate>> ParsePEM(std::string_view pem);

  X509* get() const { return x_.get(); }
  // The DER encoding as sent on the wire.
  std::vector<uint8_t> Raw() const;
  std::string SubjectCommonName() const;
  // The issuer's distinguished name on one line ("C=US, O=Example, CN=...").
  std::string IssuerName() const;
  // Whether the encoded subject and issuer names are the same bytes.
  bool SubjectIsIssuer() const;
  std::vector<std::string> EmailAddresses() const;
  Time NotBefore() const;
  Time NotAfter() const;
  // Nil when the certificate is valid for host (a DNS name or an IP
  // address); otherwise a HostnameError.
  Error VerifyHostname(std::string_view host) const;

 private:
  explicit Certificate(std::shared_ptr<X509> x) : x_(std::move(x)) {}
  std::shared_ptr<X509> x_;
};

// "x509: certificate is valid for a, b, not c" (or "... is not valid for any
// names, but wanted to match c").
class HostnameError final : public ErrorImpl {
 public:
  HostnameError(std::vector<std::string> names, std::string host) : names_(std::move(names)), host_(std::move(host)) {}
  std::string Message() const override;
  const std::string& host() const { return host_; }

 private:
  std::vector<std::string> names_;
  std::string host_;
};

// A failed chain verification: "x509: <reason>"; the OpenSSL verify code is
// kept for callers that tell reasons apart.
class VerifyError final : public ErrorImpl {
 public:
  explicit VerifyError(int code) : code_(code) {}
  std::string Message() const override;
  int code() const { return code_; }

 private:
  int code_;
};

// A set of trusted roots.
class CertPool {
 public:
  CertPool();
  // The platform's roots: OpenSSL's default file and directory (which
  // follow SSL_CERT_FILE and SSL_CERT_DIR), loaded once per process.
  static std::shared_ptr<const CertPool> System();
  // A pool of the certificates in a PEM text; an error when there is none.
  static Result<std::shared_ptr<CertPool>> FromPEM(std::string_view pem);

  void Add(const Certificate& c);
  X509_STORE* store() const { return store_.get(); }

 private:
  std::shared_ptr<X509_STORE> store_;
};

// Verifies leaf as a TLS server certificate for dns_name (empty: any name)
// at time `at`, through the intermediates, against roots. Nil on success, a
// VerifyError or HostnameError otherwise.
Error VerifyServer(const Certificate& leaf, std::span<const Certificate> intermediates, const CertPool& roots,
                   std::string_view dns_name, Time at);

// A certificate chain (leaf first) with the leaf's private key.
class KeyPair {
 public:
  static Result<KeyPair> FromPEM(std::string_view cert_pem, std::string_view key_pem);
  const std::vector<Certificate>& chain() const { return chain_; }
  EVP_PKEY* key() const { return key_.get(); }

 private:
  std::vector<Certificate> chain_;
  std::shared_ptr<EVP_PKEY> key_;
};

// The OpenSSL error queue's oldest entry as an error ("<prefix><reason>"),
// clearing the queue; `fallback` when it is empty.
Error TakeOpenSSLError(std::string_view prefix, std::string_view fallback);

}  // namespace halvern::tlsconn
