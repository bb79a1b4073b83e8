// Getting a certificate: the cached pair, a renewal in the background or
// now, and issuance through DNS-01 or TLS-ALPN-01.
#include <openssl/evp.h>

#include <algorithm>
#include <utility>

#include "base/sprintf.h"
#include "envknob/envknob.h"
#include "feature/acme/extension.h"

namespace halvern::acme {
namespace {

// Runs f when the scope ends, whichever way.
class acmeScopeExit {
 public:
  explicit acmeScopeExit(std::function<void()> f) : f_(std::move(f)) {}
  // An empty f is skipped because calling an empty std::function throws. A destructor is noexcept
  // by default, so an f that throws would end the process.
  ~acmeScopeExit() {
    if (f_) f_();
  }
  // A copy would run f a second time, for example ending one renewal twice. Deleting these also
  // leaves the class without a move, so a guard that starts late is built in place, as
  // `unpend.emplace` does.
  acmeScopeExit(const acmeScopeExit&) = delete;
  acmeScopeExit& operator=(const acmeScopeExit&) = delete;

 private:
  std::function<void()> f_;
};

// Exactly "ro" turns this on. getCertPEMWithValidity then hands out the stored pair even when it
// is due for renewal, and fails instead of ordering when the store gives none.
bool certShareReadOnly() { return envknob::String("QV_CERT_SHARE_MODE") == "ro"; }

std::string pemEncode(std::string_view type, std::span<const uint8_t> der) {
  // Base64 makes 4 characters from each started group of 3 bytes, and EVP_EncodeBlock writes a
  // closing NUL that its result does not count. For 100 bytes the buffer is 4 * 34 + 1 = 137, n is
  // 136, and the body becomes lines of 64, 64 and 8 characters.
  std::string b64(4 * ((der.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), der.data(), static_cast<int>(der.size()));
  b64.resize(static_cast<size_t>(n));
  std::string out = "-----BEGIN " + std::string(type) + "-----\n";
  for (size_t i = 0; i < b64.size(); i += 64) out += b64.substr(i, 64) + "\n";
  out += "-----END " + std::string(type) + "-----\n";
  return out;
}

// The result points into az.challenges, so it holds only while az lives and is not changed. It is
// null when the authority did not offer the type, which both callers turn into an error.
const Challenge* firstChallenge(const Authorization& az, std::string_view type) {
  for (const Challenge& c : az.challenges) {
    if (c.type == type) return &c;
  }
  return nullptr;
}

// Compares whole names byte for byte: an entry "x.com" matches neither "a.x.com" nor "*.x.com". A
// caller with a wildcard strips the "*." itself first.
bool certDomainsHas(const netmap::NetworkMap& nm, const std::string& name) {
  if (!nm.DNS.CertDomains) return false;
  for (const std::string& d : *nm.DNS.CertDomains) {
    if (d == name) return true;
  }
  return false;
}

}  // namespace

// ---- domain rules ----

bool hasFunnelForHostPort(certBackend& b, const std::string& host, uint16_t port) {
  const ipn::ServeConfigView sc = b.ServeConfig();
  if (!sc.Valid()) return false;
  // A colon marks an IPv6 literal, which needs brackets to keep its own colons apart from the
  // port: "::1" becomes "[::1]:443", while "a.x.com" becomes "a.x.com:443".
  const std::string h = host.find(':') == std::string::npos ? host : "[" + host + "]";
  return sc.HasFunnelForTarget(ipn::HostPort(h + ":" + std::to_string(port)));
}

bool isBYOFunnelDomain(certBackend& b, const std::string& domain) {
  if (domain.empty() || domain.rfind("*.", 0) == 0) return false;
  // A listed certificate domain is not a bring-your-own name, even when it is exposed on 443.
  // Without a network map nothing can be listed, so the serve config alone decides.
  if (auto nm = b.NetMapNoPeers(); nm && certDomainsHas(*nm, domain)) return false;
  return hasFunnelForHostPort(b, domain, 443);
}

Result<std::string> resolveCertDomain(certBackend& b, const std::string& domain) {
  if (domain.empty()) return Error::New("missing domain name");
  const auto nm = b.NetMapNoPeers();
  if (!nm) return Error::New("no netmap available");
  std::vector<std::string> certDomains;
  if (nm->DNS.CertDomains) certDomains.assign(nm->DNS.CertDomains->begin(), nm->DNS.CertDomains->end());
  // Worked out before the empty-list check, because a bring-your-own name is accepted even when
  // the network map lists no certificate domains. It is false for every wildcard, so those still
  // need a list.
  const bool byo = isBYOFunnelDomain(b, domain);
  if (certDomains.empty() && !byo) return Error::New("your Corvane account does not support getting TLS certs");
  if (domain.rfind("*.", 0) != 0) {
    if (certDomainsHas(*nm, domain) || byo) return domain;
    return Errorf("invalid domain %q; must be one of %q", domain, certDomains);
  }
  // A wildcard needs both the node capability and its parent in the list: "*.x.com" passes when
  // "x.com" is listed, since substr(2) drops the "*.".
  if (!netmap::HasCap(nm.get(), corvcfg::nodecap::Cap("dns-subdomain-resolve"))) {
    return Error::New("wildcard certificates are not enabled for this node");
  }
  if (certDomainsHas(*nm, domain.substr(2))) return domain;
  return Errorf("invalid domain %q; wildcard certificates are not enabled for this domain", domain);
}

bool shouldUseACMETLSALPN01(certBackend& b, const std::string& domain, bool have_cached, const logger::Logf& logf) {
  if (domain.rfind("*.", 0) == 0) {
    logf("acme: using dns-01: tls-alpn-01 does not support wildcard certificates");
    return false;
  }
  if (!hasFunnelForHostPort(b, domain, 443)) {
    logf("acme: using dns-01: Revira is not enabled for %s:443", domain);
    return false;
  }
  // Tested before have_cached, so a bring-your-own name gets TLS-ALPN-01 for its first certificate
  // too. A listed name gets it only when a pair is already cached, and otherwise goes through
  // DNS-01.
  if (isBYOFunnelDomain(b, domain)) {
    logf("acme: using tls-alpn-01 (BYO Revira domain)");
    return true;
  }
  if (have_cached) {
    logf("acme: using tls-alpn-01");
    return true;
  }
  logf("acme: using dns-01: no cached certificate for Revira renewal");
  return false;
}

// ---- the getter ----

Result<TLSCertKeyPair> extension::getCertPEMWithValidity(const Context& ctx, std::shared_ptr<certBackend> b,
                                                         const std::string& requested, Duration min_validity) {
  ipnlocal::CertGetter override_getter;
  {
    MutexLock lk(mu);
    // Copied under mu and called after the lock is released, so the override may take mu itself.
    // It gets the name as requested, before the dot is cut and the checks below run.
    override_getter = getCertForTest;
  }
  if (override_getter) return override_getter(requested);

  std::string domain = requested;
  // Cuts one dot only: "a.x.com." becomes "a.x.com", while "a.x.com.." stays "a.x.com." and is
  // then matched against the certificate domains in that form.
  if (!domain.empty() && domain.back() == '.') domain.pop_back();
  if (!validLookingCertDomain(domain)) return Error::New("invalid domain");
  HV_RETURN_IF_ERROR(resolveCertDomain(*b, domain).error());

  const logger::Logf clogf = logger::WithPrefix(backendLogf, Sprintf("cert(%q): ", domain));
  const Time now = b->Clock()->Now();
  HV_ASSIGN_OR_RETURN(std::shared_ptr<certStore> cs, b->CertStore());
  const debugPrinter dbg = debugPrinterFromEnv();

  Result<TLSCertKeyPair> cached = getCertPEMCached(*cs, domain, now);
  if (cached.ok()) {
    if (certShareReadOnly()) return cached;
    // If this check fails, the caller still gets the cached pair, which was just read as usable at
    // `now`; the failure is only logged.
    Result<bool> due = shouldStartDomainRenewal(*cs, domain, now, *cached, min_validity);
    if (!due.ok()) {
      clogf("error checking for certificate renewal: %v", due.error());
      return cached;
    }
    if (!*due) return cached;
    // Zero or less means the caller takes whatever is valid now, so a due renewal runs behind its
    // back. A positive minimum that is not met has to be waited for and falls through to the
    // synchronous path.
    if (min_validity <= Duration::zero()) {
      if (beginAsyncRenewal(domain)) {
        clogf("starting async renewal");
        // The task can outlive this call, so it holds b and cs by shared pointer and the rest by
        // value. It runs under task_ctx, not ctx, so the end of the caller's request does not end
        // the renewal.
        runTracked([this, b, cs, clogf, dbg, domain, now](const Context& task_ctx) {
          // Clears the mark set by beginAsyncRenewal on every way out of the task. If it stayed
          // set, the domain would get no further background renewal.
          acmeScopeExit end([&] { endAsyncRenewal(domain); });
          auto [rctx, cancel] = WithTimeout(task_ctx, kBackgroundRenewalTimeout);
          Result<TLSCertKeyPair> r = getCertPEM(rctx, *b, *cs, clogf, dbg, Duration::zero(), domain, now);
          cancel();
          if (!r.ok()) clogf("async renewal failed: getCertPem: %v", r.error());
        });
      }
      return cached;
    }
    clogf("starting sync renewal");
  }
  if (certShareReadOnly()) {
    return Errorf(
        "retrieving cached TLS certificate failed and cert store is configured in read-only mode, not attempting to "
        "issue a new certificate: %w",
        cached.error());
  }
  Result<TLSCertKeyPair> pair = getCertPEM(ctx, *b, *cs, clogf, dbg, min_validity, domain, now);
  if (!pair.ok()) clogf("getCertPEM: %v", pair.error());
  return pair;
}

Result<TLSCertKeyPair> extension::getCertPEM(const Context& ctx, certBackend& b, certStore& cs,
                                             const logger::Logf& logf, const debugPrinter& dbg, Duration min_validity,
                                             const std::string& domain, Time now) {
  // Serialises issuance per domain, while other domains go on in parallel. `issuing` is declared
  // before the lock, so the mutex is unlocked before this reference to it is dropped.
  std::shared_ptr<Mutex> issuing = lockDomain(domain);
  MutexLock lk(*issuing);

  // Another caller may have stored a new pair while this one waited; read
  // it at the time now, as it may have become valid only after `now`.
  if (const Time t = b.Clock()->Now(); t.After(now)) now = t;
  Result<TLSCertKeyPair> cached = getCertPEMCached(cs, domain, now);
  // Only an absent or an expired pair leads to an order. Any other store error is returned before
  // the authority is contacted.
  if (!cached.ok() && !Is(cached.error(), ipn::ErrStateNotExist()) && !Is(cached.error(), errCertExpired())) {
    return cached.error();
  }
  if (cached.ok()) {
    // Repeats the caller's check under the lock, so one that waited returns the pair its
    // predecessor stored and places no second order. A failed check goes on to issue here, whereas
    // getCertPEMWithValidity falls back on the cached pair.
    Result<bool> due = shouldStartDomainRenewal(cs, domain, now, *cached, min_validity);
    if (!due.ok()) {
      logf("error checking for certificate renewal: %v", due.error());
    } else if (!*due) {
      return cached;
    }
  }

  // The pending warning is raised only when there is no usable pair to serve; a renewal does not
  // raise it. The guard lowers it on each return below, errors included, and sits in an optional
  // because it is needed in one case only.
  std::optional<acmeScopeExit> unpend;
  if (!cached.ok()) {
    const health::Tracker tracker = b.HealthTracker();
    setCertPending(tracker, domain, true);
    unpend.emplace([this, tracker, domain] { setCertPending(tracker, domain, false); });
  }

  HV_ASSIGN_OR_RETURN(std::unique_ptr<acmeAPI> client, acmeClient(cs));
  if (!client->DirectoryURL().empty() && client->DirectoryURL() != kDefaultDirectoryURL()) {
    logf("acme: using Directory URL %q", client->DirectoryURL());
  }
  HV_ASSIGN_OR_RETURN(Account account, ensureAccount(ctx, *client, logf, dbg));
  if (account.status != kStatusValid) return Errorf("unexpected ACME account status %q", account.status);

  OrderOptions opts;
  // `replaces` ties the order to the certificate it renews, so a first issuance or an expired pair
  // sends none. The first PEM block is taken as the leaf, and it must parse as a certificate.
  if (cached.ok() && !envknob::boolOr("QV_DEBUG_ACME_FORCE_RENEWAL", false)) {
    std::string_view rest = cached->CertPEM;
    std::optional<PEMBlock> leaf = decodePEMBlock(&rest);
    if (leaf && leaf->type == "CERTIFICATE" && tlsconn::Certificate::ParseDER(leaf->bytes).ok()) {
      bool use = true;
      // Only this kind of store can tell whether the hint fits; with another store, or when the
      // check fails, `use` stays true. If no ARI identifier can be made, the order simply goes out
      // without the hint.
      if (auto* allower = dynamic_cast<certStateStore*>(&cs)) {
        Result<bool> r = allower->ShouldUseARIReplacesForRenewal(domain);
        if (!r.ok()) {
          logf("acme: failed to check ARI 'replaces' eligibility for %q, defaulting to use it: %v", domain, r.error());
        } else {
          use = *r;
        }
      }
      if (use) {
        if (Result<std::string> id = ARICertID(leaf->bytes); id.ok()) opts.replaces = *id;
      } else {
        logf("account key mismatch for previous cert; skipping ARI 'replaces' hint");
      }
    }
  }

  if (shouldUseACMETLSALPN01(b, domain, cached.ok(), logf)) {
    Result<TLSCertKeyPair> r = issueACMECert(ctx, b, *client, cs, logf, dbg, domain, opts, "tls-alpn-01");
    if (r.ok()) return r;
    // An ended request returns its own error here and does not start a second order that could not
    // finish.
    if (Error cerr = ctx.Err()) return cerr;
    // A bring-your-own name is not one of the network map's certificate domains, so the
    // TLS-ALPN-01 error is final. Other names go on to issueACMECert below, which places a fresh
    // order with the same options.
    if (isBYOFunnelDomain(b, domain)) return r.error();
    logf("acme: tls-alpn-01 failed; falling back to dns-01: %v", r.error());
  }
  return issueACMECert(ctx, b, *client, cs, logf, dbg, domain, opts, "dns-01");
}

Result<Account> extension::ensureAccount(const Context& ctx, acmeAPI& client, const logger::Logf& logf,
                                         const debugPrinter& dbg) {
  // Held across lookup and registration, so two domains issued at once cannot both find no account
  // and both register one.
  MutexLock lk(accountMu);
  Result<Account> a = client.GetReg(ctx);
  if (a.ok()) {
    logf("already had ACME account.");
    return a;
  }
  // Registration follows only when the authority says there is no account; a network error, for
  // instance, is passed on.
  if (!Is(a.error(), ErrNoAccount())) return Errorf("acme.GetReg: %w", a.error());
  a = client.Register(ctx, {});
  // The account may have come into being since GetReg, in which case it is read again and used.
  if (!a.ok() && Is(a.error(), ErrAccountAlreadyExists())) a = client.GetReg(ctx);
  if (!a.ok()) return Errorf("acme.Register: %w", a.error());
  logf("registered ACME account.");
  dbg(*a);
  return a;
}

Result<TLSCertKeyPair> extension::issueACMECert(const Context& ctx, certBackend& b, acmeAPI& client, certStore& cs,
                                                const logger::Logf& logf, const debugPrinter& dbg,
                                                const std::string& domain, const OrderOptions& opts,
                                                std::string_view challenge_type) {
  const acmeCounters& c = counters();
  clientmetric::Metric *success = nullptr, *failure = nullptr;
  if (challenge_type == "dns-01") {
    c.dns01Start->Add(1);
    success = c.dns01Success;
    failure = c.dns01Failure;
  } else if (challenge_type == "tls-alpn-01") {
    c.tlsALPN01Start->Add(1);
    success = c.tlsALPN01Success;
    failure = c.tlsALPN01Failure;
  } else {
    // Returned before any counter moves, so the start, success and failure counts cover known
    // challenge types only.
    return Errorf("unknown ACME challenge type %q", challenge_type);
  }
  // Challenge certificates stay offered until this call returns.
  std::vector<std::function<void()>> withdraw;
  // Declared after `withdraw`, and so destroyed before it: the callbacks run while the vector
  // still exists. It covers failures halfway through the authorisations as well.
  acmeScopeExit withdrawAll([&] {
    for (auto& f : withdraw) f();
  });

  // A lambda, so that all its early returns arrive at one place below, where exactly one of
  // success or failure is counted.
  auto run = [&]() -> Result<TLSCertKeyPair> {
    std::vector<Identifier> ids{DNS(domain)};
    // A wildcard does not cover its parent name, so "*.x.com" is ordered together with "x.com".
    // The authority may then ask for an authorisation for each.
    if (domain.rfind("*.", 0) == 0) ids.push_back(DNS(domain.substr(2)));
    HV_ASSIGN_OR_RETURN(Order order, client.AuthorizeOrder(ctx, ids, opts));
    dbg(order);

    for (const std::string& url : order.authz_urls) {
      HV_ASSIGN_OR_RETURN(Authorization az, client.GetAuthorization(ctx, url));
      dbg(az);
      // An authorisation the authority still holds as proven (an earlier
      // order's) has no challenge left to answer; answering it again is
      // refused.
      if (az.status == kStatusValid) continue;
      if (challenge_type == "dns-01") {
        HV_RETURN_IF_ERROR(fulfillACMEDNS01Challenge(ctx, b, client, az, logf, dbg));
        continue;
      }
      const Challenge* chal = firstChallenge(az, "tls-alpn-01");
      if (!chal) return Error::New("tls-alpn-01 challenge not offered");
      Result<ChallengeCert> cc = TLSALPN01ChallengeCert(client.Key(), chal->token, az.identifier.value);
      if (!cc.ok()) return Errorf("TLSALPN01ChallengeCert: %w", cc.error());
      Result<tlsconn::KeyPair> kp = tlsconn::KeyPair::FromPEM(cc->cert_pem, cc->key_pem);
      // Wipes the PEM copy of the challenge key before the parse result is looked at, so the
      // failure path clears it too.
      OPENSSL_cleanse(cc->key_pem.data(), cc->key_pem.size());
      if (!kp.ok()) return Errorf("TLSALPN01ChallengeCert: %w", kp.error());
      // Must come before Accept: once the challenge is accepted, the authority may connect at any
      // moment and expects this certificate in the handshake.
      withdraw.push_back(
          storeACMETLSALPNCert(az.identifier.value, std::make_shared<const tlsconn::KeyPair>(std::move(*kp))));
      Result<Challenge> answered = client.Accept(ctx, *chal);
      if (!answered.ok()) return Errorf("Accept: %v", answered.error());
      dbg(*answered);
    }

    Result<Order> ready = client.WaitOrder(ctx, order.uri);
    if (!ready.ok()) {
      // Checked first, so a cancelled or timed-out request is reported as such and not as a failed
      // order.
      if (Error cerr = ctx.Err()) return cerr;
      if (const OrderError* oe = As<OrderError>(ready.error())) {
        logf("acme: order %s failed with status %q", oe->uri, oe->status);
      } else {
        logf("acme: waiting for order failed: %v", ready.error());
      }
      return ready.error();
    }
    dbg(*ready);

    // Each issuance gets a new key, made only once the order is ready, so a failed order leaves
    // none behind.
    HV_ASSIGN_OR_RETURN(Signer certKey, generateECDSAKey());
    HV_ASSIGN_OR_RETURN(std::string keyPEM, encodeECDSAKey(certKey.get()));
    TLSCertKeyPair pair("", std::move(keyPEM), false);
    HV_ASSIGN_OR_RETURN(std::vector<uint8_t> csr, certRequest(certKey.get(), domain));
    logf("requesting cert...");
    dbg(std::span<const uint8_t>(csr));
    Result<std::vector<std::vector<uint8_t>>> chain = client.CreateOrderCert(ctx, ready->finalize_url, csr);
    if (!chain.ok()) return Errorf("CreateOrder: %v", chain.error());
    logf("got cert");
    // Keeps the order in which the authority sent the chain; getCertPEM later reads the first
    // block as the leaf.
    for (const std::vector<uint8_t>& der : *chain) pair.CertPEM += pemEncode("CERTIFICATE", der);
    // The pair must reach the store before it is returned. If writing fails, the whole call fails,
    // and domainRenewed is not called.
    HV_RETURN_IF_ERROR(cs.WriteTLSCertAndKey(domain, pair.CertPEM, pair.KeyPEM));
    domainRenewed(domain);
    return pair;
  };
  Result<TLSCertKeyPair> r = run();
  (r.ok() ? success : failure)->Add(1);
  return r;
}

Error extension::fulfillACMEDNS01Challenge(const Context& ctx, certBackend& b, acmeAPI& client,
                                           const Authorization& az, const logger::Logf& logf,
                                           const debugPrinter& dbg) {
  const Challenge* chal = firstChallenge(az, "dns-01");
  if (!chal) return Error::New("dns-01 challenge not offered");
  HV_ASSIGN_OR_RETURN(std::string value, DNS01ChallengeRecord(client.Key(), chal->token));
  std::string_view id = az.identifier.value;
  // The record goes under the parent name: "*.x.com" and "x.com" both use "_acme-challenge.x.com".
  if (id.rfind("*.", 0) == 0) id.remove_prefix(2);
  const std::string name = "_acme-challenge." + std::string(id);

  bool exists = false;
  {
    // A timeout of its own keeps a slow name server from using up the time left in ctx for
    // publishing and accepting.
    auto [lctx, cancel] = WithTimeout(ctx, kTXTLookupTimeout);
    Result<std::vector<std::string>> recs = lookupTXT(lctx, name);
    cancel();
    // Only a record with exactly this value counts, whatever others the name has. A failed lookup
    // counts as not found, which leads to SetDNS and not to an error.
    exists = recs.ok() && std::find(recs->begin(), recs->end(), value) != recs->end();
  }
  if (exists) {
    logf("TXT record already existed for %s", name);
  } else {
    logf("starting SetDNS call for %s...", name);
    if (Error err = b.SetDNS(ctx, name, value)) return Errorf("SetDNS %q => %q: %w", name, value, err);
    logf("did SetDNS for %s", name);
  }
  // Comes after the record is in place, since accepting tells the authority that it may look.
  Result<Challenge> answered = client.Accept(ctx, *chal);
  if (!answered.ok()) return Errorf("Accept: %v", answered.error());
  dbg(*answered);
  return Error();
}

}  // namespace halvern::acme
