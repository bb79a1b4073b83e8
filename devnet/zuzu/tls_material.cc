#include "devnet/zuzu/tls_material.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>

#include "atomicfile/atomicfile.h"
#include "base/sprintf.h"

namespace halvern::devzuzu {
namespace {

struct Deleter {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(BIO* p) const { BIO_free(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter>;
using CertPtr = std::unique_ptr<X509, Deleter>;
using BioPtr = std::unique_ptr<BIO, Deleter>;

Error SSLError(std::string_view what) { return Errorf("tls material: %s failed", what); }

// The file's contents, or nullopt when it does not exist. Any other failure
// (no permission, a directory, an I/O error) is an error: taken for absence,
// it would have the caller replace a key or CA that is still there.
Result<std::optional<std::string>> ReadIfExists(const std::string& path) {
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

Result<std::vector<CertPtr>> ParseCerts(const std::string& pem) {
  BioPtr b(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  std::vector<CertPtr> out;
  while (X509* c = PEM_read_bio_X509(b.get(), nullptr, nullptr, nullptr)) out.emplace_back(c);
  if (out.empty()) return SSLError("reading certificates");
  return out;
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

struct CertSpec {
  std::string common_name;
  long serial = 1;
  long days = 365;
  bool ca = false;
  std::string alt_names;  // "DNS:a,IP:1.2.3.4"; empty: none
};

// Signed by issuer (with issuer_key), or self-signed when issuer is null.
Result<CertPtr> MakeCert(const CertSpec& spec, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuer_key) {
  CertPtr c(X509_new());
  X509_set_version(c.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(c.get()), spec.serial);
  X509_gmtime_adj(X509_getm_notBefore(c.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(c.get()), spec.days * 86400);
  X509_set_pubkey(c.get(), key);
  X509_NAME* name = X509_get_subject_name(c.get());
  // A raw UTF8String: the meta certificate's 71-character name is over the
  // 64 that OpenSSL's string table allows for a common name.
  if (X509_NAME_add_entry_by_txt(name, "CN", V_ASN1_UTF8STRING,
                                 reinterpret_cast<const unsigned char*>(spec.common_name.c_str()), -1, -1, 0) != 1) {
    return SSLError("naming a certificate");
  }
  X509_set_issuer_name(c.get(), issuer ? X509_get_subject_name(issuer) : name);
  X509* signer = issuer ? issuer : c.get();
  if (spec.ca) {
    HV_RETURN_IF_ERROR(AddExt(c.get(), signer, NID_basic_constraints, "critical,CA:TRUE"));
    HV_RETURN_IF_ERROR(AddExt(c.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign"));
  } else {
    HV_RETURN_IF_ERROR(AddExt(c.get(), signer, NID_basic_constraints, "critical,CA:FALSE"));
    HV_RETURN_IF_ERROR(AddExt(c.get(), signer, NID_key_usage, "critical,digitalSignature"));
    HV_RETURN_IF_ERROR(AddExt(c.get(), signer, NID_ext_key_usage, "serverAuth"));
  }
  if (!spec.alt_names.empty()) {
    HV_RETURN_IF_ERROR(AddExt(c.get(), signer, NID_subject_alt_name, spec.alt_names));
  }
  HV_RETURN_IF_ERROR(AddExt(c.get(), signer, NID_subject_key_identifier, "hash"));
  if (X509_sign(c.get(), issuer_key ? issuer_key : key, EVP_sha256()) == 0) return SSLError("signing");
  return c;
}

std::string AltNames(const std::string& host, const std::vector<netip::Addr>& addrs) {
  std::string out;
  auto add = [&](std::string_view kind, const std::string& v) {
    if (!out.empty()) out += ',';
    out += std::string(kind) + ":" + v;
  };
  if (!host.empty()) {
    if (netip::ParseAddr(host).ok()) {
      add("IP", host);
    } else {
      add("DNS", host);
    }
  }
  for (const netip::Addr& a : addrs) add("IP", a.String());
  return out;
}

std::string LeafHash(X509* leaf) {
  unsigned char* der = nullptr;
  const int n = i2d_X509(leaf, &der);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(der, static_cast<size_t>(n), digest, &len, EVP_sha256(), nullptr);
  OPENSSL_free(der);
  std::string out = "sha256-raw:";
  for (unsigned int i = 0; i < len; i++) out += Sprintf("%02x", digest[i]);
  return out;
}

// The CA kept in dir, made when either file is absent.
Result<std::pair<CertPtr, KeyPtr>> LoadOrCreateCA(const std::string& dir) {
  HV_ASSIGN_OR_RETURN(std::optional<std::string> cert_pem, ReadIfExists(dir + "/ca.pem"));
  HV_ASSIGN_OR_RETURN(std::optional<std::string> key_pem, ReadIfExists(dir + "/ca.key"));
  if (cert_pem && key_pem) {
    HV_ASSIGN_OR_RETURN(std::vector<CertPtr> certs, ParseCerts(*cert_pem));
    HV_ASSIGN_OR_RETURN(KeyPtr key, ParseKey(*key_pem));
    return std::make_pair(std::move(certs.front()), std::move(key));
  }
  HV_ASSIGN_OR_RETURN(KeyPtr key, NewKey());
  HV_ASSIGN_OR_RETURN(CertPtr cert, MakeCert({.common_name = "Velmora devnet CA", .days = 3650, .ca = true},
                                             key.get(), nullptr, nullptr));
  HV_RETURN_IF_ERROR(atomicfile::WriteFile(dir + "/ca.key", KeyPEM(key.get()), 0600));
  HV_RETURN_IF_ERROR(atomicfile::WriteFile(dir + "/ca.pem", CertPEM(cert.get()), 0644));
  return std::make_pair(std::move(cert), std::move(key));
}

}  // namespace

Result<TLSMaterial> LoadOrCreateTLS(const std::string& dir, const std::string& host_name,
                                    const std::vector<netip::Addr>& addrs, const key::NodePublic& server_key) {
  HV_ASSIGN_OR_RETURN(auto ca, LoadOrCreateCA(dir));
  const std::string alt_names = AltNames(host_name, addrs);
  const std::string meta_cn = std::string(kMetaCertPrefix) + server_key.UntypedHexString();

  // The leaf is reused while it names the same host, addresses and key: its
  // hash is pinned in relay maps written before.
  TLSMaterial m{.ca_pem = CertPEM(ca.first.get())};
  HV_ASSIGN_OR_RETURN(std::optional<std::string> chain, ReadIfExists(dir + "/server.pem"));
  HV_ASSIGN_OR_RETURN(std::optional<std::string> key, ReadIfExists(dir + "/server.key"));
  HV_ASSIGN_OR_RETURN(std::optional<std::string> names, ReadIfExists(dir + "/server.names"));
  if (chain && key && names && *names == alt_names + "\n" + meta_cn + "\n") {
    HV_ASSIGN_OR_RETURN(std::vector<CertPtr> certs, ParseCerts(*chain));
    m.chain_pem = *chain;
    m.key_pem = *key;
    m.cert_name = LeafHash(certs.front().get());
    return m;
  }
  HV_ASSIGN_OR_RETURN(KeyPtr leaf_key, NewKey());
  HV_ASSIGN_OR_RETURN(CertPtr leaf, MakeCert({.common_name = host_name.empty() ? "localhost" : host_name,
                                              .serial = static_cast<long>(time(nullptr)),
                                              .alt_names = alt_names},
                                             leaf_key.get(), ca.first.get(), ca.second.get()));
  HV_ASSIGN_OR_RETURN(CertPtr meta, MakeCert({.common_name = meta_cn, .serial = kMetaCertSerial}, leaf_key.get(),
                                             ca.first.get(), ca.second.get()));
  m.chain_pem = CertPEM(leaf.get()) + CertPEM(meta.get());
  m.key_pem = KeyPEM(leaf_key.get());
  m.cert_name = LeafHash(leaf.get());
  HV_RETURN_IF_ERROR(atomicfile::WriteFile(dir + "/server.key", m.key_pem, 0600));
  HV_RETURN_IF_ERROR(atomicfile::WriteFile(dir + "/server.pem", m.chain_pem, 0644));
  HV_RETURN_IF_ERROR(atomicfile::WriteFile(dir + "/server.names", alt_names + "\n" + meta_cn + "\n", 0644));
  return m;
}

Result<key::NodePrivate> LoadOrCreateNodeKey(const std::string& dir) {
  const std::string path = dir + "/node.key";
  key::NodePrivate k;
  HV_ASSIGN_OR_RETURN(std::optional<std::string> text, ReadIfExists(path));
  if (text) {
    std::string_view t = *text;
    while (!t.empty() && (t.back() == '\n' || t.back() == '\r')) t.remove_suffix(1);
    if (Error err = k.UnmarshalText(t)) return Errorf("reading %s: %w", path, err);
    return k;
  }
  k = key::NewNode();
  HV_RETURN_IF_ERROR(atomicfile::WriteFile(path, k.MarshalText() + "\n", 0600));
  return k;
}

}  // namespace halvern::devzuzu
