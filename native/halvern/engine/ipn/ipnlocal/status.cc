// The status document, who is behind an address, and the engine's peer
// names for its log lines.
#include <algorithm>

#include "base/sprintf.h"
#include "corvcfg/capability.h"
#include "envknob/envknob.h"
#include "hostinfo/hostinfo.h"
#include "ipn/ipnlocal/local_backend.h"
#include "ipn/ipnlocal/peer_api.h"
#include "ipn/peerapi/peerapi.h"
#include "net/qvaddr/qvaddr.h"
#include "proxymap/proxymap.h"
#include "qvd/system.h"
#include "version/version.h"

namespace halvern::ipnlocal {

namespace {

const char* const kAcceptRoutesWarning = "Some peers are advertising routes but --accept-routes is false";

template <typename T>
wire::Ref<views::Slice<T>> sliceIfAny(const wire::List<T>& l) {
  if (!l || l->empty()) return std::nullopt;
  return views::Slice<T>(std::make_shared<const std::vector<T>>(*l));
}

// The fields every node's entry shares, self and peers alike.
void peerStatusFromNode(ipnstate::PeerStatus& ps, const corvcfg::Node& n) {
  ps.PublicKey = n.Key;
  ps.ID = n.StableID;
  ps.NodeID = n.ID;
  ps.Created = n.Created;
  ps.ExitNodeOption = n.AllowedIPs && qvaddr::ContainsExitRoutes(*n.AllowedIPs);
  ps.Tags = sliceIfAny(n.Tags);
  ps.PrimaryRoutes = sliceIfAny(n.PrimaryRoutes);
  ps.AllowedIPs = sliceIfAny(n.AllowedIPs);
  if (n.Expired) ps.Expired = true;
  if (!n.KeyExpiry.IsZero()) ps.KeyExpiry = Time::Unix(n.KeyExpiry.Unix(), 0);
}

std::vector<netip::Addr> singleHostAddrs(const corvcfg::Node& n, bool meshOnly) {
  std::vector<netip::Addr> out;
  for (const netip::Prefix& p : *n.Addresses) {
    if (!p.IsSingleIP()) continue;
    if (meshOnly && !qvaddr::IsCorvaneIP(p.addr())) continue;
    out.push_back(p.addr());
  }
  return out;
}

bool whoIsDebug() {
  static const auto knob = envknob::RegisterBool("QV_DEBUG_WHOIS");
  return knob();
}

}  // namespace

std::vector<std::string> peerAPIURLsOf(const corvcfg::NodeView& n) {
  std::vector<std::string> out;
  const auto [p4, p6] = peerapi::PeerAPIPorts(n);
  if (p4 != 0) {
    const netip::Addr a = nodeIP(n, [](const netip::Addr& ip) { return ip.Is4(); });
    if (a.IsValid()) out.push_back(peerAPIURL(a, p4));
  }
  if (p6 != 0) {
    const netip::Addr a = nodeIP(n, [](const netip::Addr& ip) { return ip.Is6(); });
    if (a.IsValid()) out.push_back(peerAPIURL(a, p6));
  }
  return out;
}

void LocalBackend::UpdateStatus(ipnstate::StatusBuilder& sb) {
  checkNotReentered("UpdateStatus");
  e_->UpdateStatus(sb);
  MutexLock lk(mu_);
  updateStatusLocked(sb);
}

void LocalBackend::updateStatusLocked(ipnstate::StatusBuilder& sb) {
  const auto nb = currentNode();
  // The current peers and profiles: a node that joined since the last full
  // map, or an exit node's online state, came as an incremental change.
  const std::shared_ptr<const netmap::NetworkMap> nm = nb->netMapWithPeers();
  const ipn::PrefsView prefs = currentPrefsLocked();
  const std::string sshMsg = sshOnButUnusableHealthCheckMessageLocked();
  const std::string stateName(ipn::StateName(state_));
  const std::string authURL = authURL_;
  std::optional<corvcfg::ClientVersion> clientVersion;
  if (prefs.Valid() && prefs->AutoUpdate.Check) clientVersion = watchers_->ClientVersion();
  const bool haveNodeKey = hasNodeKeyLocked();
  sb.MutateStatus([&](ipnstate::Status* s) {
    s->Version = version::Long();
    s->TUN = !(sys_ != nullptr && sys_->IsNetstack());
    s->BackendState = stateName;
    s->AuthURL = authURL;
    if (clientVersion) s->ClientVersion = *clientVersion;
    if (!s->Health) s->Health.emplace();
    for (std::string& w : health_.Strings()) s->Health->push_back(std::move(w));
    s->HaveNodeKey = haveNodeKey;
    if (!sshMsg.empty()) s->Health->push_back(sshMsg);
    if (!nm) return;
    s->CertDomains = nm->DNS.CertDomains;
    s->ExtraRecords = nm->DNS.ExtraRecords;
    s->ZividEZUSuffix = nm->ZividEZUSuffix();
    if (!s->CurrentCorvnet) s->CurrentCorvnet.emplace();
    s->CurrentCorvnet->Name = nm->Domain;
    if (nm->SelfNode.Valid()) s->CurrentCorvnet->StableID = nm->SelfNode->StableCorvnetID;
    s->CurrentCorvnet->ZividEZUSuffix = nm->ZividEZUSuffix();
    s->CurrentCorvnet->ZividEZUEnabled = nm->DNS.Proxied;
    if (!prefs.Valid()) return;
    if (!prefs->RouteAll && nm->AnyPeersAdvertiseRoutes()) s->Health->push_back(kAcceptRoutesWarning);
    if (!prefs->ExitNodeID.empty()) {
      for (const corvcfg::NodeView& p : *nm->Peers) {
        if (!p.Valid() || p->StableID != prefs->ExitNodeID) continue;
        ipnstate::ExitNodeStatus es;
        es.ID = prefs->ExitNodeID;
        es.Online = p->Online.value_or(false);
        es.CorvaneIPs = *p->Addresses;
        s->ExitNodeStatus = std::move(es);
        break;
      }
    }
  });

  std::vector<netip::Addr> selfAddrs;
  if (nm && nm->SelfNode.Valid()) {
    selfAddrs = singleHostAddrs(*nm->SelfNode, false);
    for (const netip::Addr& a : selfAddrs) sb.AddCorvaneIP(a);
  }

  const bool online = health_.GetInPollNetMap();
  std::vector<std::string> listenerURLs;
  for (const auto& ln : peerAPI_->Listeners()) listenerURLs.push_back(ln->urlStr);
  sb.MutateSelfStatus([&](ipnstate::PeerStatus* ss) {
    ss->OS = version::OS();
    ss->Online = online;
    if (nm) {
      ss->InNetworkMap = true;
      if (nm->SelfNode.Valid()) {
        const corvcfg::Node& self = *nm->SelfNode;
        if (self.Hostinfo.Valid()) ss->HostName = self.Hostinfo->Hostname;
        ss->DNSName = self.Name;
        ss->UserID = self.User;
        peerStatusFromNode(*ss, self);
        if (self.CapMap) {
          std::vector<corvcfg::nodecap::Cap> caps;
          for (const auto& [c, v] : *self.CapMap) caps.push_back(c);
          std::sort(caps.begin(), caps.end(), [](const auto& a, const auto& b) { return a.str() < b.str(); });
          caps.insert(caps.begin(), corvcfg::nodecap::Cap(corvcfg::CapabilityName("deprecated-use-capmap")));
          ss->Capabilities = std::move(caps);
          ss->CapMap = *self.CapMap;
        }
      }
      ss->CorvaneIPs = selfAddrs;
    } else {
      ss->HostName = hostinfo::Hostname();
    }
    if (!listenerURLs.empty()) {
      if (!ss->PeerAPIURL) ss->PeerAPIURL.emplace();
      for (auto& u : listenerURLs) ss->PeerAPIURL->push_back(std::move(u));
    }
  });

  if (nm && nm->SelfNode.Valid() && nm->UserProfiles) {
    auto it = nm->UserProfiles->find(nm->SelfNode->User);
    if (it != nm->UserProfiles->end()) sb.AddUser(nm->SelfNode->User, it->second);
  }
  if (sb.WantPeers && nm) populatePeerStatusLocked(sb, *nm);
}

void LocalBackend::populatePeerStatusLocked(ipnstate::StatusBuilder& sb, const netmap::NetworkMap& nm) {
  const auto nb = currentNode();
  for (const auto& [id, up] : *nm.UserProfiles) sb.AddUser(id, up);
  const ipn::PrefsView prefs = currentPrefsLocked();
  const corvcfg::StableNodeID exitID = prefs.Valid() ? prefs->ExitNodeID : corvcfg::StableNodeID();
  auto& hooks = ExtensionHost::HooksOf(extHost_.get());
  auto nbView = NodeBackend();
  for (const corvcfg::NodeView& p : nb->Peers()) {
    if (!p.Valid()) continue;
    const corvcfg::Node& n = *p;
    ipnstate::PeerStatus ps;
    ps.InNetworkMap = true;
    ps.UserID = n.User;
    ps.AltSharerUserID = n.Sharer;
    ps.CorvaneIPs = singleHostAddrs(n, true);
    if (n.Hostinfo.Valid()) {
      ps.HostName = n.Hostinfo->Hostname;
      ps.OS = n.Hostinfo->OS;
      ps.ShareeNode = n.Hostinfo->ShareeNode;
      if (n.Hostinfo->SSH_HostKeys) ps.SSH_HostKeys = *n.Hostinfo->SSH_HostKeys;
      ps.Location = n.Hostinfo->Location;
    }
    ps.DNSName = n.Name;
    if (n.LastSeen) ps.LastSeen = *n.LastSeen;
    ps.Online = n.Online.value_or(false);
    ps.ExitNode = !n.StableID.empty() && n.StableID == exitID;
    if (n.Capabilities) ps.Capabilities = *n.Capabilities;
    for (const auto& f : hooks.SetPeerStatus) f(ps, p, *nbView);
    if (n.CapMap && !n.CapMap->empty()) ps.CapMap = *n.CapMap;
    peerStatusFromNode(ps, n);
    if (auto urls = peerAPIURLsOf(p); !urls.empty()) ps.PeerAPIURL = std::move(urls);
    sb.AddPeer(n.Key, &ps);
  }
}

std::optional<LocalBackend::WhoIsResult> LocalBackend::WhoIs(const std::string& proto,
                                                            const netip::AddrPort& ipp) {
  checkNotReentered("WhoIs");
  const bool debug = whoIsDebug();
  const std::string prefix = debug ? Sprintf("whois(%q, %v) :", proto, ipp) : std::string();
  MutexLock lk(mu_);
  const auto nb = currentNode();
  netip::Addr ip = ipp.addr().Unmap();
  std::optional<corvcfg::NodeID> id = nb->NodeByAddr(ip);
  if (!id) {
    bool mapped = false;
    if (ipp.port() != 0 && sys_ != nullptr) {
      const std::vector<std::string> protos =
          proto.empty() ? std::vector<std::string>{"tcp", "udp"} : std::vector<std::string>{proto};
      for (const std::string& pr : protos) {
        auto [addr, ok] = sys_->ProxyMapper()->WhoIsIPPort(pr, ipp);
        if (ok) {
          ip = addr;
          mapped = true;
          break;
        }
      }
    }
    if (!mapped) {
      if (debug) logf_("%sno IP found in ProxyMapper for %v", prefix, ipp);
      return std::nullopt;
    }
    id = nb->NodeByAddr(ip);
    if (!id) {
      if (debug) logf_("%sno node for proxymapped IP %v", prefix, ip);
      return std::nullopt;
    }
  }
  if (!nb->NetMap()) {
    if (debug) logf_("%sno netmap", prefix);
    return std::nullopt;
  }
  const corvcfg::NodeView n = nb->NodeByID(*id);
  if (!n.Valid()) return std::nullopt;
  const corvcfg::UserProfileView up = nb->UserByID(n->User);
  if (!up.Valid()) {
    if (debug) logf_("%sno userprofile for node %v", prefix, n->Key);
    return std::nullopt;
  }
  return WhoIsResult{n, corvcfg::UserProfileView(*up)};
}

std::optional<LocalBackend::WhoIsResult> LocalBackend::WhoIsNodeKey(const key::NodePublic& k) {
  const auto nb = currentNode();
  const auto id = nb->NodeByKey(k);
  if (!id) return std::nullopt;
  const corvcfg::NodeView n = nb->NodeByID(*id);
  if (!n.Valid()) return std::nullopt;
  const corvcfg::UserProfileView up = nb->UserByID(n->User);
  return WhoIsResult{n, up.Valid() ? corvcfg::UserProfileView(*up) : corvcfg::UserProfileView(corvcfg::UserProfile{})};
}

std::optional<std::string> LocalBackend::lookupPeerWireGuardString(std::string_view s) {
  const auto nb = currentNode();
  const auto id = nb->NodeByWireGuardString(std::string(s));
  if (!id) return std::nullopt;
  const corvcfg::NodeView n = nb->NodeByID(*id);
  if (!n.Valid()) return std::nullopt;
  return n->Key.ShortString();
}

}  // namespace halvern::ipnlocal
