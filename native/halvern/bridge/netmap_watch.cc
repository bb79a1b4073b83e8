// The cached network map the watch keeps, and the peer, self and prefix
// documents built from the engine's status and that cache.
#include <set>

#include <nlohmann/json.hpp>

#include "halvern/bridge/bridge.h"
#include "halvern/bridge/punch_keepalive.h"
#include "halvern/bridge/bridge_internal.h"
#include "net/qvaddr/qvaddr.h"

namespace halvern::bridge {
namespace {

using nlohmann::ordered_json;

std::string DumpJSON(const ordered_json& j) {
  return j.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

std::string TrimOneDot(std::string s) {
  if (!s.empty() && s.back() == '.') s.pop_back();
  return s;
}

// The last address of each family, as text.
std::pair<std::string, std::string> LastAddrs(const wire::List<netip::Addr>& addrs) {
  std::string v4, v6;
  if (addrs) {
    for (const netip::Addr& a : *addrs) (a.Is4() ? v4 : v6) = a.String();
  }
  return {v4, v6};
}

std::string UserName(const ipnstate::Status& st, const corvcfg::UserID& id) {
  if (!st.User) return "";
  auto it = st.User->find(id);
  return it == st.User->end() ? "" : it->second.LoginName;
}

bool IsSet(const Time& t) { return !t.Equal(Time()); }

}  // namespace

Result<std::shared_ptr<MeshServer>> Bridge::StartedServer() {
  std::shared_ptr<MeshServer> srv;
  {
    MutexLock l(mu_);
    if (run_) srv = run_->srv;
  }
  if (!srv) return Error::New("tunnel not running");
  if (Error err = srv->Start()) return err;
  return srv;
}

bool Bridge::IsCurrent(const std::shared_ptr<MeshServer>& srv) {
  MutexLock l(mu_);
  return run_ && run_->srv == srv;
}

std::vector<corvcfg::NodeID> Bridge::SeedNetmapLocked(const ipnstate::Status& st) {
  ++netmap_gen_;
  netmap_peers_.emplace();
  netmap_node_ids_.clear();
  netmap_peer_order_.clear();
  std::vector<corvcfg::NodeID> ids;
  if (st.Peer) {
    for (const auto& [key, ps] : *st.Peer) {
      if (!ps) continue;
      const std::string id = ps->ID.str();
      if (netmap_node_ids_.emplace(id, ps->NodeID).second) netmap_peer_order_.push_back(id);
      ids.push_back(ps->NodeID);
    }
  }
  if (st.Self) {
    corvnet_prefixes_.clear();
    if (st.Self->CorvaneIPs) {
      for (const netip::Addr& a : *st.Self->CorvaneIPs) corvnet_prefixes_.emplace_back(a, a.BitLen());
    }
  }
  return ids;
}

void Bridge::UpsertPeerLocked(const corvcfg::NodeView& n) {
  if (!n.Valid()) return;
  if (!netmap_peers_) netmap_peers_.emplace();
  const std::string id = n->StableID.str();
  if (!netmap_node_ids_.contains(id)) netmap_peer_order_.push_back(id);
  (*netmap_peers_)[id] = n;
  netmap_node_ids_[id] = n->ID;
}

void Bridge::ClearNetmapLocked() {
  ++netmap_gen_;
  netmap_peers_.reset();
  netmap_node_ids_.clear();
  netmap_peer_order_.clear();
  netmap_peer_view_seen_ = false;
  corvnet_prefixes_.clear();
}

void Bridge::RefreshPeers(const std::shared_ptr<MeshServer>& srv, std::vector<corvcfg::NodeID> ids, uint64_t gen) {
  if (Error err = srv->Start()) {
    ProcessLog(Sprintf("halvern: netmap refresh: no LocalClient: %v", err));
    return;
  }
  // One deadline for the whole list; a slow engine delays the next
  // notification, never a setter.
  auto [ctx, cancel] = WithTimeout(Background(), std::chrono::seconds(10));
  std::vector<corvcfg::NodeView> got;
  for (const corvcfg::NodeID& id : ids) {
    Result<corvcfg::Node> n = srv->PeerByID(ctx, id);
    if (!n.ok()) {
      ProcessLog(Sprintf("halvern: netmap peer %v fetch failed: %v", id.value(), n.error()));
      continue;
    }
    got.emplace_back(std::move(*n));
  }
  cancel();
  MutexLock l(mu_);
  if (!run_ || run_->srv != srv || gen != netmap_gen_) return;
  for (const corvcfg::NodeView& v : got) UpsertPeerLocked(v);
}

void Bridge::RefreshDNS(const std::shared_ptr<MeshServer>& srv) {
  if (srv->Start()) return;
  auto [ctx, cancel] = WithTimeout(Background(), std::chrono::seconds(5));
  Result<corvcfg::DNSConfig> cfg = srv->DNSConfig(ctx);
  cancel();
  if (!cfg.ok()) return;
  std::string suffix;
  if (cfg->Domains) {
    for (const std::string& d : *cfg->Domains) {
      if (!d.empty()) {
        suffix = TrimOneDot(d);
        break;
      }
    }
  }
  std::vector<std::string> servers;
  if (cfg->Resolvers) {
    for (const auto& r : *cfg->Resolvers) {
      if (r && !r->Addr.empty()) servers.push_back(r->Addr);
    }
  }
  MutexLock l(mu_);
  if (!run_ || run_->srv != srv) return;
  dns_suffix_ = suffix;
  zivid_ezu_ = cfg->Proxied;
  dns_servers_ = std::move(servers);
}

std::string Bridge::Peers() {
  Result<std::shared_ptr<MeshServer>> srv = StartedServer();
  if (!srv.ok()) return "[]";
  Result<ipnstate::Status> st = (*srv)->Status(Background());
  if (!st.ok()) return "[]";
  std::shared_ptr<PunchKeepalive> punch;
  {
    MutexLock l(mu_);
    punch = punch_;
  }
  if (punch) punch->RecordTargets(&*st);
  const corvcfg::UserID self_user = st->Self ? st->Self->UserID : corvcfg::UserID();
  ordered_json list = ordered_json::array();
  if (st->Peer) {
    for (const auto& [key, ref] : *st->Peer) {
      if (!ref) continue;
      const ipnstate::PeerStatus& p = *ref;
      if (self_user.value() != 0 && !(self_user == p.UserID)) continue;
      ordered_json j;
      j["id"] = p.ID.str();
      j["hostname"] = p.HostName;
      j["os"] = p.OS;
      j["online"] = p.Online;
      auto [v4, v6] = LastAddrs(p.CorvaneIPs);
      if (!v4.empty()) j["ipv4"] = v4;
      if (!v6.empty()) j["ipv6"] = v6;
      if (std::string fqdn = TrimOneDot(p.DNSName); !fqdn.empty()) j["fqdn"] = fqdn;
      if (p.CurAddr.empty() && !p.Relay.empty()) j["relay"] = p.Relay;
      if (p.RxBytes != 0) j["rxBytes"] = p.RxBytes;
      if (p.TxBytes != 0) j["txBytes"] = p.TxBytes;
      if (p.ExitNode) j["exitNode"] = true;
      if (p.ExitNodeOption) j["exitNodeOption"] = true;
      j["lastSeen"] = p.LastSeen.FormatRFC3339Nano();
      if (p.UserID.value() != 0) j["userID"] = static_cast<uint64_t>(p.UserID.value());
      if (std::string u = UserName(*st, p.UserID); !u.empty()) j["userName"] = u;
      j["created"] = p.Created.FormatRFC3339Nano();
      Time key_expiry = p.KeyExpiry ? *p.KeyExpiry : Time();
      corvcfg::NodeView view;
      {
        MutexLock l(mu_);
        if (netmap_peers_) {
          auto it = netmap_peers_->find(p.ID.str());
          if (it != netmap_peers_->end()) view = it->second;
        }
      }
      if (view.Valid() && !IsSet(key_expiry) && IsSet(view->KeyExpiry)) key_expiry = view->KeyExpiry;
      j["keyExpiry"] = key_expiry.FormatRFC3339Nano();
      if (p.Tags && p.Tags->Len() > 0) {
        std::vector<std::string> tags;
        for (size_t i = 0; i < p.Tags->Len(); ++i) tags.push_back(p.Tags->At(i));
        j["forcedTags"] = tags;
      }
      if (p.PrimaryRoutes && p.PrimaryRoutes->Len() > 0) {
        std::vector<std::string> routes;
        for (size_t i = 0; i < p.PrimaryRoutes->Len(); ++i) routes.push_back(p.PrimaryRoutes->At(i).String());
        j["primaryRoutes"] = routes;
      }
      if (view.Valid()) {
        std::set<std::string> own;
        if (view->Addresses) {
          for (const netip::Prefix& a : *view->Addresses) own.insert(a.String());
        }
        std::vector<std::string> adv;
        if (view->AllowedIPs) {
          for (const netip::Prefix& a : *view->AllowedIPs) {
            if (a.bits() != 0 && !own.contains(a.String())) adv.push_back(a.String());
          }
        }
        if (!adv.empty()) j["advertisedRoutes"] = adv;
        if (view->MachineAuthorized) j["machineAuthorized"] = true;
        if (view->Hostinfo.Valid() && view->Hostinfo->WoLMACs && !view->Hostinfo->WoLMACs->empty()) {
          j["macs"] = *view->Hostinfo->WoLMACs;
        }
      }
      list.push_back(std::move(j));
    }
  }
  return DumpJSON(list);
}

std::string Bridge::SelfStatus() {
  Time started;
  {
    MutexLock l(mu_);
    started = started_at_;
  }
  Result<std::shared_ptr<MeshServer>> srv = StartedServer();
  if (!srv.ok()) return "{}";
  Result<ipnstate::Status> st = (*srv)->Status(Background());
  if (!st.ok()) return "{}";
  ordered_json j;
  std::string hostname, fqdn, v4, v6, os, relay, node_id, user;
  int64_t rx = 0, tx = 0;
  if (st->Self) {
    const ipnstate::PeerStatus& s = *st->Self;
    hostname = s.HostName;
    fqdn = TrimOneDot(s.DNSName);
    std::tie(v4, v6) = LastAddrs(s.CorvaneIPs);
    os = s.OS;
    relay = s.Relay;
    rx = s.RxBytes;
    tx = s.TxBytes;
    node_id = s.ID.str();
    user = UserName(*st, s.UserID);
  }
  j["hostname"] = hostname;
  j["fqdn"] = fqdn;
  j["ipv4"] = v4;
  j["ipv6"] = v6;
  if (!os.empty()) j["os"] = os;
  j["relay"] = relay;
  j["backendState"] = st->BackendState;
  j["rxBytes"] = rx;
  j["txBytes"] = tx;
  int64_t uptime = 0;
  if (IsSet(started)) uptime = std::chrono::duration_cast<std::chrono::seconds>(Now().Sub(started)).count();
  j["uptimeSec"] = uptime;
  if (st->ExitNodeStatus && st->Peer) {
    for (const auto& [key, ref] : *st->Peer) {
      if (ref && ref->ID == st->ExitNodeStatus->ID && ref->ExitNode) {
        j["exitNode"] = ref->ID.str();
        break;
      }
    }
  }
  if (!node_id.empty()) j["nodeID"] = node_id;
  if (!user.empty()) j["userName"] = user;
  return DumpJSON(j);
}

std::string Bridge::CorvnetPrefixesJSON() {
  ordered_json list = ordered_json::array();
  std::set<std::string> seen;
  MutexLock l(mu_);
  for (const netip::Prefix& p : corvnet_prefixes_) {
    if (!qvaddr::IsCorvaneIP(p.addr())) continue;
    std::string r = p.addr().Is4() ? "100.64.0.0/10" : "fd7a:115c:a1e0::/48";
    if (seen.insert(r).second) list.push_back(r);
  }
  return DumpJSON(list);
}

}  // namespace halvern::bridge
