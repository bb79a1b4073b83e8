// Test support for the status, ping, peer API listener and local TCP
// handler tests: access to the parts of the backend's record they drive.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "ipn/ipnlocal/ipnlocal_test_util.h"

namespace halvern::ipnlocal::testing {

struct NodeServicesAccess {
  struct listenerInfo {
    netip::Addr ip;
    std::string url;
    uint16_t port = 0;
    bool ownSocket = false;
  };
  static void initPeerAPIListener(LocalBackend& b) HV_NO_THREAD_SAFETY_ANALYSIS {
    MutexLock l(b.mu_);
    b.initPeerAPIListenerLocked();
  }
  static void closePeerAPIListeners(LocalBackend& b) HV_NO_THREAD_SAFETY_ANALYSIS {
    MutexLock l(b.mu_);
    b.closePeerAPIListenersLocked();
  }
  static std::vector<listenerInfo> listeners(LocalBackend& b) {
    std::vector<listenerInfo> out;
    for (const auto& pln : b.peerAPI_->Listeners()) out.push_back({pln->ip, pln->urlStr, pln->port, pln->ln != nullptr});
    return out;
  }
  // Whether any address of the current map has a peer API port.
  static bool havePortMap(LocalBackend& b) {
    const auto nm = b.currentNode()->NetMap();
    if (!nm) return false;
    const auto addrs = nm->GetAddresses();
    for (size_t i = 0; i < addrs.Len(); i++) {
      if (b.GetPeerAPIPort(addrs.At(i).addr()).second) return true;
    }
    return false;
  }
  static void setFlags(LocalBackend& b, bool ssh, bool webClient, bool exposeWebClient) {
    b.sshAtomicBool_.store(ssh);
    b.webClient_->SetAllowed(webClient);
    b.webClient_->SetExposedToPeers(exposeWebClient);
  }
  static bool webClientAllowed(LocalBackend& b) { return b.webClient_->Allowed(); }
  static void setWebClientFromCaps(LocalBackend& b, const set::Set<corvcfg::nodecap::Cap>& caps)
      HV_NO_THREAD_SAFETY_ANALYSIS {
    MutexLock l(b.mu_);
    b.setWebClientAtomicBoolLocked(caps);
  }
  static void setPortsFromPrefs(LocalBackend& b, ipn::Prefs p) HV_NO_THREAD_SAFETY_ANALYSIS {
    MutexLock l(b.mu_);
    b.setTCPPortsInterceptedFromNetmapAndPrefsLocked(ipn::PrefsView(std::move(p)));
  }
  static bool isLocalIP(LocalBackend& b, const netip::Addr& ip) { return b.isLocalIP(ip); }
  // Waits for the state reports queued so far.
  static void drainWGStates(LocalBackend& b) { (void)b.peerWGStateQueue_.Wait(Background()); }
  static std::map<corvcfg::StableNodeID, ipn::PeerState> wgStates(LocalBackend& b) { return b.peerWG_.All(); }
  static Result<std::pair<corvcfg::NodeView, std::string>> pingPeerAPI(LocalBackend& b, const netip::Addr& ip) {
    return b.pingPeerAPI(Background(), ip);
  }
};

}  // namespace halvern::ipnlocal::testing
