// A fake backend for the peer API's tests: WhoIs maps 127.0.0.x (or the
// hosts of another /24, `peerNet`) to fixed nodes, and the self node's
// addresses include 127.0.0.1 so loopback Host headers pass.
#pragma once

#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "corvcfg/capability.h"
#include "ipn/peerapi/backend.h"
#include "ipn/peerapi/doh.h"
#include "ipn/peerapi/server.h"
#include "net/netio/socket.h"
#include "types/netmap/netmap.h"
#include "wgengine/filter/filter.h"

namespace halvern::peerapi::testing {

inline constexpr int kOwner = 1;
inline constexpr int kOther = 2;

// The peers by source address.
//   127.0.0.1 owner's desktop, 127.0.0.2 owner's laptop, 127.0.0.3 another
//   user's node, 127.0.0.4 another user's node that masquerades this node as
//   100.99.0.1, 127.0.0.5 owner's node marked UnsignedPeerAPIOnly, 127.0.0.6
//   owner's tagged node.
class FakeBackend final : public peerapi::Backend {
 public:
  FakeBackend() { SetSelf(false); }

  void SetSelf(bool debugCap, bool tagged = false) {
    corvcfg::Node n;
    n.ID = corvcfg::NodeID(100);
    n.User = corvcfg::UserID(kOwner);
    n.ComputedName = "self";
    n.Addresses = std::vector<netip::Prefix>{netip::MustParsePrefix("100.64.0.1/32"),
                                             netip::MustParsePrefix("fd7a:115c:a1e0::1/128"),
                                             netip::MustParsePrefix("127.0.0.1/32")};
    if (debugCap) n.CapMap = corvcfg::NodeCapMap{{CapDebug(), {}}};
    if (tagged) n.Tags = std::vector<std::string>{"tag:server"};
    auto nm = std::make_shared<netmap::NetworkMap>();
    nm->SelfNode = corvcfg::NodeView(std::move(n));
    MutexLock lk(mu_);
    nm_ = nm;
  }
  void SetPeerCaps(const std::string& ip, corvcfg::PeerCapMap caps) {
    MutexLock lk(mu_);
    caps_[netip::MustParseAddr(ip)] = std::move(caps);
  }

  static corvcfg::NodeView Peer(int last) {
    corvcfg::Node n;
    n.ID = corvcfg::NodeID(last);
    n.User = corvcfg::UserID(kOwner);
    n.Addresses = std::vector<netip::Prefix>{netip::MustParsePrefix("127.0.0." + std::to_string(last) + "/32")};
    n.ComputedName = "node" + std::to_string(last);
    if (last == 3 || last == 4) n.User = corvcfg::UserID(kOther);
    if (last == 4) n.SelfNodeV4MasqAddrForThisPeer = netip::MustParseAddr("100.99.0.1");
    if (last == 5) n.UnsignedPeerAPIOnly = true;
    if (last == 6) n.Tags = std::vector<std::string>{"tag:ci"};
    return corvcfg::NodeView(std::move(n));
  }
  static corvcfg::UserProfileView Profile(int user) {
    corvcfg::UserProfile p;
    p.ID = corvcfg::UserID(user);
    p.DisplayName = user == kOwner ? "Ann <Owner>" : "Bob";
    return corvcfg::UserProfileView(std::move(p));
  }

  // Backend
  std::optional<WhoIsResult> WhoIs(const std::string&, const netip::AddrPort& ipp) override {
    whoIsCalls++;
    const netip::Addr a = ipp.addr();
    if (!a.Is4() || !peerNet.Contains(a) || a.As4()[3] < 1 || a.As4()[3] > 6) return std::nullopt;
    const int last = a.As4()[3];
    auto node = Peer(last);
    return WhoIsResult{node, Profile(int(node->User.value()))};
  }
  std::shared_ptr<const netmap::NetworkMap> NetMapNoPeers() override {
    MutexLock lk(mu_);
    return nm_;
  }
  std::optional<corvcfg::PeerCapMap> PeerCaps(const netip::Addr& src) override {
    MutexLock lk(mu_);
    auto it = caps_.find(src);
    if (it == caps_.end()) return std::nullopt;
    return it->second;
  }
  bool OfferingExitNode() override { return offeringExitNode; }
  bool OfferingAppConnector() override { return offeringAppConnector; }
  bool allowExitNodeDNSProxyToServeName(std::string_view name) override {
    std::string n(name);
    for (char& c : n) c = char(std::tolower(static_cast<unsigned char>(c)));
    if (n.ends_with('.')) n.pop_back();
    for (const std::string& e : filteredSet) {
      if (e.starts_with(".") ? n.ends_with(e) : n == e) return false;
    }
    return true;
  }
  Error ObserveDNSResponse(std::span<const uint8_t>) override {
    observed++;
    return Error();
  }
  std::shared_ptr<const filter::Filter> GetFilter() override {
    MutexLock lk(mu_);
    return filter_;
  }
  bool OnlyNetstack() override { return onlyNetstack; }
  std::shared_ptr<ipnext::Extension> FindExtension(std::type_index) override { return nullptr; }
  qvd::System* Sys() override { return nullptr; }

  void SetFilter(std::shared_ptr<const filter::Filter> f) {
    MutexLock lk(mu_);
    filter_ = std::move(f);
  }

  std::atomic<bool> offeringExitNode{false};
  std::atomic<bool> offeringAppConnector{false};
  std::atomic<bool> onlyNetstack{false};
  std::atomic<int> whoIsCalls{0};
  std::atomic<int> observed{0};
  std::vector<std::string> filteredSet;  // set before serving
  // Where the peers' addresses are, for links other than loopback; set
  // before serving.
  netip::Prefix peerNet = netip::MustParsePrefix("127.0.0.0/24");

 private:
  Mutex mu_;
  std::shared_ptr<const netmap::NetworkMap> nm_ HV_GUARDED_BY(mu_);
  std::map<netip::Addr, corvcfg::PeerCapMap> caps_ HV_GUARDED_BY(mu_);
  std::shared_ptr<const filter::Filter> filter_ HV_GUARDED_BY(mu_);
};

// The connection state ServeConn would build for a peer 127.0.0.last.
inline std::shared_ptr<connInfo> ConnFrom(FakeBackend& b, int last, uint16_t port = 40000) {
  auto who = b.WhoIs("tcp", netip::AddrPort(netip::MustParseAddr("127.0.0." + std::to_string(last)), port));
  auto info = std::make_shared<connInfo>();
  info->remoteAddr = netip::AddrPort(netip::MustParseAddr("127.0.0." + std::to_string(last)), port);
  info->selfNode = b.NetMapNoPeers()->SelfNode;
  info->peerNode = who->node;
  info->peerUser = who->profile;
  info->isSelf = who->node->User == info->selfNode->User;
  return info;
}

// Runs a shell command; its exit status and standard output.
inline std::pair<int, std::string> RunCommand(const std::string& cmd) {
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return {-1, ""};
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
  const int rc = pclose(p);
  return {WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, out};
}

inline bool HaveCommand(const std::string& name) {
  return RunCommand("command -v " + name + " >/dev/null 2>&1 && echo y").second == "y\n";
}

// Until the server ends the connection; how long that took.
inline std::chrono::milliseconds AwaitClose(netio::Conn& c) {
  const auto start = std::chrono::steady_clock::now();
  (void)c.SetReadDeadline(Time::Now().Add(30 * kSecond));  // hang guard only
  uint8_t buf[512];
  for (Result<size_t> n = c.Read(buf); n.ok(); n = c.Read(buf)) {
  }
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
}

// How many of conns the server has closed: those whose read fails, other
// than by timing out, within a second.
inline int CountClosed(const std::vector<std::shared_ptr<netio::Conn>>& conns) {
  int closed = 0;
  for (const auto& c : conns) {
    (void)c->SetReadDeadline(Time::Now().Add(kSecond));
    uint8_t byte;
    Result<size_t> n = c->Read(std::span<uint8_t>(&byte, 1));
    if (!n.ok() && !Is(n.error(), netio::ErrTimeout())) closed++;
  }
  return closed;
}

// An honest request for the root page over c; all that came back.
inline std::string Hello(netio::Conn& c) {
  if (!c.Write(std::string_view("GET / HTTP/1.1\r\nHost: peer\r\nConnection: close\r\n\r\n")).ok()) return "";
  std::string got;
  (void)c.SetReadDeadline(Time::Now().Add(30 * kSecond));
  uint8_t buf[4096];
  for (Result<size_t> n = c.Read(buf); n.ok(); n = c.Read(buf)) got.append(reinterpret_cast<char*>(buf), *n);
  return got;
}

// Polls f until it holds; false after 30 s (a hang guard only).
template <typename F>
bool Eventually(F f) {
  for (int i = 0; i < 3000; i++) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Starts a server for b listening on `ip` at any free port (the derived
// ports are fixed and may be taken) with its accept loop running; the
// listener is null when it cannot listen.
inline std::pair<std::shared_ptr<Server>, std::shared_ptr<Listener>> StartServerAt(
    std::weak_ptr<peerapi::Backend> b, const netip::Addr& ip, Server::Options opts = {}) {
  opts.listenTCP = [](const netip::AddrPort& at) { return netio::ListenTCP(netip::AddrPort(at.addr(), 0)); };
  auto ps = Server::New(std::move(b), logger::Logf(), std::move(opts));
  auto ln = ps->Listen(ip);
  if (!ln.ok()) return {ps, nullptr};
  (*ln)->StartServe();
  return {ps, *ln};
}

// StartServerAt 127.0.0.1.
inline std::pair<std::shared_ptr<Server>, std::shared_ptr<Listener>> StartLoopbackServer(
    std::weak_ptr<peerapi::Backend> b, Server::Options opts = {}) {
  return StartServerAt(std::move(b), netip::MustParseAddr("127.0.0.1"), std::move(opts));
}

}  // namespace halvern::peerapi::testing
