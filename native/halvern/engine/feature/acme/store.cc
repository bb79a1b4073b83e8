#include "feature/acme/store.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "atomicfile/atomicfile.h"
#include "base/sprintf.h"
#include "envknob/envknob.h"
#include "ipn/store/file_store.h"
#include "ipn/store/mem/mem.h"
#include "net/bakedroots/bakedroots.h"

namespace halvern::acme {
namespace {

// The file's bytes; ErrStateNotExist when it does not exist.
Result<std::string> ReadStoreFile(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return ipn::ErrStateNotExist();
    return Errorf("open %s: %s", path, std::strerror(errno));
  }
  std::string out;
  const int rc = atomicfile::ReadToEnd(fd, out);
  close(fd);
  if (rc != 0) return Errorf("read %s: %s", path, std::strerror(rc));
  return out;
}

// The roots named by QV_DEBUG_ACME_CA_ROOTS; none when unset or unreadable.
std::shared_ptr<const tlsconn::CertPool> DebugRoots() {
  const std::string path = envknob::Getenv("QV_DEBUG_ACME_CA_ROOTS");
  if (path.empty()) return nullptr;
  Result<std::string> pem = ReadStoreFile(path);
  if (!pem.ok()) return nullptr;
  Result<std::shared_ptr<tlsconn::CertPool>> pool = tlsconn::CertPool::FromPEM(*pem);
  return pool.ok() ? *pool : nullptr;
}

Result<TLSCertKeyPair> CheckedPair(const std::string& domain, std::string cert, std::string key, Time now) {
  if (!validCertPEM(domain, key, cert, now)) {
    OPENSSL_cleanse(key.data(), key.size());
    return errCertExpired();
  }
  return TLSCertKeyPair(std::move(cert), std::move(key), true);
}

}  // namespace

const Error& errCertExpired() {
  static const Error& e = *new Error(Error::New("cert expired"));
  return e;
}

// ---- directory store ----

std::string certFileStore::certFile(const std::string& domain) const {
  std::string name = domain;
  if (name.rfind("*.", 0) == 0) name = "wildcard_." + name.substr(2);
  return dir_ + "/" + name + ".crt";
}

std::string certFileStore::keyFile(const std::string& domain) const {
  std::string name = domain;
  if (name.rfind("*.", 0) == 0) name = "wildcard_." + name.substr(2);
  return dir_ + "/" + name + ".key";
}

Result<std::string> certFileStore::ACMEKey() { return ReadStoreFile(dir_ + "/" + std::string(kACMEAccountKeyName)); }

Error certFileStore::WriteACMEKey(std::string_view pem) {
  return atomicfile::WriteFile(dir_ + "/" + std::string(kACMEAccountKeyName), pem, 0600);
}

Error certFileStore::WriteCert(const std::string& domain, std::string_view pem) {
  return atomicfile::WriteFile(certFile(domain), pem, 0644);
}

Error certFileStore::WriteKey(const std::string& domain, std::string_view pem) {
  return atomicfile::WriteFile(keyFile(domain), pem, 0600);
}

Error certFileStore::WriteTLSCertAndKey(const std::string& domain, std::string_view cert_pem, std::string_view key_pem) {
  HV_RETURN_IF_ERROR(WriteKey(domain, key_pem));
  return WriteCert(domain, cert_pem);
}

Result<TLSCertKeyPair> certFileStore::Read(const std::string& domain, Time now) {
  HV_ASSIGN_OR_RETURN(std::string cert, ReadStoreFile(certFile(domain)));
  HV_ASSIGN_OR_RETURN(std::string key, ReadStoreFile(keyFile(domain)));
  return CheckedPair(domain, std::move(cert), std::move(key), now);
}

// ---- state-store kind ----

Result<std::string> certStateStore::ACMEKey() { return StateStore->ReadState(std::string(kACMEAccountKeyName)); }

Error certStateStore::WriteACMEKey(std::string_view pem) {
  return ipn::WriteState(*StateStore, std::string(kACMEAccountKeyName), pem);
}

Result<TLSCertKeyPair> certStateStore::Read(const std::string& domain, Time now) {
  std::string cert, key;
  if (auto* r = dynamic_cast<TLSCertKeyReader*>(StateStore.get())) {
    HV_ASSIGN_OR_RETURN(auto both, r->ReadTLSCertAndKey(domain));
    cert = std::move(both.first);
    key = std::move(both.second);
  } else {
    HV_ASSIGN_OR_RETURN(cert, StateStore->ReadState(domain + ".crt"));
    HV_ASSIGN_OR_RETURN(key, StateStore->ReadState(domain + ".key"));
  }
  return CheckedPair(domain, std::move(cert), std::move(key), now);
}

Error certStateStore::WriteTLSCertAndKey(const std::string& domain, std::string_view cert_pem,
                                         std::string_view key_pem) {
  if (auto* w = dynamic_cast<TLSCertKeyWriter*>(StateStore.get())) {
    return w->WriteTLSCertAndKey(domain, cert_pem, key_pem);
  }
  HV_RETURN_IF_ERROR(ipn::WriteState(*StateStore, domain + ".key", key_pem));
  return ipn::WriteState(*StateStore, domain + ".crt", cert_pem);
}

Result<bool> certStateStore::ShouldUseARIReplacesForRenewal(const std::string& domain) {
  if (auto* a = dynamic_cast<ARIReplacesAllower*>(StateStore.get())) return a->ShouldUseARIReplacesForRenewal(domain);
  return true;
}

// ---- choosing a store ----

Result<std::string> certDir(std::string_view var_root, std::string_view app_shared_dir) {
  std::string root(var_root.empty() ? app_shared_dir : var_root);
  if (root.empty()) return Error::New("no CorvaneVarRoot");
  const std::string dir = root + "/certs";
  // Missing parents are made 0700 as well; existing ones stay as they are.
  for (size_t i = 1; i <= root.size(); ++i) {
    if (i < root.size() && root[i] != '/') continue;
    const std::string part = root.substr(0, i);
    if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return Errorf("mkdir %s: %s", part, std::strerror(errno));
  }
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return Errorf("mkdir %s: %s", dir, std::strerror(errno));
  struct stat st{};
  if (lstat(dir.c_str(), &st) != 0) return Errorf("stat %s: %s", dir, std::strerror(errno));
  if (!S_ISDIR(st.st_mode)) return Errorf("%s exists and is not a directory", dir);
  // Keys live here: a directory others can read or enter is narrowed.
  if ((st.st_mode & 0777) != 0700 && chmod(dir.c_str(), 0700) != 0) {
    return Errorf("chmod %s: %s", dir, std::strerror(errno));
  }
  return dir;
}

Result<std::shared_ptr<certStore>> getCertStore(const std::shared_ptr<ipn::StateStore>& state,
                                                std::string_view env_type, std::string_view var_root,
                                                std::string_view app_shared_dir) {
  const bool plain = state == nullptr || dynamic_cast<ipn::store::FileStore*>(state.get()) != nullptr ||
                     dynamic_cast<ipn::store::mem::Store*>(state.get()) != nullptr;
  if (!plain && env_type == "k8s") return std::shared_ptr<certStore>(std::make_shared<certStateStore>(state));
  HV_ASSIGN_OR_RETURN(std::string dir, certDir(var_root, app_shared_dir));
  return std::shared_ptr<certStore>(std::make_shared<certFileStore>(dir));
}

// ---- domains and validity ----

bool validLookingCertDomain(std::string_view name) {
  if (name.empty() || name.find("..") != std::string_view::npos) return false;
  if (name.find_first_of(std::string_view(":/\\\0", 4)) != std::string_view::npos) return false;
  if (name.find('.') == std::string_view::npos) return false;
  if (name.rfind("*.", 0) == 0) {
    const std::string_view rest = name.substr(2);
    return rest.find('*') == std::string_view::npos && rest.find('.') != std::string_view::npos;
  }
  return name.find('*') == std::string_view::npos;
}

Result<TLSCertKeyPair> getCertPEMCached(certStore& cs, const std::string& domain, Time now) {
  if (!validLookingCertDomain(domain)) return Errorf("invalid domain %q", domain);
  return cs.Read(domain, now);
}

bool validateLeaf(const tlsconn::Certificate& leaf, std::span<const tlsconn::Certificate> intermediates,
                  const std::string& domain, Time now, const tlsconn::CertPool& roots) {
  return !tlsconn::VerifyServer(leaf, intermediates, roots, domain, now);
}

bool validCertPEM(const std::string& domain, std::string_view key_pem, std::string_view cert_pem, Time now) {
  if (key_pem.empty() || cert_pem.empty()) return false;
  // The loader checks that the key belongs to the leaf.
  if (!tlsconn::KeyPair::FromPEM(cert_pem, key_pem).ok()) return false;
  // Every certificate block must parse; one that does not spoils the chain.
  std::vector<tlsconn::Certificate> chain;
  std::string_view rest = cert_pem;
  while (std::optional<PEMBlock> b = decodePEMBlock(&rest)) {
    if (b->type != "CERTIFICATE") continue;
    Result<tlsconn::Certificate> c = tlsconn::Certificate::ParseDER(b->bytes);
    if (!c.ok()) return false;
    chain.push_back(*c);
  }
  if (chain.empty()) return false;
  const auto inter = std::span(chain).subspan(1);
  if (validateLeaf(chain.front(), inter, domain, now, *tlsconn::CertPool::System())) return true;
  if (validateLeaf(chain.front(), inter, domain, now, *bakedroots::Get())) return true;
  // A private or test authority's roots, named explicitly, are the third
  // set; an unknown issuer is never waved through.
  if (auto extra = DebugRoots()) return validateLeaf(chain.front(), inter, domain, now, *extra);
  return false;
}

}  // namespace halvern::acme
