// File: control/controlclient/sign.h
//
// Signing of registration requests with a device certificate. When policy
// names a certificate subject ("MachineCertificateSubject"), the request
// carries the chain of a matching identity and an RSA-PSS signature (SHA-256,
// 32-byte salt) over a digest of its identifying data, which proves to the
// server that this machine holds that certificate's key.
//
// The identity store stands in for a system keychain. The one built here is
// a directory of PEM files: per identity `<name>.chain.pem` (certificates,
// leaf first) and `<name>.key.pem` (its private key), listed in name order.
// Subjects are compared in OpenSSL's RFC 2253 text form
// ("CN=box,O=Example"), the form the policy setting must use.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "base/time.h"
#include "corvcfg/register.h"
#include "types/key/machine.h"
#include "util/syspolicy/policyclient/policyclient.h"

namespace halvern::controlclient {

// Fixed errors, recognisable with Is inside the wrapping ones.
const Error& errNoCertStore();                  // "no certificate store"
const Error& errCertificateNotConfigured();     // "no certificate subject configured"
const Error& errUnsupportedSignatureVersion();  // "unsupported signature version"
const Error& errNoMatch();                      // "no matching certificate"
const Error& errBadRequest();                   // "malformed request"

// What identity choice needs of one X.509 certificate.
struct Certificate {
  std::string der;
  std::string subject;  // RFC 2253 text
  bool rsa_key = false;
  Time not_before, not_after;
};
// Fails with "parse certificate: %v" on bytes that are not one DER certificate.
Result<Certificate> ParseCertificateDER(std::string_view der);

class Signer {
 public:
  virtual ~Signer() = default;
  // RSA-PSS over a SHA-256 digest, salt as long as the digest.
  virtual Result<std::string> SignPSS(std::span<const uint8_t, 32> digest) = 0;
};

// A certificate chain with its private key. Closing releases what it holds;
// an identity is closed once.
class Identity {
 public:
  virtual ~Identity() = default;
  // Leaf first.
  virtual Result<std::vector<Certificate>> CertificateChain() = 0;
  virtual Result<std::unique_ptr<Signer>> GetSigner() = 0;
  virtual void Close() = 0;
};

class IdentityStore {
 public:
  virtual ~IdentityStore() = default;
  virtual Result<std::vector<std::shared_ptr<Identity>>> Identities() = 0;
  virtual void Close() = 0;
};

// Opens the store for one signing attempt.
using IdentityStoreOpener = std::function<Result<std::unique_ptr<IdentityStore>>()>;

// The PEM-directory store; an empty dir fails with errNoCertStore(). The
// directory is read when the identities are listed.
Result<std::unique_ptr<IdentityStore>> OpenPEMDirStore(const std::string& dir);

// SHA-256 over the time (RFC 3339, UTC, whole seconds), the server URL, the
// certificate bytes, the server key and the machine key, with no
// separators. Keys are written in full ("mkey:<hex>") for signature-v2 and
// in their short form ("[abcde]") for signature-v1; other types fail with
// errUnsupportedSignatureVersion().
Result<std::array<uint8_t, 32>> HashRegisterRequest(corvcfg::SignatureType version, Time t,
                                                    std::string_view server_url, std::string_view device_cert,
                                                    const key::MachinePublic& server_pub,
                                                    const key::MachinePublic& machine_pub);

// Whether any certificate of the chain has exactly this subject text.
bool isSubjectInChain(std::string_view subject, const std::vector<Certificate>& chain);

// Among identities whose leaf is RSA, valid at now and whose chain names
// subject, the one whose leaf became valid last (on a tie, the later one
// listed). Both empty when none fits.
std::pair<std::shared_ptr<Identity>, std::vector<Certificate>> selectIdentityFromSlice(
    std::string_view subject, const std::vector<std::shared_ptr<Identity>>& ids, Time now);

// selectIdentityFromSlice over the store at the current time; closes every
// identity not chosen. errNoMatch() when none fits.
Result<std::pair<std::shared_ptr<Identity>, std::vector<Certificate>>> findIdentity(std::string_view subject,
                                                                                    IdentityStore& store);

// Fills SignatureType, DeviceCert and Signature of req. The store is opened
// only when policy names a subject. Every error is wrapped as
// "signRegisterRequest: %w"; on failure the fields stay as far as filled.
Error signRegisterRequest(policyclient::Client& polc, corvcfg::RegisterRequest& req, std::string_view server_url,
                          const key::MachinePublic& server_pub, const key::MachinePublic& machine_pub,
                          const IdentityStoreOpener& open_store);

}  // namespace halvern::controlclient
