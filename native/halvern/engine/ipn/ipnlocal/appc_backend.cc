// Making this node an app connector: the connector follows the prefs and
// the stored-routes knob, gets the domains and routes of the node's
// capability, and its route events become advertised routes.
#include <algorithm>

#include "control/controlknobs/controlknobs.h"
#include "ipn/ipnlocal/appc_glue.h"
#include "ipn/ipnlocal/dns_config.h"
#include "ipn/ipnlocal/local_backend.h"
#include "qvd/system.h"

namespace halvern::ipnlocal {

namespace {

// A system without control knobs counts as having the knob off.
bool appcStoreRoutesKnob(qvd::System* sys) {
  const auto& knobs = sys->ControlKnobs();
  return knobs && knobs->AppCStoreRoutes.load();
}

}  // namespace

void LocalBackend::subscribeAppConnector() {
  // The handlers hold only a weak pointer, so the subscriptions don't keep the backend alive, and
  // an event that arrives after it is gone is dropped.
  const auto w = weak_from_this();
  eventbus::SubscribeFunc<appctype::RouteUpdate>(eventClient_, [w](const appctype::RouteUpdate& ru) {
    if (auto b = w.lock()) b->onAppConnectorRouteUpdate(ru);
  });
  eventbus::SubscribeFunc<appctype::RouteInfo>(eventClient_, [w](const appctype::RouteInfo& ri) {
    if (auto b = w.lock()) b->onAppConnectorStoreRoutes(ri);
  });
}

void LocalBackend::reconfigAppConnectorLocked(const corvcfg::NodeView& self, const ipn::PrefsView& prefs) {
  // The destructor runs on every return below, so the host information tells whether a connector
  // is held at the end of the call, early returns included. The thread analysis is off because it
  // can't see that the enclosing method's lock still covers the destructor.
  struct hostinfoFlag {
    LocalBackend& b;
    ~hostinfoFlag() HV_NO_THREAD_SAFETY_ANALYSIS {
      if (b.hostinfo_) b.hostinfo_->AppConnector.Set(b.appc_.Current() != nullptr);
    }
  } flag{*this};

  if (!prefs.Valid() || !prefs->AppConnector.Advertise) {
    appc_.Close();
    return;
  }

  const bool storeRoutes = appcStoreRoutesKnob(sys_);
  // A connector made with the same setting is kept, along with what it has learned; only a missing
  // one or a changed knob leads to a new one.
  if (appc_.NeedsNew(storeRoutes)) {
    std::optional<appctype::RouteInfo> ri;
    if (auto r = readRouteInfoLocked(); r.ok()) {
      // A missing record is normal for a profile that stored nothing. Other read errors are
      // logged, and the connector then starts without stored routes.
      ri = std::move(*r);
    } else if (!Is(r.error(), ipn::ErrStateNotExist())) {
      logf_("Unsuccessful Read RouteInfo: %v", r.error());
    }
    appc_.Replace(appcConnectorConfig{
        .logf = logf_,
        .bus = sys_->Bus.Get(),
        .routeInfo = std::move(ri),
        .hasStoredRoutes = storeRoutes,
        .clock = clock_});
  }
  const std::shared_ptr<appcConnector> ac = appc_.Current();
  // Replace leaves no connector when there is no factory. Without a valid self node the connector
  // keeps its earlier configuration.
  if (!ac || !self.Valid()) return;

  // Stays empty when the node lacks the capability, and the update at the end then clears the
  // connector's domains and routes. A value that doesn't decode returns before that update, so the
  // previous configuration stays.
  std::vector<appctype::AppConnectorAttr> attrs;
  if (self->CapMap) {
    if (auto it = self->CapMap->find(appConnectorsCap()); it != self->CapMap->end() && it->second) {
      auto decoded = decodeAppConnectorAttrs(*it->second);
      if (!decoded.ok()) {
        logf_("[unexpected] error parsing app connector mapcap: %v", decoded.error());
        return;
      }
      attrs = std::move(*decoded);
    }
  }

  std::vector<std::string> domains;
  std::vector<netip::Prefix> routes;
  for (const appctype::AppConnectorAttr& attr : attrs) {
    bool applies = false;
    if (attr.Connectors) {
      for (const std::string& c : *attr.Connectors) {
        // An attribute applies through "*" or one of the node's own tags; one that lists no
        // connectors applies to no node.
        if (c == "*" || (self->Tags && std::find(self->Tags->begin(), self->Tags->end(), c) != self->Tags->end())) {
          applies = true;
          break;
        }
      }
    }
    if (!applies) continue;
    if (attr.Domains) domains.insert(domains.end(), attr.Domains->begin(), attr.Domains->end());
    if (attr.Routes) routes.insert(routes.end(), attr.Routes->begin(), attr.Routes->end());
  }
  // unique drops only adjacent duplicates, so the sort has to come first: y, a, y becomes a, y, y
  // and then a, y.
  std::sort(domains.begin(), domains.end());
  domains.erase(std::unique(domains.begin(), domains.end()), domains.end());
  // The length takes no part in the order; equal prefixes end up adjacent
  // only when they share the address, which is all the collapse needs.
  std::stable_sort(routes.begin(), routes.end(),
                   [](const netip::Prefix& a, const netip::Prefix& b) { return a.addr() < b.addr(); });
  routes.erase(std::unique(routes.begin(), routes.end()), routes.end());
  ac->UpdateDomainsAndRoutes(std::move(domains), std::move(routes));
}

void LocalBackend::readvertiseAppConnectorRoutes() {
  const std::shared_ptr<appcConnector> ac = AppConnector();
  if (!ac) return;
  const auto domainRoutes = ac->DomainRoutes();
  if (!domainRoutes) return;
  std::vector<netip::Prefix> prefixes;
  for (const auto& [domain, addrs] : *domainRoutes) {
    for (const netip::Addr& a : addrs) prefixes.emplace_back(a, a.BitLen());
  }
  if (Error err = AdvertiseRoute(prefixes)) logf_("error advertising stored app connector routes: %v", err);
}

void LocalBackend::onAppConnectorRouteUpdate(const appctype::RouteUpdate& ru) {
  // The prefs edits run on the holder's queue, not in the bus callback, and in the order of the
  // events. The update is captured by value because the work outlives the callback's reference.
  appc_.Enqueue([w = weak_from_this(), ru] {
    auto b = w.lock();
    if (!b) return;
    const std::vector<netip::Prefix> adv = ru.Advertise ? *ru.Advertise : std::vector<netip::Prefix>{};
    const std::vector<netip::Prefix> unadv = ru.Unadvertise ? *ru.Unadvertise : std::vector<netip::Prefix>{};
    // Advertising comes first, so a prefix in both lists ends up withdrawn. A failure here is only
    // logged and does not hold back the withdrawal.
    if (Error err = b->AdvertiseRoute(adv)) b->logf_("appc: failed to advertise routes: %v: %v", adv, err);
    if (Error err = b->UnadvertiseRoute(unadv)) b->logf_("appc: failed to unadvertise routes: %v: %v", unadv, err);
  });
}

void LocalBackend::onAppConnectorStoreRoutes(const appctype::RouteInfo& ri) {
  // The knob is read for each event, so a change takes effect without subscribing again.
  if (!appcStoreRoutesKnob(sys_)) return;
  if (Error err = storeRouteInfo(ri)) logf_("appc: failed to store route info: %v", err);
}

std::shared_ptr<appcConnector> LocalBackend::AppConnector() { return appc_.Current(); }

bool LocalBackend::OfferingAppConnector() { return appc_.Current() != nullptr; }

bool LocalBackend::OfferingExitNode() {
  MutexLock l(mu_);
  const ipn::PrefsView p = currentPrefsLocked();
  if (!p.Valid() || !p->AdvertiseRoutes) return false;
  bool def4 = false, def6 = false;
  for (const netip::Prefix& r : *p->AdvertiseRoutes) {
    if (r.bits() != 0) continue;
    def4 = def4 || r.addr().Is4();
    def6 = def6 || r.addr().Is6();
  }
  return def4 && def6;
}

Error LocalBackend::ObserveDNSResponse(std::span<const uint8_t> res) {
  // The local reference keeps the connector alive during the call even if another task replaces it
  // meanwhile.
  const std::shared_ptr<appcConnector> ac = appc_.Current();
  return ac ? ac->ObserveDNSResponse(res) : Error();
}

}  // namespace halvern::ipnlocal
