/*
 * Decides when a certificate is due for renewal and keeps the state that issuance shares: account
 * key, renewal times, challenge certificates on offer, pending domains and background tasks. A
 * renewal check asks the authority for a window through a client built on the stored account key,
 * and falls back to the leaf's own lifetime if that fails. It takes renewMu first and accountMu
 * inside it, so code holding accountMu must not take renewMu. Tasks started by runTracked share
 * one shutdown context, which is cancelled before they are waited for.
 */
#include "feature/acme/extension.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <random>

#include "base/sprintf.h"
#include "envknob/envknob.h"
#include "version/version.h"

namespace halvern::acme {
namespace {

int64_t ProcessRandInt63n(int64_t n) {
  // The engine isn't thread-safe, hence the mutex. n must be at least 1, since the range is 0 to n
  // - 1; domainRenewalTimeByARI checks that its window is positive before drawing.
  static Mutex mu;
  static std::mt19937_64 rng{std::random_device{}()};
  MutexLock lk(mu);
  return std::uniform_int_distribution<int64_t>(0, n - 1)(rng);
}

}  // namespace

const Error& errNoExt() {
  static const Error& e = *new Error(Error::New("acme extension not registered on this LocalBackend"));
  return e;
}

qvweb::HTTPError certRateLimitedError::HTTPStatus() const {
  std::optional<httpapi::Header> h;
  if (retryAfter > Duration::zero()) {
    h.emplace();
    h->Set("Retry-After", std::to_string(std::chrono::duration_cast<std::chrono::seconds>(retryAfter).count()));
  }
  return qvweb::HTTPError(429, underlying.Message(), Error(), std::move(h));
}

Error rateLimitedFrom(const Error& err, Time now) {
  // Other errors, and no error at all, pass through unchanged. When no wait can be parsed, zero is
  // used, for which HTTPStatus sends no Retry-After header.
  if (!err || !IsProblem(err, ":ratelimited")) return err;
  const ProblemError* p = As<ProblemError>(err);
  const Duration wait = ParseRetryAfter(p->header.Get("Retry-After"), now).value_or(Duration::zero());
  return MakeError<certRateLimitedError>(wait, err);
}

const acmeCounters& counters() {
  // Initialised by position, so the order here must match the fields of acmeCounters. The object
  // is never freed and stays usable during static destruction.
  static const acmeCounters& c = *new acmeCounters{
      clientmetric::NewCounter("cert_acme_dns01_start"),      clientmetric::NewCounter("cert_acme_dns01_success"),
      clientmetric::NewCounter("cert_acme_dns01_failure"),    clientmetric::NewCounter("cert_acme_tls_alpn01_start"),
      clientmetric::NewCounter("cert_acme_tls_alpn01_success"), clientmetric::NewCounter("cert_acme_tls_alpn01_failure"),
  };
  return c;
}

const health::Warnable* certPendingWarnable() {
  static const health::Warnable* w = health::Register({
      .Code = "tls-cert-pending",
      .Title = "Fetching TLS certificate",
      .Text = [](const health::Args& args) {
        auto it = args.find("domains");
        return "Fetching TLS certificate via ACME for: " + (it == args.end() ? std::string() : it->second);
      },
      .Severity = std::string(health::kSeverityLow),
  });
  return w;
}

std::string acmeDirectoryURL() {
  std::string url = envknob::String("QV_DEBUG_ACME_DIRECTORY_URL");
  return url.empty() ? kDefaultDirectoryURL() : url;
}

extension::extension(logger::Logf backend_logf)
    : randInt63n(ProcessRandInt63n),
      newClient([](Signer key) {
        Client::Options o;
        o.key = std::move(key);
        o.user_agent = "corvaned/" + version::Long();
        o.directory_url = envknob::String("QV_DEBUG_ACME_DIRECTORY_URL");
        return wrapClient(std::make_unique<Client>(std::move(o)));
      }),
      lookupTXT(lookupTXTSystem),
      backendLogf(backend_logf),
      logf(logger::WithPrefix(backend_logf, "acme: ")) {
  std::tie(shutdownCtx_, shutdownCancel_) = WithCancel(Background());
}

extension::~extension() {
  shutdownCancel_();
  wg.Wait();
}

Error extension::Shutdown() {
  CancelFunc refresh;
  {
    MutexLock lk(mu);
    // Taken out under mu but called after it is released, so the callback may lock mu itself.
    // Clearing it makes a second Shutdown skip it.
    refresh = std::move(certRefreshCancel);
    certRefreshCancel = nullptr;
  }
  if (refresh) refresh();
  // Background renewals must not hold the backend's shutdown for long.
  shutdownCancel_();
  wg.Wait();
  return Error();
}

void extension::runTracked(std::function<void(const Context&)> f) {
  Context ctx = shutdownCtx_;
  wg.Go("acme-task", [f = std::move(f), ctx] { f(ctx); });
}

// Returns the domain's mutex unlocked; the caller locks it. domainsMu covers just the map, so work
// under one domain's lock doesn't hold up another domain.
std::shared_ptr<Mutex> extension::lockDomain(const std::string& domain) {
  MutexLock lk(domainsMu);
  std::shared_ptr<Mutex>& m = domainLocks[domain];
  if (!m) m = std::make_shared<Mutex>();
  return m;
}

// ---- account key and client ----

Result<Signer> extension::acmeKey(certStore& cs) {
  // Held from the read to the write, so two callers that find no key can't each create one.
  MutexLock lk(accountMu);
  Result<std::string> pem = cs.ACMEKey();
  if (!pem.ok()) {
    // Only a missing key leads to a new one. Other read errors are returned, so a passing storage
    // fault doesn't replace the account key.
    if (!Is(pem.error(), ipn::ErrStateNotExist())) return pem.error();
    HV_ASSIGN_OR_RETURN(Signer key, generateECDSAKey());
    HV_ASSIGN_OR_RETURN(std::string enc, encodeECDSAKey(key.get()));
    const Error err = cs.WriteACMEKey(enc);
    OPENSSL_cleanse(enc.data(), enc.size());
    if (err) return err;
    return key;
  }
  std::string_view rest = *pem;
  std::optional<PEMBlock> b = decodePEMBlock(&rest);
  OPENSSL_cleanse(pem->data(), pem->size());
  if (!b || b->type.find("PRIVATE") == std::string::npos) {
    return Error::New("acme/autocert: invalid account key found in cache");
  }
  Result<Signer> key = parsePrivateKey(b->bytes);
  OPENSSL_cleanse(b->bytes.data(), b->bytes.size());
  return key;
}

Result<std::unique_ptr<acmeAPI>> extension::acmeClient(certStore& cs) {
  Result<Signer> key = acmeKey(cs);
  if (!key.ok()) return Errorf("acmeKey: %w", key.error());
  return newClient(*key);
}

// ---- renewal timing ----

Result<bool> extension::shouldStartDomainRenewal(certStore& cs, const std::string& domain, Time now,
                                                 const TLSCertKeyPair& pair, Duration min_validity) {
  // An explicit minimum skips the cache and ARI: with 30 days asked for and 20 left, renewal
  // starts.
  if (min_validity > Duration::zero()) {
    Result<tlsconn::Certificate> leaf = parseCertificate(pair);
    if (!leaf.ok()) return Errorf("parsing certificate: %w", leaf.error());
    return leaf->NotAfter().Sub(now) < min_validity;
  }
  MutexLock lk(renewMu);
  if (auto it = renewCertAt.find(domain); it != renewCertAt.end()) return now.After(it->second);
  Result<Time> at = domainRenewalTimeByARI(cs, pair);
  if (!at.ok()) {
    backendLogf("acme: ARI check failed: %v; falling back to expiry-based check", at.error());
    at = domainRenewalTimeByExpiry(pair);
    if (!at.ok()) return at.error();
  }
  // Caches the time from either source, so ARI isn't asked again and no new random time is drawn
  // until domainRenewed clears the entry.
  renewCertAt[domain] = *at;
  return now.After(*at);
}

void extension::domainRenewed(const std::string& domain) {
  MutexLock lk(renewMu);
  // Without this the old certificate's time, already past, would keep reporting the new one as
  // due.
  renewCertAt.erase(domain);
}

bool extension::beginAsyncRenewal(const std::string& domain) {
  MutexLock lk(renewMu);
  // True for the first caller alone. That caller must call endAsyncRenewal when done, or the
  // domain is refused from then on.
  return renewingCertDomains.insert(domain).second;
}

void extension::endAsyncRenewal(const std::string& domain) {
  MutexLock lk(renewMu);
  renewingCertDomains.erase(domain);
}

Result<Time> extension::domainRenewalTimeByExpiry(const TLSCertKeyPair& pair) {
  Result<tlsconn::Certificate> leaf = parseCertificate(pair);
  if (!leaf.ok()) return Errorf("parsing certificate: %w", leaf.error());
  const Time start = leaf->NotBefore();
  const Duration lifetime = leaf->NotAfter().Sub(start);
  if (lifetime < Duration::zero()) return Errorf("negative certificate lifetime %v", lifetime);
  // (2 * lifetime) / 3 without overflowing for very long lifetimes.
  const int64_t l = lifetime.count();
  // A 90-day leaf is due on day 60. Handling the remainder apart keeps the result exact: for l =
  // 11, 3 * 2 + 2 * 2 / 3 = 7, the same as 22 / 3.
  return start.Add(Duration((l / 3) * 2 + (l % 3) * 2 / 3));
}

Result<Time> extension::domainRenewalTimeByARI(certStore& cs, const TLSCertKeyPair& pair) {
  std::vector<PEMBlock> blocks;
  std::string_view rest = pair.CertPEM;
  while (!rest.empty()) {
    std::optional<PEMBlock> b = decodePEMBlock(&rest);
    if (!b) return Error::New("parsing certificate PEM");
    blocks.push_back(std::move(*b));
  }
  if (blocks.empty()) {
    return Errorf("could not parse certificate chain from certStore, got %d PEM block(s)", blocks.size());
  }
  HV_ASSIGN_OR_RETURN(std::unique_ptr<acmeAPI> client, acmeClient(cs));
  auto [ctx, cancel] = WithTimeout(Background(), kARITimeout);
  // The leaf has to be the first block in CertPEM, as it is the one asked about.
  Result<RenewalInfo> ri = client->GetRenewalInfo(ctx, blocks.front().bytes);
  cancel();
  if (!ri.ok()) return Errorf("failed to fetch renewal info from ACME server: %w", ri.error());
  if (envknob::boolOr("QV_DEBUG_ACME", false)) {
    backendLogf("acme: ARI response: %s",
                Sprintf("{SuggestedWindow:{Start:%v End:%v} ExplanationURL:%s RetryAfter:%v}", ri->suggested_start,
                        ri->suggested_end, ri->explanation_url, ri->retry_after));
  }
  const Duration window = ri->suggested_end.Sub(ri->suggested_start);
  // An empty or reversed window leaves nothing to draw from: an ARI failure.
  if (window <= Duration::zero()) {
    return Errorf("renewal info window ends at %v, not after its start %v", ri->suggested_end, ri->suggested_start);
  }
  // Spreads renewals over the window: for one of 48 hours, a draw of 36 hours gives the start plus
  // 36 hours. The end itself is not drawn.
  return ri->suggested_start.Add(Duration(randInt63n(window.count())));
}

// ---- TLS-ALPN-01 challenge certificates ----

std::function<void()> extension::storeACMETLSALPNCert(const std::string& name,
                                                      std::shared_ptr<const tlsconn::KeyPair> cert) {
  {
    WriterLock lk(alpnMu);
    pendingACMETLSALPNCerts[name] = cert;
  }
  // Captures this, so it must be run before the extension is destroyed. If offer A is replaced by
  // B, A's function finds B's pointer and erases nothing.
  return [this, name, cert] {
    WriterLock lk(alpnMu);
    // A later offer under the same name stays.
    auto it = pendingACMETLSALPNCerts.find(name);
    if (it != pendingACMETLSALPNCerts.end() && it->second == cert) pendingACMETLSALPNCerts.erase(it);
  };
}

std::shared_ptr<const tlsconn::KeyPair> extension::getACMETLSALPNCert(const std::string& server_name,
                                                                      const std::vector<std::string>& alpn) {
  // Ordinary handshakes, which don't offer the challenge protocol, get null here and so are not
  // given a challenge certificate.
  if (server_name.empty() || std::find(alpn.begin(), alpn.end(), kALPNProto) == alpn.end()) return nullptr;
  ReaderLock lk(alpnMu);
  auto it = pendingACMETLSALPNCerts.find(server_name);
  return it == pendingACMETLSALPNCerts.end() ? nullptr : it->second;
}

// ---- pending warning ----

std::string extension::joinedPendingCertDomainsLocked() {
  // The caller must hold pendingCertDomainsMu.
  std::string out;
  for (const std::string& d : pendingCertDomains) {  // std::set: byte order
    if (!out.empty()) out += ", ";
    out += d;
  }
  return out;
}

void extension::setCertPending(const health::Tracker& tracker, const std::string& domain, bool pending) {
  // Held through the tracker call, so concurrent changes reach the tracker in the order they were
  // made to the set.
  MutexLock lk(pendingCertDomainsMu);
  if (pending) {
    pendingCertDomains.insert(domain);
  } else {
    pendingCertDomains.erase(domain);
  }
  if (pendingCertDomains.empty()) {
    tracker.SetHealthy(certPendingWarnable());
  } else {
    tracker.SetUnhealthy(certPendingWarnable(), {{"domains", joinedPendingCertDomainsLocked()}});
  }
}

}  // namespace halvern::acme
