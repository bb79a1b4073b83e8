// Installing a full network map (or removing it) everywhere it matters
// outside the status path.
#include "base/sprintf.h"
#include "ipn/ipnlocal/drive_hooks.h"
#include "ipn/ipnlocal/local_backend.h"
#include "control/controlknobs/controlknobs.h"
#include "corvcfg/capability.h"
#include "envknob/envknob.h"
#include "net/dnscache/debug.h"
#include "net/netns/netns.h"
#include "qvd/netstack.h"
#include "qvd/system.h"
#include "util/usermetric/usermetric.h"
#include "wgengine/magicsock/magicsock.h"

namespace halvern::ipnlocal {

namespace {

// Hands a new network map, or null to remove the current one, to the parts that depend on it: node
// backend, netstack, magic socket, engine, health, serve, extension hooks, metrics and disk cache.
// It runs with the backend's lock held. The old map and self node are read before the node backend
// takes the new map, because some later steps act only on a difference. If a step throws, the disk
// cache is discarded and the exception goes on to the caller.
bool mapHasCap(const netmap::NetworkMap* nm, std::string_view name) {
  return nm != nullptr && nm->HasCap(corvcfg::nodecap::Cap(corvcfg::CapabilityName(name)));
}

}  // namespace

void LocalBackend::setNetMapLocked(std::shared_ptr<const netmap::NetworkMap> nm) {
  // A map that cannot be installed must not come back from the cache.
  try {
    auto nb = currentNode();
    // Both must be read before SetNetMap below replaces them; the hooks near the end compare
    // against them.
    const auto oldNM = nb->NetMap();
    const corvcfg::NodeView oldSelf = nb->Self();
    const auto netstack = sys_->Netstack.GetOK().first;
    if (netstack) netstack->UpdateNetstackIPs(nm.get());

    std::string login;
    if (nm) {
      // The placeholder stays when the map has no profile for the self node's user or the login
      // name is empty. Without a map the login is the empty string.
      login = "<missing-profile>";
      if (nm->SelfNode.Valid() && nm->UserProfiles) {
        auto it = nm->UserProfiles->find(nm->SelfNode->User);
        if (it != nm->UserProfiles->end() && it->second.Valid() && !it->second->LoginName.empty()) {
          login = it->second->LoginName;
        }
      }
    }

    // The result names the peers whose routes or handshake state need attention. They are passed
    // to the engine further down, after the magic socket has been given the new peers.
    const auto changes = nb->SetNetMap(nm);
    setDataPlanePeerRoutes();
    if (auto magic = sys_->MagicSock.GetOK().first) {
      if (nm) {
        // A null peer list counts as no peers.
        std::vector<corvcfg::NodeView> peers = nm->Peers ? *nm->Peers : std::vector<corvcfg::NodeView>{};
        if (nm->Cached) {
          magic->SetNetworkMapCached(nm->SelfNode, peers);
        } else {
          magic->SetNetworkMap(nm->SelfNode, peers);
        }
      } else {
        magic->SetNetworkMap(corvcfg::NodeView(), {});
      }
    }
    for (const auto& k : changes.discoChanged) e_->MarkDevicePeerForHandshake(k);
    for (const auto& [k, routes] : changes.routeChanges) e_->SyncDevicePeer(k);

    if (login != activeLogin_) {
      logf_("active login: %v", login);
      activeLogin_ = login;
    }
    pauseOrResumeControlClientLocked();

    std::map<health::DisplayMessageID, health::DisplayMessage> msgs;
    if (nm && nm->DisplayMessages) {
      for (const auto& [id, dm] : *nm->DisplayMessages) {
        health::DisplayMessage h;
        h.Title = dm.Title;
        h.Text = dm.Text;
        h.Severity = std::string(dm.Severity);
        h.ImpactsConnectivity = dm.ImpactsConnectivity;
        // The action's URL must pass the same check as a login URL; if it fails, the message is
        // still shown, without its action.
        if (dm.PrimaryAction && validPopBrowserURLLocked(dm.PrimaryAction->URL)) {
          h.PrimaryAction = health::DisplayMessageAction{dm.PrimaryAction->URL, dm.PrimaryAction->Label};
        }
        msgs[std::string(id)] = std::move(h);
      }
    }
    // Also called for a null map, then with an empty set.
    health_.SetControlHealth(std::move(msgs));

    if (const auto& knobs = sys_->ControlKnobs()) {
      if (auto magic = sys_->MagicSock.GetOK().first) {
        magic->SetSilentDisco(knobs->SilentDisco.load());
        magic->SetProbeUDPLifetime(knobs->ProbeUDPLifetime.load());
      }
    }

    // mapHasCap is false for a null map, so removing the map passes false to all four of these
    // settings.
    dnscache::SetDebugLoggingEnabled(mapHasCap(nm.get(), "debug-dns-cache"));
    netns::SetBindToInterfaceByRoute(logf_, mapHasCap(nm.get(), "bind-to-interface-by-route"));
    netns::SetDisableBindConnToInterface(logf_, mapHasCap(nm.get(), "disable-bind-conn-to-interface"));
    netns::SetDisableBindConnToInterfaceAppleExt(logf_,
                                                 mapHasCap(nm.get(), "disable-bind-conn-to-interface-apple-ext"));

    // Intercepted ports from the map come with the local TCP handlers.
    std::map<netip::Addr, corvcfg::ServiceName> serviceAddrs;
    if (nm) {
      if (auto m = nm->GetIPVIPServiceMap()) serviceAddrs = std::move(*m);
    }
    // Must come before the next line, which moves serviceAddrs away; netstack would otherwise be
    // given a moved-from map.
    if (netstack) netstack->UpdateIPServiceMappings(serviceAddrs);
    serve_->SetServiceAddrs(std::move(serviceAddrs));
    if (netstack) {
      const auto prefs = currentPrefsLocked();
      std::vector<std::string> svcs;
      if (prefs.Valid() && prefs->AdvertiseServices) svcs = *prefs->AdvertiseServices;
      netstack->UpdateActiveVIPServices(svcs);
    }

    auto& hooks = ExtensionHost::HooksOf(extHost_.get());
    // Runs the hooks only when a map appears or disappears, not when one map replaces another.
    if (nm != oldNM && (nm == nullptr) != (oldNM == nullptr)) {
      for (const auto& f : hooks.OnNetMapToggle) f(nm);
    }
    const corvcfg::NodeView newSelf = nm ? nm->SelfNode : corvcfg::NodeView();
    // Removing the map also counts as a change of self if the old self node was valid; the hooks
    // then get an invalid view.
    if (!oldSelf.Equal(newSelf)) {
      for (const auto& f : hooks.OnSelfChange) f(newSelf);
    }

    if (!nm) {
      metrics_.approvedRoutes->Set(0);
    } else if (nm->SelfNode.Valid()) {
      const auto& self = *nm->SelfNode;
      int n = 0;
      if (self.AllowedIPs) {
        for (const auto& p : *self.AllowedIPs) {
          const bool own = self.Addresses &&
                           std::find(self.Addresses->begin(), self.Addresses->end(), p) != self.Addresses->end();
          if (own || (p.bits() == 0)) continue;
          n++;
        }
      }
      metrics_.approvedRoutes->Set(n);
    }

    driveGen_++;
    if (nm && hookSetNetMapLockedDrive.IsSet()) hookSetNetMapLockedDrive.GetOrNil()(*this);

    // A null map leaves the disk cache alone, so a profile change does not erase it here. A map
    // whose self node lacks the capability, or a disabled environment knob, does discard it. The
    // capability is read from nb, which already holds the new map.
    if (nm) {
      const bool cacheOK = nb->SelfHasCapOr(corvcfg::nodecap::Cap("cache-network-maps"), false) &&
                           envknob::boolOr("QV_USE_CACHED_NETMAP", true);
      if (cacheOK) {
        diskCacheLocked().WriteWithPeers(ctx_, cacheProfileLocked(), nm);
      } else {
        discardDiskCacheLocked();
      }
    }
  } catch (...) {
    logf_("WARNING: Panic while installing netmap; discardng caches");
    discardDiskCacheLocked();
    // Steps completed before the exception are not rolled back.
    throw;
  }
}

}  // namespace halvern::ipnlocal
