#include "devnet/devca/devca.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>

#include "atomicfile/atomicfile.h"
#include "base/sprintf.h"

namespace halvern::devca {
namespace {

struct Deleter {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(BIO* p) const { BIO_free(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter>;
using CertPtr = std::unique_ptr<X509, Deleter>;
using BioPtr = std::unique_ptr<BIO, Deleter>;

Error SSLError(std::string_view what) { return Errorf("devca: %s failed", what); }

std::string BioText(BIO* b) {
  char* data = nullptr;
  const long n = BIO_get_mem_data(b, &data);
  return std::string(data, static_cast<size_t>(n));
}

std::string CertPEM(X509* c) {
  BioPtr b(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(b.get(), c);
  return BioText(b.get());
}

std::string KeyPEM(EVP_PKEY* k) {
  BioPtr b(BIO_new(BIO_s_mem()));
  PEM_write_bio_PrivateKey(b.get(), k, nullptr, nullptr, 0, nullptr, nullptr);
  return BioText(b.get());
}

Result<KeyPtr> ParseKey(const std::string& pem) {
  BioPtr b(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  KeyPtr k(PEM_read_bio_PrivateKey(b.get(), nullptr, nullptr, nullptr));
  if (!k) return SSLError("reading a private key");
  return k;
}

Result<CertPtr> ParseFirstCert(const std::string& pem) {
  BioPtr b(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  CertPtr c(PEM_read_bio_X509(b.get(), nullptr, nullptr, nullptr));
  if (!c) return SSLError("reading a certificate");
  return c;
}

Result<KeyPtr> NewKey() {
  KeyPtr k(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!k) return SSLError("making a key");
  return k;
}

Error AddExt(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (!ext) return SSLError("making an extension");
  const int ok = X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
  return ok == 1 ? Error() : SSLError("adding an extension");
}

// Signed by issuer (with issuer_key), or a self-signed CA when issuer is null.
Result<CertPtr> MakeCert(const CertSpec& spec, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuer_key) {
  CertPtr c(X509_new());
  X509_set_version(c.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(c.get()), spec.serial);
  X509_gmtime_adj(X509_getm_notBefore(c.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(c.get()), spec.days * 86400);
  X509_set_pubkey(c.get(), key);
  X509_NAME* name = X509_get_subject_name(c.get());
  // A raw UTF8String: a common name may be longer than the 64 characters
  // OpenSSL's string table allows.
  if (X509_NAME_add_entry_by_txt(name, "CN", V_ASN1_UTF8STRING,
                                 reinterpret_cast<const unsigned char*>(spec.common_name.c_str()), -1, -1, 0) != 1) {
    return SSLError("naming a certificate");
  }
  X509_set_issuer_name(c.get(), issuer ? X509_get_subject_name(issuer) : name);
  X509* signer = issuer ? issuer : c.get();
  if (!issuer) {
    HV_RETURN_IF_ERROR(AddExt(c.get(), signer, NID_basic_constraints, "critical,CA:TRUE"));
    HV_RETURN_IF_ERROR(AddExt(c.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign"));
  } else {
    HV_RETURN_IF_ERROR(AddExt(c.get(), signer, NID_basic_constraints, "critical,CA:FALSE"));
    HV_RETURN_IF_ERROR(AddExt(c.get(), signer, NID_key_usage, "critical,digitalSignature"));
    HV_RETURN_IF_ERROR(AddExt(c.get(), signer, NID_ext_key_usage, "serverAuth"));
    // Every devnet server's CA has the same name: a client trusting several
    // finds the right one by its key.
    HV_RETURN_IF_ERROR(AddExt(c.get(), signer, NID_authority_key_identifier, "keyid:always"));
  }
  if (!spec.alt_names.empty()) {
    HV_RETURN_IF_ERROR(AddExt(c.get(), signer, NID_subject_alt_name, spec.alt_names));
  }
  HV_RETURN_IF_ERROR(AddExt(c.get(), signer, NID_subject_key_identifier, "hash"));
  if (X509_sign(c.get(), issuer_key ? issuer_key : key, EVP_sha256()) == 0) return SSLError("signing");
  return c;
}

// Whether the first certificate in pem carries ca's signature.
Result<bool> IssuedBy(const std::string& pem, const CA& ca) {
  HV_ASSIGN_OR_RETURN(CertPtr leaf, ParseFirstCert(pem));
  HV_ASSIGN_OR_RETURN(CertPtr ca_cert, ParseFirstCert(ca.cert_pem));
  EVP_PKEY* ca_key = X509_get0_pubkey(ca_cert.get());
  return ca_key != nullptr && X509_verify(leaf.get(), ca_key) == 1;
}

}  // namespace

Result<std::optional<std::string>> ReadIfExists(const std::string& path) {
  // Only absence counts as absent: taking another failure for it would have
  // the caller replace a key or CA that is still there.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return Errorf("open %s: %s", path, std::string(strerror(errno)));
  }
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      const int e = errno;
      ::close(fd);
      return Errorf("read %s: %s", path, std::string(strerror(e)));
    }
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return std::optional<std::string>(std::move(out));
}

Result<CA> LoadOrCreateCA(const std::string& dir) {
  HV_ASSIGN_OR_RETURN(std::optional<std::string> cert_pem, ReadIfExists(dir + "/ca.pem"));
  HV_ASSIGN_OR_RETURN(std::optional<std::string> key_pem, ReadIfExists(dir + "/ca.key"));
  if (cert_pem && key_pem) {
    HV_ASSIGN_OR_RETURN(CertPtr cert, ParseFirstCert(*cert_pem));
    HV_ASSIGN_OR_RETURN(KeyPtr key, ParseKey(*key_pem));
    if (X509_check_private_key(cert.get(), key.get()) != 1) {
      return Errorf("devca: %s/ca.key does not belong to ca.pem", dir);
    }
    return CA{.cert_pem = CertPEM(cert.get()), .key_pem = std::move(*key_pem)};
  }
  HV_ASSIGN_OR_RETURN(KeyPtr key, NewKey());
  HV_ASSIGN_OR_RETURN(CertPtr cert,
                      MakeCert({.common_name = "Velmora devnet CA", .days = 3650}, key.get(), nullptr, nullptr));
  CA ca{.cert_pem = CertPEM(cert.get()), .key_pem = KeyPEM(key.get())};
  HV_RETURN_IF_ERROR(atomicfile::WriteFile(dir + "/ca.key", ca.key_pem, 0600));
  HV_RETURN_IF_ERROR(atomicfile::WriteFile(dir + "/ca.pem", ca.cert_pem, 0644));
  return ca;
}

Result<std::string> NewKeyPEM() {
  HV_ASSIGN_OR_RETURN(KeyPtr k, NewKey());
  return KeyPEM(k.get());
}

Result<std::string> Issue(const CA& ca, const std::string& key_pem, const CertSpec& spec) {
  HV_ASSIGN_OR_RETURN(CertPtr ca_cert, ParseFirstCert(ca.cert_pem));
  HV_ASSIGN_OR_RETURN(KeyPtr ca_key, ParseKey(ca.key_pem));
  HV_ASSIGN_OR_RETURN(KeyPtr key, ParseKey(key_pem));
  HV_ASSIGN_OR_RETURN(CertPtr c, MakeCert(spec, key.get(), ca_cert.get(), ca_key.get()));
  return CertPEM(c.get());
}

std::string AltNames(const std::string& host, const std::vector<netip::Addr>& addrs) {
  std::string out;
  auto add = [&](std::string_view kind, const std::string& v) {
    if (!out.empty()) out += ',';
    out += std::string(kind) + ":" + v;
  };
  if (!host.empty()) add(netip::ParseAddr(host).ok() ? "IP" : "DNS", host);
  for (const netip::Addr& a : addrs) add("IP", a.String());
  return out;
}

Result<std::string> CertName(const std::string& pem) {
  HV_ASSIGN_OR_RETURN(CertPtr c, ParseFirstCert(pem));
  unsigned char* der = nullptr;
  const int n = i2d_X509(c.get(), &der);
  if (n <= 0) return SSLError("encoding a certificate");
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(der, static_cast<size_t>(n), digest, &len, EVP_sha256(), nullptr);
  OPENSSL_free(der);
  std::string out = "sha256-raw:";
  for (unsigned int i = 0; i < len; i++) out += Sprintf("%02x", digest[i]);
  return out;
}

Result<ServerCert> LoadOrCreateServerCert(const std::string& dir, const ServerCertRequest& req,
                                          const std::string& stem) {
  HV_ASSIGN_OR_RETURN(CA ca, LoadOrCreateCA(dir));
  const std::string alt_names = AltNames(req.host_name, req.addrs);
  std::string names = alt_names + "\n";
  for (const CertSpec& e : req.extra) names += e.common_name + "\n";

  const std::string base = dir + "/" + stem;
  ServerCert out{.ca_pem = ca.cert_pem};
  HV_ASSIGN_OR_RETURN(std::optional<std::string> chain, ReadIfExists(base + ".pem"));
  HV_ASSIGN_OR_RETURN(std::optional<std::string> key, ReadIfExists(base + ".key"));
  HV_ASSIGN_OR_RETURN(std::optional<std::string> old_names, ReadIfExists(base + ".names"));
  if (chain && key && old_names && *old_names == names) {
    HV_ASSIGN_OR_RETURN(bool current, IssuedBy(*chain, ca));
    // A leaf from a CA that has since been made again would verify nowhere.
    if (current) {
      HV_ASSIGN_OR_RETURN(out.cert_name, CertName(*chain));
      out.chain_pem = std::move(*chain);
      out.key_pem = std::move(*key);
      return out;
    }
  }
  HV_ASSIGN_OR_RETURN(out.key_pem, NewKeyPEM());
  HV_ASSIGN_OR_RETURN(out.chain_pem, Issue(ca, out.key_pem,
                                           {.common_name = req.host_name.empty() ? "localhost" : req.host_name,
                                            .serial = static_cast<long>(time(nullptr)),
                                            .alt_names = alt_names}));
  HV_ASSIGN_OR_RETURN(out.cert_name, CertName(out.chain_pem));
  for (const CertSpec& e : req.extra) {
    HV_ASSIGN_OR_RETURN(std::string pem, Issue(ca, out.key_pem, e));
    out.chain_pem += pem;
  }
  HV_RETURN_IF_ERROR(atomicfile::WriteFile(base + ".key", out.key_pem, 0600));
  HV_RETURN_IF_ERROR(atomicfile::WriteFile(base + ".pem", out.chain_pem, 0644));
  HV_RETURN_IF_ERROR(atomicfile::WriteFile(base + ".names", names, 0644));
  return out;
}

}  // namespace halvern::devca
