// File: ipn/cert_pair.h
//
// A TLS certificate chain and its key as the certificate getter hands them
// out (to serve listeners and the local API).
#pragma once

#include <string.h>

#include <string>
#include <utility>

namespace halvern::ipn {

// A certificate chain (leaf first, PEM "CERTIFICATE" blocks) and the leaf's
// key (one PEM block). The key text is wiped when the record goes away.
struct TLSCertKeyPair {
  std::string CertPEM;
  std::string KeyPEM;
  bool Cached = false;  // read from the store, not issued by this call

  TLSCertKeyPair() = default;
  TLSCertKeyPair(std::string cert, std::string key, bool cached)
      : CertPEM(std::move(cert)), KeyPEM(std::move(key)), Cached(cached) {}
  TLSCertKeyPair(const TLSCertKeyPair&) = default;
  TLSCertKeyPair(TLSCertKeyPair&&) = default;
  TLSCertKeyPair& operator=(const TLSCertKeyPair&) = default;
  TLSCertKeyPair& operator=(TLSCertKeyPair&&) = default;
  ~TLSCertKeyPair() {
    if (!KeyPEM.empty()) explicit_bzero(KeyPEM.data(), KeyPEM.size());
  }
};

}  // namespace halvern::ipn
