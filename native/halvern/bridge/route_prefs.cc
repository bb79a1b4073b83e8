// Exit node and route preferences: the setters, the file that keeps them
// across starts, and its restore.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "base/ascii.h"
#include "halvern/bridge/bridge.h"
#include "halvern/bridge/bridge_internal.h"
#include "net/qvaddr/qvaddr.h"

namespace halvern::bridge {
namespace {

constexpr std::string_view kRoutePrefsFile = "route_prefs.json";
constexpr std::string_view kConflictText = "advertise an exit node and use";

std::string Envelope(const Error& err, std::string_view code = "") {
  nlohmann::json j;
  j["ok"] = !err;
  if (err) j["error"] = err.Message();
  if (err && !code.empty()) j["errorCode"] = code;
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string OK() { return R"({"ok":true})"; }

// The error code of a refused exit-node edit, or empty.
std::string ClassifyExitNodeEditError(std::string_view action, const Error& err) {
  if (!err || err.Message().find(kConflictText) == std::string::npos) return "";
  if (action == "use") return "exit_node_use_conflicts_advertise";
  if (action == "advertise") return "exit_node_advertise_conflicts_use";
  return "";
}

}  // namespace

RoutePrefs ParseRoutePrefs(std::string_view text) {
  RoutePrefs p;
  nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (!j.is_object()) return p;
  if (auto it = j.find("advertiseRoutes"); it != j.end() && it->is_array()) {
    for (const auto& r : *it) {
      if (r.is_string()) p.advertise_routes.push_back(r.get<std::string>());
    }
  }
  if (auto it = j.find("advertiseExit"); it != j.end() && it->is_boolean()) p.advertise_exit = it->get<bool>();
  if (auto it = j.find("acceptRoutes"); it != j.end() && it->is_boolean()) p.accept_routes = it->get<bool>();
  if (auto it = j.find("exitNodeID"); it != j.end() && it->is_string()) p.exit_node_id = it->get<std::string>();
  return p;
}

RoutePrefs ReadRoutePrefs(const std::string& engine_dir) {
  std::ifstream f(engine_dir + "/" + std::string(kRoutePrefsFile), std::ios::binary);
  if (!f) return {};
  std::ostringstream ss;
  ss << f.rdbuf();
  return ParseRoutePrefs(ss.str());
}

Error WriteRoutePrefs(const std::string& engine_dir, const RoutePrefs& p) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  if (!p.advertise_routes.empty()) j["advertiseRoutes"] = p.advertise_routes;
  if (p.advertise_exit) j["advertiseExit"] = true;
  if (p.accept_routes) j["acceptRoutes"] = true;
  if (!p.exit_node_id.empty()) j["exitNodeID"] = p.exit_node_id;
  const std::string data = j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  const std::string path = engine_dir + "/" + std::string(kRoutePrefsFile);
  const std::string tmp = path + ".tmp";
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return Errorf("open %s: %s", tmp, std::strerror(errno));
  ::fchmod(fd, 0600);
  size_t off = 0;
  while (off < data.size()) {
    const ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int e = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return Errorf("write %s: %s", tmp, std::strerror(e));
    }
    off += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) {
    const int e = errno;
    ::unlink(tmp.c_str());
    return Errorf("close %s: %s", tmp, std::strerror(e));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int e = errno;
    ::unlink(tmp.c_str());
    return Errorf("rename %s: %s", tmp, std::strerror(e));
  }
  return {};
}

std::string PersistedExitNodeID(const std::string& state_dir, const std::string&) {
  Result<std::string> dir = ResolveStateDir(state_dir);
  if (!dir.ok()) return "";
  RoutePrefs p = ReadRoutePrefs(*dir);
  return p.advertise_exit ? "" : p.exit_node_id;
}

Result<std::vector<netip::Prefix>> ParseAdvertiseRoutes(const std::vector<std::string>& routes, bool advertise_exit) {
  std::vector<netip::Prefix> out;
  for (const std::string& r : routes) {
    Result<netip::Prefix> p = netip::ParsePrefix(r);
    if (!p.ok()) return Errorf("bad CIDR %q: %w", r, p.error());
    if (p->bits() == 0) return Errorf("unexpected /0 subnet %q (exit node is tracked separately)", r);
    out.push_back(*p);
  }
  if (advertise_exit) {
    out.push_back(netip::MustParsePrefix("0.0.0.0/0"));
    out.push_back(netip::MustParsePrefix("::/0"));
  }
  return out;
}

std::pair<bool, bool> ScanExitNodePeer(const std::vector<corvcfg::NodeView>& peers, const std::string& id) {
  for (const corvcfg::NodeView& v : peers) {
    if (!v.Valid() || v->StableID.str() != id) continue;
    bool offers = false;
    if (v->AllowedIPs) {
      for (const netip::Prefix& p : *v->AllowedIPs) offers = offers || p.bits() == 0;
    }
    return {true, offers};
  }
  return {false, false};
}

void Bridge::SaveRoutePrefs(std::optional<bool> advertise_exit) {
  Result<std::string> dir = ResolveStateDir(state_dir_, opts_.user_config_dir);
  if (!dir.ok()) return;
  RoutePrefs p;
  {
    MutexLock l(mu_);
    p.advertise_routes = advertise_routes_;
    p.advertise_exit = advertise_exit.value_or(advertise_exit_);
    p.accept_routes = accept_routes_;
    p.exit_node_id = exit_node_id_;
  }
  if (Error err = WriteRoutePrefs(*dir, p)) backendLogf("route-prefs: save failed: %v", err);
}

void Bridge::RestoreRoutePrefs(const std::shared_ptr<MeshServer>& srv, const std::string& dir) {
  RoutePrefs p = ReadRoutePrefs(dir);
  if (p.Empty()) return;
  if (Error err = srv->Start()) {
    backendLogf("route-prefs: restore: no LocalClient: %v", err);
    return;
  }
  Result<std::vector<netip::Prefix>> routes = ParseAdvertiseRoutes(p.advertise_routes, p.advertise_exit);
  if (!routes.ok()) {
    backendLogf("route-prefs: restore: %v", routes.error());
    return;
  }
  ipn::MaskedPrefs mp;
  mp.Prefs.RouteAll = p.accept_routes;
  mp.Prefs.AdvertiseRoutes = *routes;
  mp.RouteAllSet = true;
  mp.AdvertiseRoutesSet = true;
  if (Result<ipn::Prefs> r = srv->EditPrefs(Background(), mp); !r.ok()) {
    backendLogf("route-prefs: restore: advertise/accept EditPrefs failed: %v", r.error());
  }
  if (!p.exit_node_id.empty()) {
    if (!p.advertise_exit) {
      ipn::MaskedPrefs e;
      e.Prefs.ExitNodeID = corvcfg::StableNodeID(p.exit_node_id);
      e.Prefs.ExitNodeAllowLANAccess = true;
      e.ExitNodeIDSet = true;
      e.ExitNodeAllowLANAccessSet = true;
      if (Result<ipn::Prefs> r = srv->EditPrefs(Background(), e); !r.ok()) {
        backendLogf("route-prefs: restore: exit-node EditPrefs failed: %v", r.error());
      }
    } else {
      userLogf("route-prefs: ignoring persisted exitNodeID=%s because this node advertises itself as an exit node",
               p.exit_node_id);
    }
  }
  userLogf("route-prefs: restored advertiseRoutes=%v advertiseExit=%v acceptRoutes=%v exitNodeID=%s",
           p.advertise_routes, p.advertise_exit, p.accept_routes, p.exit_node_id);
}

std::string Bridge::SetExitNode(const std::string& id) {
  if (id.empty()) {
    clearExitNode();
    return OK();
  }
  std::string old;
  {
    MutexLock l(mu_);
    old = exit_node_id_;
  }
  Result<std::shared_ptr<MeshServer>> srv = StartedServer();
  if (!srv.ok()) return Envelope(srv.error());
  ipn::MaskedPrefs mp;
  mp.Prefs.ExitNodeID = corvcfg::StableNodeID(id);
  mp.Prefs.ExitNodeAllowLANAccess = true;
  mp.ExitNodeIDSet = true;
  mp.ExitNodeAllowLANAccessSet = true;
  Result<ipn::Prefs> r = (*srv)->EditPrefs(Background(), mp);
  if (!r.ok()) return Envelope(r.error(), ClassifyExitNodeEditError("use", r.error()));
  userLogf("exit-node: prefs accepted exitNodeID=%q routeAll=%v", r->ExitNodeID.str(), r->RouteAll);
  if (Result<ipnstate::Status> st = (*srv)->Status(Background()); st.ok()) logExitNodeStatus(id, *st);
  {
    MutexLock l(mu_);
    exit_node_id_ = id;
    exit_node_confirmed_ = false;
    exit_node_auto_cleared_.clear();
    exit_node_lost_.clear();
  }
  Emit();
  // A first selection leaves direct connections alone; a change re-routes
  // the open ones through the new exit node.
  if (!old.empty() && old != id) {
    const int closed = closeAllProxyConns();
    backendLogf("exit-node: changed %s -> %s, closed %d proxy conns to re-route via new exit", old, id, closed);
  }
  SaveRoutePrefs();
  return OK();
}

void Bridge::clearExitNode() {
  bool have_server = false;
  {
    MutexLock l(mu_);
    have_server = run_ != nullptr;
  }
  // Connections through the old exit node hold its /0 route in the engine.
  const int closed = closeAllProxyConns();
  {
    MutexLock l(mu_);
    exit_node_id_.clear();
    exit_node_confirmed_ = false;
    exit_node_lost_.clear();
  }
  Emit();
  SaveRoutePrefs();
  if (Result<std::shared_ptr<MeshServer>> srv = StartedServer(); srv.ok()) {
    ipn::MaskedPrefs mp;
    mp.ExitNodeIDSet = true;
    (void)(*srv)->EditPrefs(Background(), mp);
  }
  if (closed > 0) backendLogf("exit-node: cleared, closed %d proxy conns to free wgengine /0", closed);
  userLogf("exit-node: cleared (tunnel was %s)", have_server ? "running" : "not running");
}

void Bridge::logExitNodeStatus(const std::string& id, const ipnstate::Status& st) {
  bool found = false;
  size_t count = 0;
  if (st.Peer) {
    count = st.Peer->size();
    for (const auto& [key, ps] : *st.Peer) {
      if (!ps || ps->ID.str() != id) continue;
      found = true;
      std::string allowed = "<nil>";
      if (ps->AllowedIPs) {
        std::vector<std::string> texts;
        for (size_t i = 0; i < ps->AllowedIPs->Len(); ++i) texts.push_back(ps->AllowedIPs->At(i).String());
        allowed = Sprintf("%v", texts);
      }
      userLogf("exit-node: peer %s (%s) online=%v exitOption=%v allowedIPs=%s", id, ps->HostName, ps->Online,
               ps->ExitNodeOption, allowed);
      break;
    }
  }
  if (!found) {
    userLogf("exit-node: WARNING peer id=%q not present in netmap (%d peers known) — traffic will be blackholed", id,
             static_cast<int64_t>(count));
  }
  if (st.ExitNodeStatus) {
    std::vector<std::string> ips;
    if (st.ExitNodeStatus->CorvaneIPs) {
      for (const netip::Prefix& p : *st.ExitNodeStatus->CorvaneIPs) ips.push_back(p.String());
    }
    userLogf("exit-node: status id=%s online=%v corvaneIPs=%v", st.ExitNodeStatus->ID.str(),
             st.ExitNodeStatus->Online, ips);
  } else {
    userLogf("exit-node: status is nil — qvnet has no active exit node");
  }
}

std::string Bridge::SetAdvertiseExitNode(bool on) {
  Result<std::shared_ptr<MeshServer>> srv = StartedServer();
  if (!srv.ok()) return Envelope(srv.error());
  Result<ipn::Prefs> cur = (*srv)->GetPrefs(Background());
  if (!cur.ok()) return Envelope(cur.error());
  ipn::Prefs copy = *cur;
  copy.SetAdvertiseExitNode(on);
  ipn::MaskedPrefs mp;
  mp.Prefs.AdvertiseRoutes = copy.AdvertiseRoutes;
  mp.AdvertiseRoutesSet = true;
  Result<ipn::Prefs> r = (*srv)->EditPrefs(Background(), mp);
  if (!r.ok()) return Envelope(r.error(), ClassifyExitNodeEditError("advertise", r.error()));
  {
    MutexLock l(mu_);
    advertise_exit_ = on;
  }
  Emit();
  SaveRoutePrefs(on);
  userLogf("exit-node: advertiseExitNode=%v (this node is%s offering exit service)", on, on ? " now" : " no longer");
  if (on) {
    // Gives the engine a moment to announce the offer before the host reads
    // the peers again.
    qvtime::Timer t = clock_->NewTimer(std::chrono::seconds(1));
    t.C.Recv();
  }
  return OK();
}

std::string Bridge::SetAdvertiseRoutes(const std::string& routes) {
  Result<std::shared_ptr<MeshServer>> srv = StartedServer();
  if (!srv.ok()) return Envelope(srv.error());
  std::vector<netip::Prefix> parsed;
  size_t start = 0;
  for (;;) {
    const size_t comma = routes.find(',', start);
    const std::string piece(
        ascii::TrimSpace(std::string_view(routes).substr(start, comma == std::string::npos ? std::string::npos : comma - start)));
    if (!piece.empty()) {
      Result<netip::Prefix> p = netip::ParsePrefix(piece);
      if (!p.ok()) return Envelope(Errorf("bad CIDR %q: %v", piece, p.error()));
      if (p->bits() == 0) return Envelope(Errorf("use SetAdvertiseExitNode for %q, not SetAdvertiseRoutes", piece));
      parsed.push_back(*p);
    }
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  Result<ipn::Prefs> cur = (*srv)->GetPrefs(Background());
  if (!cur.ok()) return Envelope(cur.error());
  std::vector<netip::Prefix> next = parsed;
  if (cur->AdvertiseRoutes) {
    for (const netip::Prefix& p : *cur->AdvertiseRoutes) {
      if (p.bits() == 0) next.push_back(p);
    }
  }
  ipn::MaskedPrefs mp;
  mp.Prefs.AdvertiseRoutes = next;
  mp.AdvertiseRoutesSet = true;
  if (Result<ipn::Prefs> r = (*srv)->EditPrefs(Background(), mp); !r.ok()) return Envelope(r.error());
  {
    MutexLock l(mu_);
    advertise_routes_.clear();
    for (const netip::Prefix& p : parsed) advertise_routes_.push_back(p.String());
  }
  SaveRoutePrefs();
  return OK();
}

std::string Bridge::SetAcceptRoutes(bool on) {
  Result<std::shared_ptr<MeshServer>> srv = StartedServer();
  if (!srv.ok()) return Envelope(srv.error());
  ipn::MaskedPrefs mp;
  mp.Prefs.RouteAll = on;
  mp.RouteAllSet = true;
  if (Result<ipn::Prefs> r = (*srv)->EditPrefs(Background(), mp); !r.ok()) return Envelope(r.error());
  {
    MutexLock l(mu_);
    accept_routes_ = on;
  }
  SaveRoutePrefs();
  return OK();
}

std::string Bridge::ClearRoutePrefs() {
  {
    MutexLock l(mu_);
    exit_node_id_.clear();
    exit_node_confirmed_ = false;
    exit_node_lost_.clear();
    advertise_exit_ = false;
    accept_routes_ = false;
    advertise_routes_.clear();
  }
  Result<std::string> dir = ResolveStateDir(state_dir_, opts_.user_config_dir);
  if (!dir.ok()) {
    backendLogf("route-prefs: clear: no state dir, in-memory only");
    Emit();
    return OK();
  }
  const std::string path = *dir + "/" + std::string(kRoutePrefsFile);
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    Error err = Errorf("remove %s: %s", path, std::strerror(errno));
    backendLogf("route-prefs: clear: remove failed: %v", err);
    Emit();
    return Envelope(err);
  }
  userLogf("route-prefs: cleared (signOut)");
  Emit();
  return OK();
}

}  // namespace halvern::bridge
