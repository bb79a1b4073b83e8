// File: feature/acme/cert_test_util.h
//
// Test support for the certificate getter: a backend whose network map
// lists certificate domains (`FakeCertBackend`) and an authority that signs
// with the test CA of acme_test_util.h (`FakeAuthority`, handing out
// `FakeACME` clients that share its record of what was asked).
#pragma once

#include <openssl/evp.h>

#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "feature/acme/acme_test_util.h"
#include "feature/acme/extension.h"
#include "feature/acme/issuance.h"
#include "feature/acme/store.h"
#include "health/health.h"
#include "qvtime/fake_clock.h"
#include "util/eventbus/eventbus.h"

namespace halvern::acmetest {

// Setters and getters take mu and hand over whole values, so a test can change the map or serve
// config while the code being tested reads them from another thread.
class FakeCertBackend final : public acme::certBackend {
 public:
  // The default start is the real time, because openssl dates leaves by the system clock, and a
  // fake clock set far from it would make fresh leaves look expired or not yet valid.
  explicit FakeCertBackend(std::vector<std::string> cert_domains, Time start = Time::Now())
      : clock(qvtime::FakeClock::New(start)), bus_(eventbus::Bus::New()), tracker(health::NewTracker(bus_)),
        dir(NewTempDir("certbackend")) {
    SetCertDomains(std::move(cert_domains));
  }
  ~FakeCertBackend() override { bus_->Close(); }

  void SetCertDomains(std::vector<std::string> domains, bool wildcard_cap = false) {
    // A new map is built for each call instead of changing the old one, so a reader that still
    // holds the earlier pointer keeps a consistent view. The capability isn't carried over: a
    // later call without wildcard_cap drops it.
    auto nm = std::make_shared<netmap::NetworkMap>();
    nm->DNS.CertDomains = std::move(domains);
    if (wildcard_cap) nm->AllCaps.Add(corvcfg::nodecap::Cap("dns-subdomain-resolve"));
    MutexLock lk(mu);
    nm_ = nm;
  }
  void ClearNetMap() {
    MutexLock lk(mu);
    nm_ = nullptr;
  }
  void SetServeConfig(ipn::ServeConfig sc) {
    MutexLock lk(mu);
    sc_ = ipn::ServeConfigView(std::move(sc));
  }
  // Exposes name:443 through the public ingress.
  void Funnel(const std::string& name) {
    ipn::ServeConfig sc;
    // AllowFunnel is an optional map and must be given a value before it is indexed. For a.example
    // the key is a.example:443.
    sc.AllowFunnel.emplace();
    (*sc.AllowFunnel)[ipn::HostPort(name + ":443")] = true;
    SetServeConfig(std::move(sc));
  }

  std::shared_ptr<const netmap::NetworkMap> NetMapNoPeers() override {
    MutexLock lk(mu);
    return nm_;
  }
  ipn::ServeConfigView ServeConfig() override {
    MutexLock lk(mu);
    return sc_;
  }
  std::shared_ptr<qvtime::Clock> Clock() override { return clock; }
  Error SetDNS(const Context&, const std::string& name, const std::string& value) override {
    MutexLock lk(mu);
    // Recorded before setDNSErr is returned, so a test sees the attempt even when it is made to
    // fail. Entries read name=value.
    setDNS.push_back(name + "=" + value);
    return setDNSErr;
  }
  health::Tracker HealthTracker() override { return tracker; }
  Result<std::shared_ptr<acme::certStore>> CertStore() override {
    // Each call makes a new store object over the directory derived from dir, so what one store
    // wrote is found by the next through the files.
    HV_ASSIGN_OR_RETURN(std::string d, acme::certDir(dir, ""));
    return std::shared_ptr<acme::certStore>(std::make_shared<acme::certFileStore>(d));
  }

  std::shared_ptr<qvtime::FakeClock> clock;
  Mutex mu;
  std::vector<std::string> setDNS HV_GUARDED_BY(mu);
  Error setDNSErr HV_GUARDED_BY(mu);

 private:
  // Must stay declared ahead of tracker: members are initialised in declaration order, and tracker
  // is built from bus_.
  std::shared_ptr<eventbus::Bus> bus_;

 public:
  health::Tracker tracker;
  const std::string dir;

 private:
  std::shared_ptr<const netmap::NetworkMap> nm_ HV_GUARDED_BY(mu);
  ipn::ServeConfigView sc_ HV_GUARDED_BY(mu);
};

// What the fake authority was asked and how it answers.
class FakeAuthority {
 public:
  explicit FakeAuthority(TestCA& ca) : ca_(ca) {}

  struct Record {
    int orders = 0;
    int registrations = 0;
    // orderIDs and replaces grow together with orders: entry 0 of both belongs to order/1.
    std::vector<std::vector<acme::Identifier>> orderIDs;
    std::vector<std::string> replaces;
    std::vector<std::string> accepted;  // challenge types, in order
  };
  Record Seen() {
    MutexLock lk(mu);
    return seen;
  }

  Mutex mu;
  Record seen HV_GUARDED_BY(mu);
  // Set by Register; a test can set it beforehand so that GetReg succeeds at once.
  bool accountExists HV_GUARDED_BY(mu) = false;
  Error orderErr HV_GUARDED_BY(mu);       // AuthorizeOrder fails with it
  bool failTLSALPN HV_GUARDED_BY(mu) = false;  // Accept of tls-alpn-01 fails
  int days HV_GUARDED_BY(mu) = 90;        // lifetime of issued leaves
  bool authzValid HV_GUARDED_BY(mu) = false;  // authorisations already proven
  // Runs (without mu) at the start of each WaitOrder.
  std::function<void(const Context&)> onWait;

  TestCA& ca_;
};

// Keeps orders and account state in the FakeAuthority, so a client made later sees the account an
// earlier one registered.
class FakeACME final : public acme::acmeAPI {
 public:
  FakeACME(FakeAuthority& a, acme::Signer key) : a_(a), key_(std::move(key)) {}

  const std::string& DirectoryURL() const override { return url_; }
  EVP_PKEY* Key() const override { return key_.get(); }
  Result<acme::Account> GetReg(const Context&) override {
    MutexLock lk(a_.mu);
    if (!a_.accountExists) return acme::ErrNoAccount();
    return acme::Account{"acct/1", "valid", {}, ""};
  }
  Result<acme::Account> Register(const Context&, std::vector<std::string>) override {
    MutexLock lk(a_.mu);
    a_.seen.registrations++;
    a_.accountExists = true;
    return acme::Account{"acct/1", "valid", {}, ""};
  }
  Result<acme::Order> AuthorizeOrder(const Context&, const std::vector<acme::Identifier>& ids,
                                     const acme::OrderOptions& opts) override {
    MutexLock lk(a_.mu);
    if (a_.orderErr) return a_.orderErr;
    a_.seen.orders++;
    a_.seen.orderIDs.push_back(ids);
    a_.seen.replaces.push_back(opts.replaces);
    acme::Order o;
    o.uri = "order/" + std::to_string(a_.seen.orders);
    o.status = "pending";
    o.identifiers = ids;
    // The name travels in the URL: a.example becomes authz/a.example, and GetAuthorization cuts
    // the prefix off again, so no table of orders is needed.
    for (const auto& id : ids) o.authz_urls.push_back("authz/" + id.value);
    o.finalize_url = o.uri + "/finalize";
    return o;
  }
  Result<acme::Authorization> GetAuthorization(const Context&, const std::string& url) override {
    acme::Authorization az;
    az.uri = url;
    {
      MutexLock lk(a_.mu);
      az.status = a_.authzValid ? "valid" : "pending";
    }
    az.identifier = acme::DNS(url.substr(std::string("authz/").size()));
    az.challenges = {{"http-01", url + "/h", "tok-h", "pending", ""},
                     {"dns-01", url + "/d", "tok-d", "pending", ""},
                     {"tls-alpn-01", url + "/t", "tok-t", "pending", ""}};
    return az;
  }
  Result<acme::Challenge> Accept(const Context&, const acme::Challenge& c) override {
    MutexLock lk(a_.mu);
    // A refused challenge is left out of accepted, so a test can tell which type went through
    // after the failure.
    if (c.type == "tls-alpn-01" && a_.failTLSALPN) return Error::New("acme: 403 unauthorized: no answer");
    a_.seen.accepted.push_back(c.type);
    acme::Challenge out = c;
    out.status = "processing";
    return out;
  }
  Result<acme::Order> WaitOrder(const Context& ctx, const std::string& url) override {
    // The hook runs before the context check, so one that cancels the context makes this call
    // fail. Holding mu here would deadlock a hook that calls Seen(), which locks it.
    if (a_.onWait) a_.onWait(ctx);
    if (Error err = ctx.Err()) return err;
    acme::Order o;
    o.uri = url;
    o.status = "ready";
    o.finalize_url = url + "/finalize";
    return o;
  }
  Result<std::vector<std::vector<uint8_t>>> CreateOrderCert(const Context&, const std::string&,
                                                            std::span<const uint8_t> csr) override {
    int days;
    {
      MutexLock lk(a_.mu);
      days = a_.days;
    }
    const std::string tag = NewTempDir("csr") + "/leaf";
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before openssl reads it.
    std::ofstream(tag + ".csr", std::ios::binary).write(reinterpret_cast<const char*>(csr.data()),
                                                       static_cast<std::streamsize>(csr.size()));
    std::ofstream(tag + ".ext") << "authorityKeyIdentifier=keyid\n";
    std::string out;
    // Unlike in TestCA::Issue, the names come from the CSR: copyall carries its extensions, the
    // subject alternative names among them, into the leaf, which openssl x509 -req would otherwise
    // drop.
    Error err = nstest::Run({"openssl", "x509", "-req", "-inform", "DER", "-in", tag + ".csr", "-CA", a_.ca_.RootPath(),
                             "-CAkey", a_.ca_.dir + "/root.key", "-CAcreateserial", "-days", std::to_string(days),
                             "-copy_extensions", "copyall", "-extfile", tag + ".ext", "-outform", "DER", "-out",
                             tag + ".der"},
                            &out);
    if (err) return Errorf("signing: %v: %s", err, out);
    const std::string der = StoreTestRead(tag + ".der");
    return std::vector<std::vector<uint8_t>>{std::vector<uint8_t>(der.begin(), der.end())};
  }
  Result<acme::RenewalInfo> GetRenewalInfo(const Context&, std::span<const uint8_t>) override {
    // Makes the extension's renewal check fall back to the leaf's expiry, so the renewal time is
    // predictable instead of drawn at random.
    return Error::New("no renewal info");
  }

 private:
  FakeAuthority& a_;
  acme::Signer key_;
  std::string url_ = acme::kDefaultDirectoryURL();
};

// Points ext at the fake authority and answers TXT lookups from `txt`.
inline void UseFakeAuthority(acme::extension& ext, FakeAuthority& a,
                             std::function<std::vector<std::string>(const std::string&)> txt = nullptr) {
  // Captures a by reference, so the authority must outlive ext and the clients it makes.
  ext.newClient = [&a](acme::Signer key) { return std::unique_ptr<acme::acmeAPI>(new FakeACME(a, std::move(key))); };
  ext.lookupTXT = [txt](const Context&, const std::string& name) -> Result<std::vector<std::string>> {
    if (!txt) return Error::New("no resolver");
    return txt(name);
  };
}

}  // namespace halvern::acmetest
