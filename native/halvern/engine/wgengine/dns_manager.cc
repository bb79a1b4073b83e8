/*
 * Translates a DNS configuration into the OS configurator's form and passes it on, with one mutex
 * serialising Set and Down.
 */
#include "wgengine/dns_manager.h"

#include <mutex>

#include "base/mutex.h"

namespace halvern::wgengine {
namespace {

dns::OSConfig ToOSConfig(const dns::Config& cfg) {
  dns::OSConfig os;
  if (cfg.DefaultResolvers) {
    for (const auto& r : *cfg.DefaultResolvers) {
      if (!r) continue;
      auto ip = netip::ParseAddr(r->Addr);
      // A resolver whose address does not parse is dropped without an error, so the nameserver
      // list can end up shorter or empty.
      if (ip.ok()) os.Nameservers.push_back(*ip);
    }
  }
  if (cfg.SearchDomains) os.SearchDomains = *cfg.SearchDomains;
  os.MatchDomains = cfg.matchDomains();
  return os;
}

class OSDNSManager final : public DNSManager {
 public:
  OSDNSManager(logger::Logf logf, std::shared_ptr<dns::OSConfigurator> os)
      : logf_(std::move(logf)), os_(std::move(os)) {}

  Error Set(const dns::Config& cfg) override {
    MutexLock l(mu_);
    return os_->SetDNS(ToOSConfig(cfg));
  }

  void Down() override {
    MutexLock l(mu_);
    // Clears while the configurator is still open. A failure is only logged, as Down returns
    // nothing, and Close still runs.
    if (Error err = os_->SetDNS(dns::OSConfig{})) logf_("dns: clearing OS config: %v", err);
    os_->Close();
  }

 private:
  const logger::Logf logf_;
  Mutex mu_;
  const std::shared_ptr<dns::OSConfigurator> os_;
};

}  // namespace

std::shared_ptr<DNSManager> NewDNSManager(logger::Logf logf, std::shared_ptr<dns::OSConfigurator> os) {
  return std::make_shared<OSDNSManager>(std::move(logf), std::move(os));
}

}  // namespace halvern::wgengine
