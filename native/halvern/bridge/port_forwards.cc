// Port forwards: a loopback port of this device to a peer's service, with
// the fixed local port of each target; and what the forwards share.
#include "base/ascii.h"
#include "halvern/bridge/port_forwards.h"

#include <algorithm>
#include <set>
#include <tuple>
#include <utility>

#include <nlohmann/json.hpp>

#include "halvern/bridge/forward.h"
#include "halvern/bridge/relay.h"
#include "net/netio/accept_loop.h"
#include "types/logger/lines.h"

namespace halvern::bridge {
namespace {

constexpr Duration kForwardIdle = std::chrono::minutes(30);
constexpr Duration kIdleCheck = std::chrono::minutes(1);
constexpr Duration kKeeperEvery = std::chrono::minutes(5);
constexpr Duration kMeshDialLimit = std::chrono::seconds(15);

// "31m5s": whole seconds as hours, minutes and seconds.
std::string IdleText(Duration d) {
  int64_t s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  const int64_t h = s / 3600;
  const int64_t m = (s % 3600) / 60;
  s %= 60;
  if (h > 0) return Sprintf("%dh%dm%ds", h, m, s);
  if (m > 0) return Sprintf("%dm%ds", m, s);
  return Sprintf("%ds", s);
}

const netip::Addr& Loopback4() {
  static const netip::Addr a = netip::MustParseAddr("127.0.0.1");
  return a;
}

}  // namespace

std::string OpenResult(const std::string& token, int64_t port, const std::string& error) {
  nlohmann::ordered_json j;
  j["ok"] = error.empty();
  if (!token.empty()) j["token"] = token;
  if (port != 0) j["localPort"] = port;
  if (!error.empty()) j["error"] = error;
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

PortForwards::PortForwards(MeshServices& services, const connlimit::Limits& limits)
    : services_(services),
      ingress_limiter_("ingress-forward", limits, logger::Logf([&services](std::string_view f, logger::Args a) {
                         std::string line;
                         fmt_internal::Format(line, f, a, nullptr);
                         services.UserLine(line);
                       })) {}

void PortForwards::LoadPortAssignments(const std::string& dir) {
  std::optional<PortMap> m = ReadForwardPorts(dir);
  if (!m) return;
  MutexLock l(mu_);
  port_assignments_ = std::move(*m);
  port_assignments_dirty_ = false;
}

void PortForwards::persistPortAssignmentsLocked(const std::string& dir) {
  if (!port_assignments_dirty_ || !port_assignments_) return;
  port_assignments_dirty_ = false;
  WriteForwardPortsAsync(dir, *port_assignments_);
}

Result<int> PortForwards::assignFixedPortLocked(const std::string& target) {
  if (!port_assignments_) port_assignments_.emplace();
  PortMap& m = *port_assignments_;
  if (auto it = m.find(target); it != m.end() && IsLoopbackPortFree(it->second)) return it->second;
  const int base = HashedPort(target);
  std::set<int> others;
  for (const auto& [t, p] : m) {
    if (t != target) others.insert(p);
  }
  for (int i = 0; i < kFixedPortCount; ++i) {
    int cand = base + i;
    if (cand > kFixedPortLast) cand -= kFixedPortCount;
    if (others.contains(cand) || !IsLoopbackPortFree(cand)) continue;
    m[target] = cand;
    port_assignments_dirty_ = true;
    return cand;
  }
  return Errorf("no free port in %d-%d", kFixedPortFirst, kFixedPortLast);
}

std::string PortForwards::OpenPort(const std::string& host, int32_t port, int32_t requested_local_port) {
  if (ascii::TrimSpace(host).empty()) {
    services_.UserLogf("port-forward: refused, host is required");
    return OpenResult("", 0, "host is required");
  }
  if (port <= 0) {
    services_.UserLogf("port-forward: refused, port %d is not positive", port);
    return OpenResult("", 0, "port must be positive");
  }
  if (requested_local_port < 0 || requested_local_port > 65535) {
    services_.UserLogf("port-forward: refused, requestedLocalPort=%d out of range", requested_local_port);
    return OpenResult("", 0, "requestedLocalPort must be 0 (auto) or 1-65535");
  }
  const MeshRun run = services_.CurrentRun();
  if (!run.srv) {
    services_.UserLogf("port-forward: refused, tunnel not running (peer=%s:%d)", host, port);
    return OpenResult("", 0, "tunnel not running");
  }
  const std::string target = JoinTarget(host, port);
  std::shared_ptr<LocalListener> ln;
  std::vector<std::string> lines;  // user-log lines, written once mu_ is free
  std::optional<std::string> done;
  {
    MutexLock l(mu_);
    done = listenLocked(target, requested_local_port, &ln, &lines);
  }
  for (const std::string& line : lines) services_.UserLine(line);
  if (done) return *done;

  auto e = std::make_shared<ForwardEntry>();
  e->local_ln = ln;
  e->local_port = ln->Addr().port();
  std::tie(e->ctx, e->cancel) = WithCancel(Background());
  {
    MutexLock el(e->mu);
    e->target = target;
    e->last_active = now();
  }
  std::string token;
  {
    MutexLock l(mu_);
    // A concurrent open of the same target won: use its forward.
    if (auto hit = egress_tcp_.Lookup(target)) {
      e->Close();
      return OpenResult(hit->first, hit->second->local_port, "");
    }
    token = egress_tcp_.Put(target, e);
    persistPortAssignmentsLocked(run.dir);
  }
  services_.Tasks()->Go("fwd-accept", [this, e, token, srv = run.srv] { runForward(e, token, srv); });
  services_.UserLogf("port-forward: %s open on 127.0.0.1:%d → %s", token, e->local_port, target);
  return OpenResult(token, e->local_port, "");
}

std::optional<std::string> PortForwards::listenLocked(const std::string& target, int32_t requested_local_port,
                                                      std::shared_ptr<LocalListener>* ln,
                                                      std::vector<std::string>* lines) {
  if (auto hit = egress_tcp_.Lookup(target)) {
    hit->second->Touch(now());
    const int32_t lp = hit->second->local_port;
    lines->push_back(Sprintf("port-forward: reusing %s on 127.0.0.1:%d → %s", hit->first, lp, target));
    return OpenResult(hit->first, lp, "");
  }
  if (requested_local_port > 0) {
    if (port_assignments_) {
      for (const auto& [t, p] : *port_assignments_) {
        if (p == requested_local_port && t != target) {
          lines->push_back(Sprintf("port-forward: refused, requested port %d already used by %s",
                                  requested_local_port, t));
          return OpenResult("", 0,
                            Sprintf("local port %d is already used by another mapping", requested_local_port));
        }
      }
    }
    Result<std::shared_ptr<LocalListener>> r =
        LocalListener::Listen(netip::AddrPort(Loopback4(), static_cast<uint16_t>(requested_local_port)));
    if (!r.ok()) {
      lines->push_back(
          Sprintf("port-forward: requested local port %d unavailable: %v", requested_local_port, r.error()));
      return OpenResult("", 0, Sprintf("local port %d unavailable: %v", requested_local_port, r.error()));
    }
    *ln = *r;
    if (!port_assignments_) port_assignments_.emplace();
    int& slot = (*port_assignments_)[target];
    if (slot != requested_local_port) {
      slot = requested_local_port;
      port_assignments_dirty_ = true;
    }
    return std::nullopt;
  }
  if (Result<int> fixed = assignFixedPortLocked(target); fixed.ok()) {
    Result<std::shared_ptr<LocalListener>> r =
        LocalListener::Listen(netip::AddrPort(Loopback4(), static_cast<uint16_t>(*fixed)));
    if (r.ok()) {
      *ln = *r;
      return std::nullopt;
    }
    lines->push_back(
        Sprintf("port-forward: fixed port %d unavailable (%v), falling back to random", *fixed, r.error()));
  }
  Result<std::shared_ptr<LocalListener>> r = LocalListener::Listen(netip::AddrPort(Loopback4(), 0));
  if (!r.ok()) {
    lines->push_back(Sprintf("port-forward: fallback random listen failed: %v", r.error()));
    return OpenResult("", 0, Sprintf("listen: %v", r.error()));
  }
  *ln = *r;
  return std::nullopt;
}

void PortForwards::watchIdle(std::shared_ptr<ForwardEntry> e, std::string token) {
  const std::shared_ptr<qvtime::Clock> clock = services_.Clock();
  qvtime::Ticker t = clock->NewTicker(kIdleCheck);
  for (;;) {
    if (Select(Recv(t.C), Recv(e->ctx.Done())) == 1) break;
    const Duration idle = clock->Since(e->LastActive());
    if (idle > kForwardIdle) {
      services_.UserLogf("port-forward: %s idle for %s, closing", token, IdleText(idle));
      ClosePort(token);
      break;
    }
  }
  t.ctl->Stop();
}

void PortForwards::runForward(std::shared_ptr<ForwardEntry> e, std::string token, std::shared_ptr<MeshServer> srv) {
  Task watcher = Go("fwd-idle", [this, e, token] { watchIdle(e, token); });
  netio::AcceptLoop(
      "port-forward " + token, *e->local_ln,
      [&](std::shared_ptr<LocalConn> c) {
        if (Error err = CheckSameUser(*c)) {
          services_.BackendLogf("port-forward %s: refused local connection from %s: %v", token,
                                c->RemoteAddr().String(), err);
          (void)c->Close();
          return;
        }
        e->Touch(now());
        std::shared_ptr<netio::Conn> conn = std::move(c);
        if (Error err = services_.Tasks()->TryGo("fwd-conn",
                                                 [this, e, token, srv, conn] { proxyConn(e, token, srv, conn); })) {
          services_.BackendLogf("port-forward %s: refused local connection: %v", token, err);
          (void)conn->Close();
        }
      },
      logger::AsLines(MeshBackendLogf(services_)));
  watcher.Join();
}

void PortForwards::proxyConn(std::shared_ptr<ForwardEntry> e, const std::string& token, std::shared_ptr<MeshServer> srv,
                             std::shared_ptr<netio::Conn> c) {
  const std::string target = e->Target();
  auto [dctx, dcancel] = WithTimeout(e->ctx, kMeshDialLimit);
  Result<std::shared_ptr<netio::Conn>> peer = srv->Dial(dctx, "tcp", target);
  dcancel();
  if (!peer.ok()) {
    services_.UserLogf("port-forward %s: dial %s failed: %v", token, target, peer.error());
    (void)c->Close();
    return;
  }
  RelayOptions o;
  o.ctx = e->ctx;
  o.clock = services_.Clock();
  o.keep_every = kKeeperEvery;
  o.keep = [this, e] { e->Touch(now()); };
  Relay(c, *peer, std::move(o));
  (void)(*peer)->Close();
  (void)c->Close();
}

std::string PortForwards::ClosePort(const std::string& token) {
  std::optional<std::shared_ptr<ForwardEntry>> e;
  {
    MutexLock l(mu_);
    e = egress_tcp_.Remove(token);
    if (!e) e = ingress_tcp_.Remove(token);
  }
  if (e) {
    (*e)->Close();
    services_.UserLogf("port-forward: %s closed", token);
    services_.StatusChanged();
  }
  return R"({"ok":true})";
}

std::string PortForwards::ActiveJSON() {
  struct Item {
    std::string token, target;
    int64_t port;
  };
  std::vector<Item> items;
  {
    MutexLock l(mu_);
    egress_tcp_.ForEach([&](const std::string& t, const std::shared_ptr<ForwardEntry>& e) {
      items.push_back({t, e->Target(), e->local_port});
    });
    ingress_tcp_.ForEach([&](const std::string& t, const std::shared_ptr<ForwardEntry>& e) {
      items.push_back({t, e->Target(), e->local_port});
    });
  }
  std::stable_sort(items.begin(), items.end(), [](const Item& a, const Item& b) { return a.target < b.target; });
  nlohmann::ordered_json j;
  j["byTarget"] = nlohmann::ordered_json::object();
  j["withToken"] = nlohmann::ordered_json::array();
  for (const Item& it : items) {
    j["byTarget"][it.target] = it.port;
    j["withToken"].push_back({{"token", it.token}, {"target", it.target}, {"localPort", it.port}});
  }
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

void PortForwards::CloseAll() {
  std::vector<std::pair<std::string, std::shared_ptr<ForwardEntry>>> egress, ingress;
  std::vector<std::pair<std::string, CancelFunc>> udp;
  {
    MutexLock l(mu_);
    egress = egress_tcp_.Drain();
    ingress = ingress_tcp_.Drain();
    udp = ingress_udp_.Drain();
  }
  for (auto& [token, e] : egress) {
    e->Close();
    services_.UserLogf("port-forward: %s closed (tunnel down)", e->Target());
  }
  for (auto& [token, e] : ingress) {
    e->Close();
    services_.UserLogf("ingress-forward: %s closed (tunnel down)", e->Target());
  }
  for (auto& [token, cancel] : udp) cancel();
}

}  // namespace halvern::bridge
