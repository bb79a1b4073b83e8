#include "halvern/bridge/bridge.h"

#include <algorithm>
#include <tuple>
#include <utility>

#include <nlohmann/json.hpp>

#include "envknob/envknob.h"
#include "halvern/bridge/bridge_internal.h"
#include "halvern/bridge/mesh_exec_client.h"
#include "halvern/bridge/mesh_exec_service.h"
#include "halvern/bridge/mesh_fs_client.h"
#include "halvern/bridge/mesh_fs_service.h"
#include "halvern/bridge/mesh_msg_service.h"
#include "halvern/bridge/port_forwards.h"
#include "halvern/bridge/proxy.h"
#include "net/qvaddr/qvaddr.h"
#include "qvtime/clock.h"
#include "runtime/callback_pool.h"
#include "runtime/task.h"

namespace halvern::bridge {

struct Bridge::Snapshot {
  std::string type;  // "sftpTransfers" in the transfer document
  std::string state, control_url, hostname, login_url, ipv4, ipv6, error;
  int64_t event_seq = 0;
  std::string dns_suffix;
  std::vector<std::string> dns_servers;
  bool zivid_ezu = false;
  std::vector<std::string> advertise_routes;
  bool advertise_exit = false, accept_routes = false;
  std::string exit_node_id, exit_node_lost;
  std::vector<SftpTransferSnapshot> transfers;
  std::string proxy_mode, proxy_addr;  // of the running local proxy

  std::string JSON() const {
    nlohmann::ordered_json j;
    if (!type.empty()) j["type"] = type;
    j["state"] = state;
    j["controlURL"] = control_url;
    j["hostname"] = hostname;
    j["version"] = kVersion;
    if (!login_url.empty()) j["loginURL"] = login_url;
    if (!ipv4.empty()) j["ipv4"] = ipv4;
    if (!ipv6.empty()) j["ipv6"] = ipv6;
    if (!error.empty()) j["error"] = error;
    j["eventSeq"] = event_seq;
    if (!dns_suffix.empty()) j["dnsSuffix"] = dns_suffix;
    if (!dns_servers.empty()) j["dnsServers"] = dns_servers;
    if (zivid_ezu) j["zividEZU"] = true;
    if (!advertise_routes.empty()) j["advertiseRoutes"] = advertise_routes;
    if (advertise_exit) j["advertiseExit"] = true;
    if (accept_routes) j["acceptRoutes"] = true;
    if (!exit_node_id.empty()) j["exitNodeID"] = exit_node_id;
    if (!exit_node_lost.empty()) j["exitNodeLost"] = exit_node_lost;
    if (!transfers.empty()) {
      nlohmann::ordered_json list = nlohmann::ordered_json::array();
      for (const SftpTransferSnapshot& t : transfers) {
        list.push_back({{"id", t.id}, {"op", t.op}, {"bytes", t.bytes}, {"total", t.total}});
      }
      j["transfers"] = std::move(list);
    }
    if (!proxy_mode.empty()) j["proxyMode"] = proxy_mode;
    if (!proxy_addr.empty()) j["proxyAddr"] = proxy_addr;
    return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  }
};

Bridge::Bridge(std::string state_dir, BridgeOptions opts)
    : state_dir_(std::move(state_dir)),
      opts_(std::move(opts)),
      clock_(opts_.clock ? opts_.clock : std::make_shared<qvtime::StdClock>()),
      mesh_exec_(std::make_unique<MeshExecService>(static_cast<MeshServices&>(*this))),
      mesh_terminals_(std::make_unique<MeshExecTerminals>(static_cast<MeshServices&>(*this))),
      mesh_msg_(std::make_unique<MeshMsgService>(static_cast<MeshServices&>(*this))),
      mesh_fs_(std::make_unique<MeshFSService>(static_cast<MeshServices&>(*this))),
      mesh_files_(std::make_unique<MeshFSClient>(static_cast<MeshServices&>(*this))),
      forwards_(std::make_unique<PortForwards>(static_cast<MeshServices&>(*this), opts_.ingress_limits)),
      proxy_(std::make_unique<LocalProxy>(static_cast<MeshServices&>(*this))) {
  // The engine then reports this device's MAC addresses, so that another
  // device of the user can wake it.
  if (envknob::Getenv("QV_WAKE_MAC").empty()) envknob::Setenv("QV_WAKE_MAC", "auto");
}

Bridge::~Bridge() {
  mesh_exec_->CloseAll();
  mesh_fs_->Stop();
  CloseAllMeshSessions();
  CloseAllDeskStreams();
  mesh_msg_->Stop();
  stopDeskStream();
  forwards_->CloseAll();
  proxy_->Close();
  proxy_->CloseConns(true);
  std::shared_ptr<Run> run;
  {
    MutexLock l(mu_);
    run = std::exchange(run_, nullptr);
  }
  // A run that was never stopped ends as after Down, its server closing in
  // the background.
  if (run) (void)EndRun(run);
  tasks_->Wait();
}

Bridge::Snapshot Bridge::SnapshotLocked() {
  Snapshot s;
  s.state = state_;
  s.control_url = control_url_;
  s.hostname = hostname_;
  s.login_url = login_url_;
  s.ipv4 = corv_ipv4_;
  s.ipv6 = corv_ipv6_;
  s.error = last_error_;
  s.event_seq = event_seq_;
  s.dns_suffix = dns_suffix_;
  s.dns_servers = dns_servers_;
  s.zivid_ezu = zivid_ezu_;
  s.exit_node_lost = exit_node_lost_;
  s.advertise_routes = advertise_routes_;
  s.advertise_exit = advertise_exit_;
  s.accept_routes = accept_routes_;
  s.exit_node_id = exit_node_id_;
  std::tie(s.proxy_mode, s.proxy_addr) = proxy_->Shown();
  return s;
}

std::string Bridge::Status() {
  Snapshot s;
  {
    MutexLock l(mu_);
    s = SnapshotLocked();
  }
  return s.JSON();
}

void Bridge::SetListener(std::shared_ptr<StatusListener> l) {
  std::shared_ptr<StatusListener> old;
  {
    MutexLock lk(mu_);
    old = std::exchange(listener_, std::move(l));
  }
  // The old listener is released here, outside mu_.
  old.reset();
  Emit();
}

void Bridge::SetPacketFlow(bool set) {
  MutexLock l(mu_);
  packet_flow_ = set;
}

void Bridge::SetExtraRootCAs(std::string pem) {
  MutexLock l(mu_);
  extra_root_cas_ = std::move(pem);
}

void Bridge::Emit() {
  {
    MutexLock l(mu_);
    ++event_seq_;
    if (listener_) {
      // Queued under mu_ so the queue holds documents in eventSeq order.
      std::string doc = SnapshotLocked().JSON();
      MutexLock d(deliver_mu_);
      outbox_.emplace_back(listener_, std::move(doc));
    }
  }
  DeliverPending();
}

void Bridge::EmitSftpTransfers(std::vector<SftpTransferSnapshot> transfers) {
  std::sort(transfers.begin(), transfers.end(),
            [](const SftpTransferSnapshot& a, const SftpTransferSnapshot& b) { return a.id < b.id; });
  {
    MutexLock l(mu_);
    queueSftpTransfersLocked(std::move(transfers));
  }
  DeliverPending();
}

void Bridge::queueSftpTransfersLocked(std::vector<SftpTransferSnapshot> transfers) {
  if (!listener_) return;
  Snapshot s = SnapshotLocked();
  s.type = "sftpTransfers";
  s.transfers = std::move(transfers);
  MutexLock d(deliver_mu_);
  outbox_.emplace_back(listener_, s.JSON());
}

void Bridge::DeliverPending() {
  {
    MutexLock d(deliver_mu_);
    if (delivering_) return;  // the caller that is delivering takes ours too
    delivering_ = true;
  }
  for (;;) {
    std::pair<std::shared_ptr<StatusListener>, std::string> item;
    {
      MutexLock d(deliver_mu_);
      if (outbox_.empty()) {
        delivering_ = false;
        return;
      }
      item = std::move(outbox_.front());
      outbox_.pop_front();
    }
    item.first->OnStatus(item.second);
  }
}

std::string Bridge::TunName() {
  std::shared_ptr<Run> run;
  {
    MutexLock l(mu_);
    run = run_;
  }
  if (!run) return "";
  return run->srv->TunName();
}

// ---- logging ----

std::shared_ptr<BackendLogSink> Bridge::Sink() {
  MutexLock l(sink_mu_);
  return sink_;
}

void Bridge::BackendLogKeyed(const std::string& key, std::string_view text) {
  const Time now = Now();
  LogThrottle::Admission a = throttle_.Admit(key, now);
  if (!a.admitted) return;
  std::string line(text);
  if (a.suppressed > 0) line += Sprintf(" [+%d similar suppressed in the last %s]", a.suppressed, "30s");
  ProcessLog("halvern/backend: " + line);
  logs_.Append("backend", line, now);
  if (auto s = Sink()) s->Write(line, now);
}

void Bridge::BackendLogAlways(std::string_view text) {
  const Time now = Now();
  ProcessLog(Sprintf("halvern/backend: %s", text));
  logs_.Append("backend", text, now);
  if (auto s = Sink()) s->Write(text, now);
}

void Bridge::OnDeskCapturerLog(std::string key, std::string_view line) {
  if (line.empty()) return;
  if (key.empty()) key = "deskcap: <unkeyed>";
  BackendLogKeyed(key, line);
}

namespace {
constexpr std::string_view kAuthLoopPrefix = "To start this qvnet server, restart with QV_AUTHKEY set, or go to: ";

std::string TrimURL(std::string_view url) {
  while (!url.empty() && (url.back() == '.' || url.back() == ',' || url.back() == ')')) url.remove_suffix(1);
  return std::string(url);
}
}  // namespace

void Bridge::UserLine(std::string_view text) {
  const Time now = Now();
  ProcessLog(Sprintf("halvern/user: %s", text));
  logs_.Append("user", text, now);
  if (auto s = Sink()) s->Write("[user] " + std::string(text), now);
  // Only the server's auth-loop line carries the login URL; other lines may
  // quote any URL.
  const size_t at = text.find(kAuthLoopPrefix);
  if (at == std::string_view::npos) return;
  std::string_view rest = text.substr(at + kAuthLoopPrefix.size());
  if (!(rest.starts_with("https://") || rest.starts_with("http://"))) return;
  const size_t end = rest.find_first_of(" \t\r\n\v\f");
  CaptureLoginURL(TrimURL(rest.substr(0, end)));
}

void Bridge::CaptureLoginURL(std::string url) {
  {
    MutexLock l(login_mu_);
    pending_login_url_ = std::move(url);
  }
  // While UpWithTUN holds mu_ across the start, it applies the URL after
  // releasing mu_; taking mu_ here could deadlock against the start.
  if (!starting_.load()) ApplyPendingLoginURL();
}

void Bridge::ApplyPendingLoginURL() {
  std::optional<std::string> url;
  {
    MutexLock l(login_mu_);
    url = std::exchange(pending_login_url_, std::nullopt);
  }
  if (!url) return;
  {
    MutexLock l(mu_);
    if (state_ == "Starting" || state_ == "NeedsLogin") {
      login_url_ = *url;
      state_ = "NeedsLogin";
    }
  }
  Emit();
}

// ---- notifications ----

namespace {
bool OffersExit(const corvcfg::NodeView& v) {
  if (!v.Valid() || !v->AllowedIPs) return false;
  return qvaddr::ContainsExitRoutes(*v->AllowedIPs);
}

// The engine calls a notification leads to (the DNS refresh, the exit node's
// auto-clear), off the watch and in order, on one long-lived worker.
CallbackPool& sideWork() {
  static CallbackPool& pool = CallbackPool::ForProcess({.name = "bridge-side-work", .max_workers = 1});
  return pool;
}
}  // namespace

bool Bridge::ApplyIPNNotify(const ipn::Notify& n, const std::shared_ptr<MeshServer>& srv) {
  std::vector<std::string> notes;
  std::optional<std::string> browse_url;
  std::vector<corvcfg::NodeID> fetch;
  uint64_t gen = 0;
  bool dns_due = false;
  std::string auto_cleared;
  {
    MutexLock l(mu_);
    if (!run_ || run_->srv != srv) return false;
    if (n.Prefs.Valid()) applyPrefsLocked(*n.Prefs, &notes);
    const bool seen_before = netmap_peer_view_seen_;
    if (n.InitialStatus) {
      fetch = SeedNetmapLocked(*n.InitialStatus);
      dns_due = true;
    }
    if (n.SelfChange.Valid()) {
      corvnet_prefixes_.clear();
      if (n.SelfChange->Addresses) corvnet_prefixes_ = *n.SelfChange->Addresses;
      dns_due = true;
    }
    const bool peers_changed = (n.PeersChanged && !n.PeersChanged->empty()) || (n.PeersRemoved && !n.PeersRemoved->empty());
    if (peers_changed) auto_cleared = applyPeersLocked(n, seen_before, &notes);
    if (n.PeerChangedPatch) {
      for (const corvcfg::PeerChange& pc : *n.PeerChangedPatch) fetch.push_back(pc.NodeID);
    }
    gen = netmap_gen_;
    if (n.State) applyStateLocked(*n.State, &notes);
    if (n.BrowseToURL && !n.BrowseToURL->empty()) browse_url = *n.BrowseToURL;
  }
  for (const std::string& note : notes) userLogf("%s", note);
  if (!auto_cleared.empty()) clearLostExitNode(srv);
  if (dns_due) sideWork().Submit([self = shared_from_this(), srv] { self->RefreshDNS(srv); });
  if (!fetch.empty()) RefreshPeers(srv, std::move(fetch), gen);
  if (browse_url) {
    {
      MutexLock l(mu_);
      if (run_ && run_->srv == srv && (state_ == "Starting" || state_ == "NeedsLogin")) {
        login_url_ = *browse_url;
        state_ = "NeedsLogin";
      }
    }
  }
  Emit();
  return true;
}

void Bridge::applyPrefsLocked(const ipn::Prefs& p, std::vector<std::string>* notes) {
  const bool was = advertise_exit_;
  accept_routes_ = p.RouteAll;
  std::vector<netip::Prefix> adv;
  if (p.AdvertiseRoutes) adv = *p.AdvertiseRoutes;
  if (!p.ExitNodeID.empty() || !advertise_exit_) advertise_exit_ = qvaddr::ContainsExitRoutes(adv);
  if (advertise_exit_ != was) {
    notes->push_back(Sprintf("exit-node: advertiseExit toggled %v -> %v (from ipn.Prefs)", was, advertise_exit_));
  }
  if (!p.ExitNodeID.empty() && p.ExitNodeID.str() != exit_node_auto_cleared_) exit_node_id_ = p.ExitNodeID.str();
  advertise_routes_.clear();
  for (const netip::Prefix& r : adv) {
    if (r.bits() != 0) advertise_routes_.push_back(r.String());
  }
}

std::string Bridge::applyPeersLocked(const ipn::Notify& n, bool seen_before, std::vector<std::string>* notes) {
  const bool cache_existed = netmap_peers_.has_value();
  std::map<std::string, bool> offered;
  if (cache_existed) {
    for (const auto& [id, v] : *netmap_peers_) offered[id] = OffersExit(v);
  }
  netmap_peer_view_seen_ = true;
  if (n.PeersChanged) {
    for (const corvcfg::NodeView& v : *n.PeersChanged) UpsertPeerLocked(v);
  }
  if (n.PeersRemoved && !n.PeersRemoved->empty()) removePeersLocked(*n.PeersRemoved);
  std::vector<corvcfg::NodeView> current;
  if (netmap_peers_) {
    for (const std::string& id : netmap_peer_order_) {
      auto it = netmap_peers_->find(id);
      if (it != netmap_peers_->end()) current.push_back(it->second);
    }
  }
  if (cache_existed) {
    for (const corvcfg::NodeView& v : current) {
      const std::string id = v->StableID.str();
      const bool now = OffersExit(v);
      auto it = offered.find(id);
      const bool before = it != offered.end() && it->second;
      if (now != before) {
        notes->push_back(Sprintf("exit-node: peer %s (%s) %s exit routes (selected=%v)", id, v->Name,
                                 now ? "now offers" : "withdrew", id == exit_node_id_));
      }
    }
  }
  return checkExitNodeLocked(current, seen_before, notes);
}

void Bridge::removePeersLocked(const std::vector<corvcfg::NodeID>& removed_ids) {
  std::vector<std::string> keep;
  for (const std::string& id : netmap_peer_order_) {
    auto it = netmap_node_ids_.find(id);
    bool removed = false;
    if (it != netmap_node_ids_.end()) {
      for (const corvcfg::NodeID& r : removed_ids) removed = removed || r == it->second;
    }
    if (removed) {
      netmap_node_ids_.erase(id);
      if (netmap_peers_) netmap_peers_->erase(id);
    } else {
      keep.push_back(id);
    }
  }
  netmap_peer_order_ = std::move(keep);
}

std::string Bridge::checkExitNodeLocked(const std::vector<corvcfg::NodeView>& current, bool seen_before,
                                        std::vector<std::string>* notes) {
  if (exit_node_id_.empty()) return "";
  auto [found, offers] = ScanExitNodePeer(current, exit_node_id_);
  if (offers) {
    exit_node_confirmed_ = true;
    return "";
  }
  if (!exit_node_confirmed_ && !seen_before) return "";
  const std::string auto_cleared = exit_node_id_;
  exit_node_auto_cleared_ = exit_node_id_;
  exit_node_lost_ = exit_node_id_;
  exit_node_id_.clear();
  exit_node_confirmed_ = false;
  notes->push_back(Sprintf("exit-node: auto-cleared — peer %s %s", auto_cleared,
                           found ? "is no longer an exit node" : "went offline"));
  return auto_cleared;
}

void Bridge::applyStateLocked(ipn::State st, std::vector<std::string>* notes) {
  if (st == ipn::State::NeedsLogin && (state_ == "Running" || state_ == "Starting")) {
    notes->push_back(Sprintf("ipn state transition: %v", ipn::StateName(st)));
    state_ = "NeedsLogin";
  } else if (st == ipn::State::Stopped && state_ != "Stopped") {
    notes->push_back(Sprintf("ipn state transition: %v", ipn::StateName(st)));
    state_ = "Stopped";
  }
}

void Bridge::clearLostExitNode(const std::shared_ptr<MeshServer>& srv) {
  SaveRoutePrefs();
  std::weak_ptr<Bridge> weak = weak_from_this();
  sideWork().Submit([weak, srv] {
    ipn::MaskedPrefs mp;
    mp.ExitNodeIDSet = true;
    auto [ctx, cancel] = WithTimeout(Background(), std::chrono::seconds(10));
    Result<ipn::Prefs> r = srv->EditPrefs(ctx, mp);
    cancel();
    if (auto b = weak.lock(); b && !r.ok()) b->userLogf("exit-node: auto-clear EditPrefs failed: %v", r.error());
  });
}

}  // namespace halvern::bridge
