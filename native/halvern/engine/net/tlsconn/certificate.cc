/*
 * Wraps OpenSSL's X.509 objects in owning handles and turns its failures into Error values. Parsed
 * certificates feed two uses: pools of roots, and key pairs whose leaf is matched against its
 * private key. VerifyServer joins a leaf, its intermediates and a pool in one path check, and
 * tells a wrong name apart from other failures. OpenSSL reports through an error queue kept per
 * thread, so the code here empties that queue after failed calls to keep an old entry from being
 * blamed on a later one.
 */
#include "net/tlsconn/certificate.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>

#include <cstring>
#include <ctime>

#include "base/sprintf.h"
#include "net/netip/netip.h"

namespace halvern::tlsconn {
namespace {

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

// The BIO reads s in place without copying it, so the text must outlive the BIO.
BioPtr MemoryBIO(std::string_view s) { return BioPtr(BIO_new_mem_buf(s.data(), static_cast<int>(s.size()))); }

// Gives the zero Time when the field is absent or cannot be converted. timegm reads the fields as
// UTC, so the local time zone has no effect.
Time FromASN1(const ASN1_TIME* t) {
  std::tm tm{};
  if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1) return Time();
  return Time::Unix(timegm(&tm), 0).UTC();
}

std::string ASN1Text(const ASN1_STRING* s) {
  return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)), ASN1_STRING_length(s));
}

// The DNS names and IP addresses of the subject alternative names.
std::vector<std::string> SubjectAltNames(X509* x) {
  std::vector<std::string> names;
  // Null when the extension is absent, cannot be decoded or occurs more than once. Otherwise the
  // list is a fresh allocation that must be freed below.
  auto* gens = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(x, NID_subject_alt_name, nullptr, nullptr));
  if (gens == nullptr) return names;
  for (int i = 0; i < sk_GENERAL_NAME_num(gens); ++i) {
    const GENERAL_NAME* g = sk_GENERAL_NAME_value(gens, i);
    if (g->type == GEN_DNS) {
      names.push_back(ASN1Text(g->d.dNSName));
    } else if (g->type == GEN_IPADD) {
      const int len = ASN1_STRING_length(g->d.iPAddress);
      char text[INET6_ADDRSTRLEN] = {};
      if (inet_ntop(len == 4 ? AF_INET : AF_INET6, ASN1_STRING_get0_data(g->d.iPAddress), text, sizeof text)) {
        names.push_back(text);
      }
    }
  }
  GENERAL_NAMES_free(gens);
  return names;
}

// Decides whether a name is matched against the certificate's IP addresses or its DNS names.
bool IsIPAddress(std::string_view host) { return netip::ParseAddr(host).ok(); }

}  // namespace

// The extra reference is the one the shared_ptr's deleter gives back; the caller's own reference
// stays untouched.
Certificate Certificate::Ref(X509* x) {
  X509_up_ref(x);
  return Certificate(std::shared_ptr<X509>(x, X509_free));
}

Result<Certificate> Certificate::ParseDER(std::span<const uint8_t> der) {
  // d2i_X509 moves p past the bytes it consumed. For a 900-byte certificate followed by one stray
  // byte, p stops at 900 of 901 and the input is rejected.
  const unsigned char* p = der.data();
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (x == nullptr) return TakeOpenSSLError("x509: ", "malformed certificate");
  // Ownership is taken before the length check so that the error return frees x as well.
  std::shared_ptr<X509> owned(x, X509_free);
  if (p != der.data() + der.size()) return Error::New("x509: trailing data");
  return Certificate(std::move(owned));
}

Result<std::vector<Certificate>> Certificate::ParsePEM(std::string_view pem) {
  BioPtr bio = MemoryBIO(pem);
  std::vector<Certificate> out;
  while (X509* x = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    out.push_back(Certificate(std::shared_ptr<X509>(x, X509_free)));
  }
  ERR_clear_error();  // the end of the text reads as "no start line"
  if (out.empty()) return Error::New("x509: no certificate found in PEM data");
  return out;
}

std::vector<uint8_t> Certificate::Raw() const {
  // The first call only measures the encoding. The second one writes it and advances its pointer,
  // which is why it gets the copy p.
  const int n = i2d_X509(x_.get(), nullptr);
  std::vector<uint8_t> der(n > 0 ? n : 0);
  unsigned char* p = der.data();
  if (n > 0) i2d_X509(x_.get(), &p);
  return der;
}

std::string Certificate::SubjectCommonName() const {
  X509_NAME* name = X509_get_subject_name(x_.get());
  // Searching from -1 starts at the first entry, so the first common name wins when there are
  // several. Its bytes are returned without any character set conversion.
  const int i = X509_NAME_get_index_by_NID(name, NID_commonName, -1);
  if (i < 0) return "";
  return ASN1Text(X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, i)));
}

std::string Certificate::IssuerName() const {
  BioPtr bio(BIO_new(BIO_s_mem()));
  // Dropping ASN1_STRFLGS_ESC_MSB leaves bytes above 127 as they are instead of printing them as
  // hex escapes.
  X509_NAME_print_ex(bio.get(), X509_get_issuer_name(x_.get()), 0, XN_FLAG_ONELINE & ~ASN1_STRFLGS_ESC_MSB);
  char* data = nullptr;
  // data points into the BIO's own buffer, so the string must be copied out before bio goes away.
  const long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, n);
}

// Compares names only and checks no signature, so true does not prove that the certificate signed
// itself. The pointers belong to the certificate and are not freed.
bool Certificate::SubjectIsIssuer() const {
  const unsigned char *subject = nullptr, *issuer = nullptr;
  size_t subject_len = 0, issuer_len = 0;
  if (X509_NAME_get0_der(X509_get_subject_name(x_.get()), &subject, &subject_len) != 1 ||
      X509_NAME_get0_der(X509_get_issuer_name(x_.get()), &issuer, &issuer_len) != 1) {
    return false;
  }
  return subject_len == issuer_len && std::memcmp(subject, issuer, subject_len) == 0;
}

std::vector<std::string> Certificate::EmailAddresses() const {
  std::vector<std::string> out;
  // Null when there are no addresses. The stack's count is then -1, the loop does not run, and
  // freeing null does nothing.
  STACK_OF(OPENSSL_STRING)* emails = X509_get1_email(x_.get());
  for (int i = 0; i < sk_OPENSSL_STRING_num(emails); ++i) out.emplace_back(sk_OPENSSL_STRING_value(emails, i));
  X509_email_free(emails);
  return out;
}

Time Certificate::NotBefore() const { return FromASN1(X509_get0_notBefore(x_.get())); }
Time Certificate::NotAfter() const { return FromASN1(X509_get0_notAfter(x_.get())); }

Error Certificate::VerifyHostname(std::string_view host) const {
  // X509_check_ip_asc needs a terminated string, which a string_view does not promise.
  const std::string h(host);
  const int ok = IsIPAddress(host) ? X509_check_ip_asc(x_.get(), h.c_str(), 0)
                                   : X509_check_host(x_.get(), h.data(), h.size(),
                                                     X509_CHECK_FLAG_NEVER_CHECK_SUBJECT, nullptr);
  // OpenSSL also uses negative results for internal errors and malformed input; those end up as a
  // HostnameError too.
  if (ok == 1) return Error();
  return MakeError<HostnameError>(SubjectAltNames(x_.get()), h);
}

std::string HostnameError::Message() const {
  if (names_.empty()) return Sprintf("x509: certificate is not valid for any names, but wanted to match %s", host_);
  std::string list;
  // The separator goes before each name but the first, so {a, b} gives "a, b".
  for (const std::string& n : names_) list += (list.empty() ? "" : ", ") + n;
  return Sprintf("x509: certificate is valid for %s, not %s", list, host_);
}

std::string VerifyError::Message() const {
  return std::string("x509: ") + X509_verify_cert_error_string(code_);
}

CertPool::CertPool() : store_(X509_STORE_new(), X509_STORE_free) {}

std::shared_ptr<const CertPool> CertPool::System() {
  // A function-local static is initialised once even when several threads arrive together, and
  // later callers share that pool.
  static const std::shared_ptr<const CertPool> pool = [] {
    auto p = std::make_shared<CertPool>();
    X509_STORE_set_default_paths(p->store());
    ERR_clear_error();  // a missing default file or directory is an empty pool
    return p;
  }();
  return pool;
}

Result<std::shared_ptr<CertPool>> CertPool::FromPEM(std::string_view pem) {
  HV_ASSIGN_OR_RETURN(std::vector<Certificate> certs, Certificate::ParsePEM(pem));
  auto pool = std::make_shared<CertPool>();
  for (const Certificate& c : certs) pool->Add(c);
  return pool;
}

void CertPool::Add(const Certificate& c) {
  X509_STORE_add_cert(store_.get(), c.get());  // fails only for a duplicate
  ERR_clear_error();
}

Error VerifyServer(const Certificate& leaf, std::span<const Certificate> intermediates, const CertPool& roots,
                   std::string_view dns_name, Time at) {
  // The stack borrows its certificates, so the deleter frees the stack alone; freeing the elements
  // too would drop references that were not taken here. ctx is declared later and is therefore
  // destroyed before the stack it uses.
  std::unique_ptr<STACK_OF(X509), void (*)(STACK_OF(X509)*)> chain(sk_X509_new_null(),
                                                                    [](STACK_OF(X509)* s) { sk_X509_free(s); });
  for (const Certificate& c : intermediates) sk_X509_push(chain.get(), c.get());
  std::unique_ptr<X509_STORE_CTX, void (*)(X509_STORE_CTX*)> ctx(X509_STORE_CTX_new(), X509_STORE_CTX_free);
  // The intermediates go in as untrusted: they can help to build a path, but trust has to come
  // from the pool's store.
  if (!ctx || !chain || X509_STORE_CTX_init(ctx.get(), roots.store(), leaf.get(), chain.get()) != 1) {
    return TakeOpenSSLError("x509: ", "cannot set up verification");
  }
  X509_STORE_CTX_set_purpose(ctx.get(), X509_PURPOSE_SSL_SERVER);
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx.get());
  X509_VERIFY_PARAM_set_time(param, static_cast<time_t>(at.Unix()));
  // With an empty name no host or address is set, so only the path, purpose and time are checked.
  if (!dns_name.empty()) {
    const std::string name(dns_name);
    if (IsIPAddress(name)) {
      X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str());
    } else {
      X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NEVER_CHECK_SUBJECT);
      X509_VERIFY_PARAM_set1_host(param, name.data(), name.size());
    }
  }
  if (X509_verify_cert(ctx.get()) == 1) return Error();
  ERR_clear_error();
  // The verify code lives in ctx and not in the error queue, so clearing the queue first does not
  // lose it.
  const int code = X509_STORE_CTX_get_error(ctx.get());
  if (code == X509_V_ERR_HOSTNAME_MISMATCH || code == X509_V_ERR_IP_ADDRESS_MISMATCH) {
    return MakeError<HostnameError>(SubjectAltNames(leaf.get()), std::string(dns_name));
  }
  return MakeError<VerifyError>(code);
}

Result<KeyPair> KeyPair::FromPEM(std::string_view cert_pem, std::string_view key_pem) {
  KeyPair kp;
  HV_ASSIGN_OR_RETURN(kp.chain_, Certificate::ParsePEM(cert_pem));
  BioPtr bio = MemoryBIO(key_pem);
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr);
  if (key == nullptr) return TakeOpenSSLError("tls: ", "no private key found in PEM data");
  kp.key_ = std::shared_ptr<EVP_PKEY>(key, EVP_PKEY_free);
  // front() is valid because ParsePEM fails instead of returning an empty list. The key must
  // belong to the first certificate in the text.
  if (X509_check_private_key(kp.chain_.front().get(), key) != 1) {
    ERR_clear_error();
    return Error::New("tls: private key does not match public key");
  }
  return kp;
}

Error TakeOpenSSLError(std::string_view prefix, std::string_view fallback) {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return Error::New(std::string(prefix) + std::string(fallback));
  // The reason is null for codes OpenSSL has no text for; the number is printed instead.
  const char* reason = ERR_reason_error_string(code);
  return Error::New(std::string(prefix) + (reason ? reason : Sprintf("error %d", ERR_GET_REASON(code))));
}

}  // namespace halvern::tlsconn
