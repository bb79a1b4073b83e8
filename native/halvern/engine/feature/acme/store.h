// File: feature/acme/store.h
//
// Where certificates, their keys and the ACME account key live, and whether
// a stored pair is still usable.
//
// Two stores behind `certStore`: a directory ("certs", 0700) of files written
// atomically (account key and ".key" 0600, ".crt" 0644; a wildcard's files
// are named "wildcard_." + remainder), and one inside the node's state store
// for "k8s" nodes. Stores hold no state and add no locking: a domain's writes
// happen under its issuing lock, the account key under `accountMu`
// (extension.h); readers rely on atomic replacement.
//
// A pair is valid when key and leaf match and the chain verifies for the
// domain at the given time against the system roots, then the built-in
// roots, then the PEM file named by QV_DEBUG_ACME_CA_ROOTS (a test or private
// authority); otherwise it reads as `errCertExpired`.
#pragma once

#include <openssl/types.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/time.h"
#include "ipn/ipnlocal/cert_hooks.h"
#include "ipn/state_store.h"
#include "net/acme/acme.h"
#include "net/tlsconn/certificate.h"

namespace halvern::acme {

using TLSCertKeyPair = ipnlocal::TLSCertKeyPair;

// "cert expired": both files exist but the pair is not valid.
const Error& errCertExpired();

inline constexpr std::string_view kACMEAccountKeyName = "acme-account.key.pem";

class certStore {
 public:
  virtual ~certStore() = default;
  // The account key PEM; ipn::ErrStateNotExist when there is none.
  virtual Result<std::string> ACMEKey() = 0;
  // The pair when valid for domain at now (Cached true); ErrStateNotExist
  // when the certificate or key is missing; errCertExpired otherwise.
  virtual Result<TLSCertKeyPair> Read(const std::string& domain, Time now) = 0;
  virtual Error WriteACMEKey(std::string_view pem) = 0;
  // Key first, then chain; the chain is not written when the key fails.
  virtual Error WriteTLSCertAndKey(const std::string& domain, std::string_view cert_pem, std::string_view key_pem) = 0;
};

class certFileStore final : public certStore {
 public:
  explicit certFileStore(std::string dir) : dir_(std::move(dir)) {}
  Result<std::string> ACMEKey() override;
  Result<TLSCertKeyPair> Read(const std::string& domain, Time now) override;
  Error WriteACMEKey(std::string_view pem) override;
  Error WriteTLSCertAndKey(const std::string& domain, std::string_view cert_pem, std::string_view key_pem) override;
  Error WriteCert(const std::string& domain, std::string_view pem);
  Error WriteKey(const std::string& domain, std::string_view pem);
  std::string certFile(const std::string& domain) const;
  std::string keyFile(const std::string& domain) const;
  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
};

// Optional capabilities of a state store, found by dynamic_cast.
class TLSCertKeyReader {
 public:
  virtual ~TLSCertKeyReader() = default;
  // (certificate PEM, key PEM)
  virtual Result<std::pair<std::string, std::string>> ReadTLSCertAndKey(const std::string& domain) = 0;
};
class TLSCertKeyWriter {
 public:
  virtual ~TLSCertKeyWriter() = default;
  virtual Error WriteTLSCertAndKey(const std::string& domain, std::string_view cert_pem, std::string_view key_pem) = 0;
};
class ARIReplacesAllower {
 public:
  virtual ~ARIReplacesAllower() = default;
  virtual Result<bool> ShouldUseARIReplacesForRenewal(const std::string& domain) = 0;
};

class certStateStore final : public certStore {
 public:
  explicit certStateStore(std::shared_ptr<ipn::StateStore> s) : StateStore(std::move(s)) {}
  Result<std::string> ACMEKey() override;
  Result<TLSCertKeyPair> Read(const std::string& domain, Time now) override;
  Error WriteACMEKey(std::string_view pem) override;
  Error WriteTLSCertAndKey(const std::string& domain, std::string_view cert_pem, std::string_view key_pem) override;
  Result<bool> ShouldUseARIReplacesForRenewal(const std::string& domain);

  std::shared_ptr<ipn::StateStore> StateStore;
};

// "certs" under var_root, else under app_shared_dir (both empty: "no
// CorvaneVarRoot"); created 0700 with its parents, and set back to 0700 when
// it exists with a wider mode.
Result<std::string> certDir(std::string_view var_root, std::string_view app_shared_dir);

// The state-store kind for a "k8s" node whose state store is neither the file
// nor the memory store; otherwise the directory store in certDir.
Result<std::shared_ptr<certStore>> getCertStore(const std::shared_ptr<ipn::StateStore>& state, std::string_view env_type,
                                                std::string_view var_root, std::string_view app_shared_dir);

// The syntactic domain check.
bool validLookingCertDomain(std::string_view name);
// The domain check ("invalid domain %q"), then the store's Read.
Result<TLSCertKeyPair> getCertPEMCached(certStore& cs, const std::string& domain, Time now);

// One PEM block.
struct PEMBlock {
  std::string type;
  std::vector<uint8_t> bytes;
};
// The next PEM block of *rest (text before it skipped), advancing *rest past
// it; nullopt when there is none.
std::optional<PEMBlock> decodePEMBlock(std::string_view* rest);

// The leaf: the first PEM block of CertPEM, which must be a CERTIFICATE.
Result<tlsconn::Certificate> parseCertificate(const TLSCertKeyPair& pair);

// A DER PKCS #10 request: CN = domain; DNS names the domain and, for
// "*.R", also R; signed with key.
Result<std::vector<uint8_t>> certRequest(EVP_PKEY* key, std::string_view domain);

// A new ECDSA P-256 key.
Result<Signer> generateECDSAKey();
// The key's SEC 1 form in one "EC PRIVATE KEY" PEM block.
Result<std::string> encodeECDSAKey(EVP_PKEY* key);
// PKCS #1 RSA, then PKCS #8 (RSA or ECDSA), then SEC 1 EC.
Result<Signer> parsePrivateKey(std::span<const uint8_t> der);

// The validity rules above; validateLeaf is one root set's verification.
bool validCertPEM(const std::string& domain, std::string_view key_pem, std::string_view cert_pem, Time now);
bool validateLeaf(const tlsconn::Certificate& leaf, std::span<const tlsconn::Certificate> intermediates,
                  const std::string& domain, Time now, const tlsconn::CertPool& roots);

}  // namespace halvern::acme
