// File: feature/acme/extension.h
//
// The certificate feature's record per backend (`extension`): its locks, the
// renewal timing, the account key and client, the TLS-ALPN-01 challenge
// certificates being offered, and the tasks it runs. Also the values made
// once per process (counters, the "tls-cert-pending" warnable) and the error
// that carries an authority's rate limit to HTTP callers. The backend
// reaches the record through the slots of ipn/ipnlocal/cert_hooks.h, which
// Init fills (hooks.cc).
//
// Lock order: a domain's issuing lock (lockDomain), then renewMu, then
// accountMu. pendingCertDomainsMu, domainsMu and mu are held briefly and
// alone; the challenge-certificate map has a reader-writer lock of its own.
// Nothing is called out (I/O, logging aside) under mu.
//
// Tasks: runTracked starts a task that gets a context ended by Shutdown;
// background renewals bound themselves further with
// kBackgroundRenewalTimeout. Shutdown cancels the refresh loop and that
// context, then waits for every task; a second Shutdown returns at once.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "base/mutex.h"
#include "base/result.h"
#include "base/time.h"
#include "feature/acme/issuance.h"
#include "feature/acme/store.h"
#include "health/health.h"
#include "ipn/ipnext/ipnext.h"
#include "ipn/ipnlocal/cert_hooks.h"
#include "net/acme/acme.h"
#include "qvweb/qvweb.h"
#include "runtime/context.h"
#include "runtime/task.h"
#include "types/logger/logger.h"
#include "util/clientmetric/clientmetric.h"

namespace halvern::acme {

// The most a background renewal may take.
inline constexpr Duration kBackgroundRenewalTimeout = 10 * kMinute;
// The most the TXT lookup before publishing a DNS-01 record may take.
inline constexpr Duration kTXTLookupTimeout = 500 * kMillisecond;
// The most one refresh request may take.
inline constexpr Duration kRefreshRequestTimeout = 120 * kSecond;
// How often the refresh loop runs.
inline constexpr Duration kRefreshInterval = kHour;
// The most a renewal-information request may take.
inline constexpr Duration kARITimeout = 5 * kSecond;

// "acme extension not registered on this LocalBackend"
const Error& errNoExt();

// An authority's rate limit: HTTP 429 with "Retry-After" in whole seconds
// (fraction dropped) when retryAfter is positive.
class certRateLimitedError final : public ErrorImpl, public qvweb::HTTPStatuser {
 public:
  certRateLimitedError(Duration retry_after, Error underlying)
      : retryAfter(retry_after), underlying(std::move(underlying)) {}
  std::string Message() const override { return underlying.Message(); }
  std::vector<Error> Unwrap() const override { return {underlying}; }
  qvweb::HTTPError HTTPStatus() const override;

  Duration retryAfter;
  Error underlying;
};

// err itself unless its chain holds an authority's answer whose problem type
// ends in ":ratelimited" (any case): then a certRateLimitedError with the
// answer's Retry-After (seconds or a date, from now; 0 when absent).
Error rateLimitedFrom(const Error& err, Time now);

// The six counters, made once per process.
struct acmeCounters {
  clientmetric::Metric* dns01Start;
  clientmetric::Metric* dns01Success;
  clientmetric::Metric* dns01Failure;
  clientmetric::Metric* tlsALPN01Start;
  clientmetric::Metric* tlsALPN01Success;
  clientmetric::Metric* tlsALPN01Failure;
};
const acmeCounters& counters();
// "tls-cert-pending", registered once per process.
const health::Warnable* certPendingWarnable();

// The ACME directory: QV_DEBUG_ACME_DIRECTORY_URL, else the build setting.
std::string acmeDirectoryURL();

// Registers the feature "acme", its backend extension and the backend's
// certificate slots; once per process, at start. Nothing when the feature
// is disabled (QV_DISABLE_FEATURE).
void Init();

class extension final : public ipnext::Extension {
 public:
  // backend_logf is the backend's own log function; `logf` prefixes it.
  explicit extension(logger::Logf backend_logf);
  ~extension() override;
  extension(const extension&) = delete;
  extension& operator=(const extension&) = delete;

  static constexpr std::string_view kName = "acme";
  std::string Name() const override { return std::string(kName); }
  Error Init(ipnext::Host& host) override;
  Error Shutdown() override HV_EXCLUDES(mu);

  // ---- reached through the backend's slots (issue.cc, refresh.cc, status.cc)
  // A pair for domain valid at least min_validity (0: any valid pair),
  // from the store or issued now; a due renewal without min_validity runs
  // in the background and the cached pair is returned at once.
  Result<TLSCertKeyPair> getCertPEMWithValidity(const Context& ctx, std::shared_ptr<certBackend> b,
                                                const std::string& domain, Duration min_validity)
      HV_EXCLUDES(mu);
  // Starts or stops the refresh loop; called under the backend's mutex, so
  // it takes only mu and never calls back into the backend.
  void updateCertRefreshLoop(std::shared_ptr<certBackend> b, ipn::State state, const ipn::ServeConfigView& sc)
      HV_EXCLUDES(mu);
  void handleC2NTLSCertStatus(certBackend& b, httpapi::ResponseWriter& w, const httpapi::Request& r);

  // The issuing path, under the domain's issuing lock.
  Result<TLSCertKeyPair> getCertPEM(const Context& ctx, certBackend& b, certStore& cs, const logger::Logf& logf,
                                    const debugPrinter& dbg, Duration min_validity, const std::string& domain,
                                    Time now);
  Result<Account> ensureAccount(const Context& ctx, acmeAPI& client, const logger::Logf& logf,
                                const debugPrinter& dbg) HV_EXCLUDES(accountMu);
  Result<TLSCertKeyPair> issueACMECert(const Context& ctx, certBackend& b, acmeAPI& client, certStore& cs,
                                       const logger::Logf& logf, const debugPrinter& dbg, const std::string& domain,
                                       const OrderOptions& opts, std::string_view challenge_type);
  Error fulfillACMEDNS01Challenge(const Context& ctx, certBackend& b, acmeAPI& client, const Authorization& az,
                                  const logger::Logf& logf, const debugPrinter& dbg);
  void certRefreshLoop(const Context& ctx, std::shared_ptr<certBackend> b);
  void refreshApplicableCerts(const Context& ctx, const std::shared_ptr<certBackend>& b);

  // Runs f as a task counted by wg; its context ends at Shutdown.
  void runTracked(std::function<void(const Context&)> f);
  // The domain's issuing mutex, made on first use and kept.
  std::shared_ptr<Mutex> lockDomain(const std::string& domain) HV_EXCLUDES(domainsMu);

  // ---- account key and client (under accountMu) ----
  Result<Signer> acmeKey(certStore& cs) HV_EXCLUDES(accountMu);
  Result<std::unique_ptr<acmeAPI>> acmeClient(certStore& cs) HV_EXCLUDES(accountMu);

  // ---- renewal timing ----
  // Whether the cached pair is due: by min_validity alone when positive,
  // else by the remembered time, made by ARI or (failing that) by expiry.
  Result<bool> shouldStartDomainRenewal(certStore& cs, const std::string& domain, Time now,
                                        const TLSCertKeyPair& pair, Duration min_validity) HV_EXCLUDES(renewMu);
  void domainRenewed(const std::string& domain) HV_EXCLUDES(renewMu);
  bool beginAsyncRenewal(const std::string& domain) HV_EXCLUDES(renewMu);
  void endAsyncRenewal(const std::string& domain) HV_EXCLUDES(renewMu);
  static Result<Time> domainRenewalTimeByExpiry(const TLSCertKeyPair& pair);
  Result<Time> domainRenewalTimeByARI(certStore& cs, const TLSCertKeyPair& pair);

  // ---- TLS-ALPN-01 challenge certificates ----
  // Offers cert under name; the returned action withdraws it again.
  std::function<void()> storeACMETLSALPNCert(const std::string& name,
                                             std::shared_ptr<const tlsconn::KeyPair> cert) HV_EXCLUDES(alpnMu);
  // The certificate for a hello naming server_name and offering
  // "acme-tls/1"; none otherwise.
  std::shared_ptr<const tlsconn::KeyPair> getACMETLSALPNCert(const std::string& server_name,
                                                             const std::vector<std::string>& alpn) HV_EXCLUDES(alpnMu);

  // ---- pending warning ----
  // Adds or removes domain; raises or clears the warning on tracker.
  void setCertPending(const health::Tracker& tracker, const std::string& domain, bool pending)
      HV_EXCLUDES(pendingCertDomainsMu);
  std::string joinedPendingCertDomainsLocked() HV_REQUIRES(pendingCertDomainsMu);

  // Draws from [0, n) for the ARI window; the process-wide source unless a
  // test replaces it before use.
  std::function<int64_t(int64_t n)> randInt63n;
  // Builds the client for an account key; the real client unless a test
  // replaces it before use.
  std::function<std::unique_ptr<acmeAPI>(Signer key)> newClient;
  // The TXT lookup before publishing a record; the system's unless a test
  // replaces it before use.
  txtResolver lookupTXT;

  const logger::Logf backendLogf;
  const logger::Logf logf;  // "acme: "

  Mutex domainsMu;
  std::map<std::string, std::shared_ptr<Mutex>> domainLocks HV_GUARDED_BY(domainsMu);

  Mutex accountMu;

  Mutex renewMu HV_ACQUIRED_BEFORE(accountMu);
  std::map<std::string, Time> renewCertAt HV_GUARDED_BY(renewMu);
  std::set<std::string> renewingCertDomains HV_GUARDED_BY(renewMu);

  RWMutex alpnMu;
  std::map<std::string, std::shared_ptr<const tlsconn::KeyPair>> pendingACMETLSALPNCerts HV_GUARDED_BY(alpnMu);

  Mutex pendingCertDomainsMu;
  std::set<std::string> pendingCertDomains HV_GUARDED_BY(pendingCertDomainsMu);

  Mutex mu;
  ipnlocal::CertGetter getCertForTest HV_GUARDED_BY(mu);
  CancelFunc certRefreshCancel HV_GUARDED_BY(mu);

 private:
  Context shutdownCtx_;
  CancelFunc shutdownCancel_;
  // Declared last: joins the tasks before the fields they use go away.
  TaskGroup wg;
};

// The extension for one backend, as the extension host makes it.
Result<std::shared_ptr<ipnext::Extension>> newExtension(logger::Logf logf, ipnext::SafeBackend& sb);

}  // namespace halvern::acme
