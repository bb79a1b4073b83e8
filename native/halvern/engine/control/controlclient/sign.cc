#include "control/controlclient/sign.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "base/sprintf.h"
#include "util/syspolicy/pkey/pkey.h"

namespace halvern::controlclient {
namespace {

const Error& Sentinel(const char* text) { return *new Error(Error::New(text)); }

template <typename T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using BIOPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using PKeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using PKeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;

Result<Time> ASN1ToTime(const ASN1_TIME* t) {
  struct tm tm {};
  if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1) return Error::New("bad validity time");
  return Time::Unix(timegm(&tm), 0);
}

Result<Certificate> FromX509(X509* x) {
  Certificate c;
  unsigned char* der = nullptr;
  const int n = i2d_X509(x, &der);
  if (n <= 0) return Error::New("encode certificate");
  c.der.assign(reinterpret_cast<const char*>(der), static_cast<size_t>(n));
  OPENSSL_free(der);

  BIOPtr mem(BIO_new(BIO_s_mem()));
  if (!mem || X509_NAME_print_ex(mem.get(), X509_get_subject_name(x), 0, XN_FLAG_RFC2253) < 0) {
    return Error::New("print subject");
  }
  char* text = nullptr;
  const long len = BIO_get_mem_data(mem.get(), &text);
  c.subject.assign(text, static_cast<size_t>(len));

  const EVP_PKEY* pub = X509_get0_pubkey(x);
  c.rsa_key = pub != nullptr && EVP_PKEY_get_base_id(pub) == EVP_PKEY_RSA;
  HV_ASSIGN_OR_RETURN(c.not_before, ASN1ToTime(X509_get0_notBefore(x)));
  HV_ASSIGN_OR_RETURN(c.not_after, ASN1ToTime(X509_get0_notAfter(x)));
  return c;
}

class PSSSigner final : public Signer {
 public:
  explicit PSSSigner(PKeyPtr key) : key_(std::move(key)) {}
  Result<std::string> SignPSS(std::span<const uint8_t, 32> digest) override {
    PKeyCtxPtr ctx(EVP_PKEY_CTX_new(key_.get(), nullptr));
    if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PSS_PADDING) != 1 ||
        EVP_PKEY_CTX_set_rsa_pss_saltlen(ctx.get(), 32) != 1 ||
        EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha256()) != 1) {
      return Error::New("RSA-PSS set-up failed");
    }
    size_t len = 0;
    if (EVP_PKEY_sign(ctx.get(), nullptr, &len, digest.data(), digest.size()) != 1) {
      return Error::New("RSA-PSS signing failed");
    }
    std::string sig(len, '\0');
    if (EVP_PKEY_sign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len, digest.data(),
                      digest.size()) != 1) {
      return Error::New("RSA-PSS signing failed");
    }
    sig.resize(len);
    return sig;
  }

 private:
  PKeyPtr key_;
};

class PEMIdentity final : public Identity {
 public:
  PEMIdentity(std::filesystem::path chain, std::filesystem::path key)
      : chain_(std::move(chain)), key_(std::move(key)) {}

  Result<std::vector<Certificate>> CertificateChain() override {
    BIOPtr in(BIO_new_file(chain_.c_str(), "r"));
    if (!in) return Errorf("open %s", chain_.string());
    std::vector<Certificate> out;
    while (X509Ptr x{PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr)}) {
      HV_ASSIGN_OR_RETURN(Certificate c, FromX509(x.get()));
      out.push_back(std::move(c));
    }
    return out;
  }

  Result<std::unique_ptr<Signer>> GetSigner() override {
    BIOPtr in(BIO_new_file(key_.c_str(), "r"));
    if (!in) return Errorf("open %s", key_.string());
    PKeyPtr k(PEM_read_bio_PrivateKey(in.get(), nullptr, nullptr, nullptr));
    if (!k) return Errorf("read private key %s", key_.string());
    if (EVP_PKEY_get_base_id(k.get()) != EVP_PKEY_RSA) return Errorf("private key %s is not RSA", key_.string());
    return std::unique_ptr<Signer>(new PSSSigner(std::move(k)));
  }

  void Close() override {}

 private:
  const std::filesystem::path chain_, key_;
};

class PEMDirStore final : public IdentityStore {
 public:
  explicit PEMDirStore(std::filesystem::path dir) : dir_(std::move(dir)) {}

  Result<std::vector<std::shared_ptr<Identity>>> Identities() override {
    static constexpr std::string_view kChain = ".chain.pem";
    std::error_code ec;
    std::vector<std::string> names;
    for (std::filesystem::directory_iterator it(dir_, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string file = it->path().filename().string();
      if (file.size() > kChain.size() && file.ends_with(kChain)) names.push_back(file.substr(0, file.size() - kChain.size()));
    }
    if (ec) return Errorf("list identities in %s: %v", dir_.string(), ec.message());
    std::sort(names.begin(), names.end());
    std::vector<std::shared_ptr<Identity>> out;
    for (const std::string& n : names) {
      out.push_back(std::make_shared<PEMIdentity>(dir_ / (n + std::string(kChain)), dir_ / (n + ".key.pem")));
    }
    return out;
  }
  void Close() override {}

 private:
  const std::filesystem::path dir_;
};

// Keys as the digest writes them: in full for v2, short ("[abcde]") for v1.
std::string KeyText(corvcfg::SignatureType version, const key::MachinePublic& k) {
  return version == corvcfg::SignatureV2 ? k.String() : k.ShortString();
}

}  // namespace

const Error& errNoCertStore() {
  static const Error& e = Sentinel("no certificate store");
  return e;
}
const Error& errCertificateNotConfigured() {
  static const Error& e = Sentinel("no certificate subject configured");
  return e;
}
const Error& errUnsupportedSignatureVersion() {
  static const Error& e = Sentinel("unsupported signature version");
  return e;
}
const Error& errNoMatch() {
  static const Error& e = Sentinel("no matching certificate");
  return e;
}
const Error& errBadRequest() {
  static const Error& e = Sentinel("malformed request");
  return e;
}

Result<Certificate> ParseCertificateDER(std::string_view der) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  X509Ptr x(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!x || p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) {
    return Error::New("parse certificate: not one DER certificate");
  }
  return FromX509(x.get());
}

Result<std::unique_ptr<IdentityStore>> OpenPEMDirStore(const std::string& dir) {
  if (dir.empty()) return errNoCertStore();
  return std::unique_ptr<IdentityStore>(new PEMDirStore(dir));
}

Result<std::array<uint8_t, 32>> HashRegisterRequest(corvcfg::SignatureType version, Time t,
                                                    std::string_view server_url, std::string_view device_cert,
                                                    const key::MachinePublic& server_pub,
                                                    const key::MachinePublic& machine_pub) {
  if (version != corvcfg::SignatureV1 && version != corvcfg::SignatureV2) return errUnsupportedSignatureVersion();
  std::string text = Time::Unix(t.Unix(), 0).FormatRFC3339Nano();
  text += server_url;
  text += device_cert;
  text += KeyText(version, server_pub);
  text += KeyText(version, machine_pub);
  std::array<uint8_t, 32> out{};
  unsigned int len = 0;
  if (EVP_Digest(text.data(), text.size(), out.data(), &len, EVP_sha256(), nullptr) != 1 || len != out.size()) {
    return Error::New("SHA-256 failed");
  }
  return out;
}

bool isSubjectInChain(std::string_view subject, const std::vector<Certificate>& chain) {
  return std::any_of(chain.begin(), chain.end(), [&](const Certificate& c) { return c.subject == subject; });
}

std::pair<std::shared_ptr<Identity>, std::vector<Certificate>> selectIdentityFromSlice(
    std::string_view subject, const std::vector<std::shared_ptr<Identity>>& ids, Time now) {
  std::shared_ptr<Identity> best;
  std::vector<Certificate> best_chain;
  for (const std::shared_ptr<Identity>& id : ids) {
    if (!id) continue;
    Result<std::vector<Certificate>> chain = id->CertificateChain();
    if (!chain.ok() || chain->empty()) continue;
    const Certificate& leaf = chain->front();
    if (!leaf.rsa_key) continue;
    if (now.Before(leaf.not_before) || now.After(leaf.not_after)) continue;
    if (!isSubjectInChain(subject, *chain)) continue;
    if (best && best_chain.front().not_before.After(leaf.not_before)) continue;
    best = id;
    best_chain = std::move(*chain);
  }
  return {best, best_chain};
}

Result<std::pair<std::shared_ptr<Identity>, std::vector<Certificate>>> findIdentity(std::string_view subject,
                                                                                    IdentityStore& store) {
  HV_ASSIGN_OR_RETURN(std::vector<std::shared_ptr<Identity>> ids, store.Identities());
  auto chosen = selectIdentityFromSlice(subject, ids, Time::Now());
  for (const std::shared_ptr<Identity>& id : ids) {
    if (id && id != chosen.first) id->Close();
  }
  if (!chosen.first) return errNoMatch();
  return chosen;
}

namespace {

Error signRegisterRequestInner(policyclient::Client& polc, corvcfg::RegisterRequest& req,
                               std::string_view server_url, const key::MachinePublic& server_pub,
                               const key::MachinePublic& machine_pub, const IdentityStoreOpener& open_store) {
  if (!req.Timestamp) return errBadRequest();
  HV_ASSIGN_OR_RETURN(std::string subject, polc.GetString(pkey::Key("MachineCertificateSubject"), ""));
  if (subject.empty()) return errCertificateNotConfigured();
  if (!open_store) return errNoCertStore();
  HV_ASSIGN_OR_RETURN(std::unique_ptr<IdentityStore> store, open_store());
  struct StoreCloser {
    IdentityStore& s;
    ~StoreCloser() { s.Close(); }
  } close_store{*store};

  auto found = findIdentity(subject, *store);
  if (!found.ok()) return Errorf("find identity: %w", found.error());
  auto& [identity, chain] = *found;
  struct IdentityCloser {
    Identity& id;
    ~IdentityCloser() { id.Close(); }
  } close_identity{*identity};

  Result<std::unique_ptr<Signer>> signer = identity->GetSigner();
  if (!signer.ok()) return Errorf("create signer: %w", signer.error());

  std::string certs;
  for (const Certificate& c : chain) certs += c.der;
  req.DeviceCert.assign(certs.begin(), certs.end());
  req.SignatureType = corvcfg::SignatureV2;

  Result<std::array<uint8_t, 32>> digest = HashRegisterRequest(corvcfg::SignatureV2, req.Timestamp->UTC(), server_url,
                                                               certs, server_pub, machine_pub);
  if (!digest.ok()) return Errorf("hash: %w", digest.error());
  Result<std::string> sig = (*signer)->SignPSS(*digest);
  if (!sig.ok()) return Errorf("sign: %w", sig.error());
  req.Signature.assign(sig->begin(), sig->end());
  return Error();
}

}  // namespace

Error signRegisterRequest(policyclient::Client& polc, corvcfg::RegisterRequest& req, std::string_view server_url,
                          const key::MachinePublic& server_pub, const key::MachinePublic& machine_pub,
                          const IdentityStoreOpener& open_store) {
  Error err = signRegisterRequestInner(polc, req, server_url, server_pub, machine_pub, open_store);
  if (err) return Errorf("signRegisterRequest: %w", err);
  return Error();
}

}  // namespace halvern::controlclient
