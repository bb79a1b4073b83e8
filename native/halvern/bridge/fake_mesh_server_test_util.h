// File: halvern/bridge/fake_mesh_server_test_util.h
//
// `bridgetest::FakeMeshServer`: a MeshServer for unit tests. It plays
// scripted notifications to the watcher, records MaskedPrefs edits (applied
// to its preferences, with the backend's exit-node refusal), answers Up with
// scripted addresses or an error (or blocks until released), can hang Close
// until released, and answers the local API requests from `Api` (a file
// store, pushes, pings and the rest are recorded there).
#pragma once

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "halvern/bridge/mesh_server.h"
#include "client/local/local.h"
#include "net/netio/host_port.h"
#include "net/netio/socket.h"
#include "net/qvaddr/qvaddr.h"
#include "platform/wireguard/tun.h"
#include "runtime/chan.h"

namespace halvern::bridgetest {

// What the fake's local API answers, and what it was asked.
struct FakeApi {
  ipnstate::Status status;
  // A default Error tests as false and lets the scripted status through; once set, it is returned
  // instead.
  Error status_err;
  std::map<int64_t, corvcfg::Node> nodes;  // PeerByID; missing: an error
  // Ids in the order their PeerByID calls got past fetch_gate, ids absent from nodes included.
  // While the gate is shut, fetch_calls runs ahead of this list, which shows that a call is
  // waiting.
  std::vector<int64_t> fetched;
  std::optional<DoneChan> fetch_gate;  // PeerByID waits until it closes
  int fetch_calls = 0;                 // counted before the gate
  corvcfg::DNSConfig dns;
  Error dns_err;
  ipn::Prefs prefs;
  Error get_prefs_err;
  // WhoIs by "ip:port" or bare ip; missing: local::ErrPeerNotFound().
  std::map<std::string, apitype::WhoIsResponse> whois;
  Error whois_err;
  std::vector<std::string> whois_asked;
  corvcfg::ZUZUMap zuzu_map;
  Error zuzu_err;
  int zuzu_asks = 0;
  std::optional<Time> zuzu_deadline;
  ipnstate::PingResult ping;
  Error ping_err;
  bool ping_waits = false;  // a ping waits for its context to end
  std::optional<DoneChan> ping_gate;  // pings wait until it closes
  int pings_in_flight = 0;
  // High-water mark of pings_in_flight. If three pings overlap and then end, the count returns to
  // 0 and this stays 3.
  int max_pings_in_flight = 0;
  std::vector<std::string> pings;  // "ip type"
  std::optional<Time> ping_deadline;
  std::vector<std::string> debug_actions;
  std::optional<Time> debug_deadline;
  Error debug_err;
  int logouts = 0;
  Error logout_err;
  std::vector<apitype::FileTarget> targets;
  Error targets_err;
  struct Push {
    std::string id, name, data;
    int64_t size = 0;
  };
  std::vector<Push> pushes;
  Error push_err;
  struct Stored {
    std::string data, sender;
  };
  std::map<std::string, Stored> files;  // the receive store
  Error delete_err;
};

// Script fields placed directly in the class are read as they stand, so set them before other
// threads use the fake; FakeApi is reached through Api, under mu_. Waits on gates, contexts and
// release channels happen with mu_ free, so a test can still inspect the fake or release a blocked
// call. Keep it in a shared_ptr, because Listen relies on weak_from_this.
class FakeMeshServer : public bridge::MeshServer, public std::enable_shared_from_this<FakeMeshServer> {
 public:
  // Scripts.
  Error start_err;
  Error restart_err;  // for every Start after the first
  // Start throws before it counts itself, so the Start after a thrown one can still be the first
  // and answer with start_err.
  bool start_throws = false;
  Result<std::vector<netip::Addr>> up_result = std::vector<netip::Addr>{};
  bool up_blocks = false;  // Up waits for ReleaseUp or the context
  bool close_hangs = false;
  netip::Addr ip4, ip6;
  bridge::MeshServerConfig config;

  // Hands n to the watcher (blocks until the watcher reads it).
  void Push(ipn::Notify n) { notes_.Send(std::move(n)); }
  // Closing the channel leaves it ready for good: a waiting Up returns, and later ones don't wait
  // even with up_blocks set. The flag keeps a second release from closing it twice.
  void ReleaseUp() {
    MutexLock l(mu_);
    if (!up_released_) up_release_.Close();
    up_released_ = true;
  }
  void ReleaseClose() {
    MutexLock l(mu_);
    if (!close_released_) close_release_.Close();
    close_released_ = true;
  }
  std::vector<ipn::MaskedPrefs> Edits() {
    MutexLock l(mu_);
    return edits_;
  }
  // Reads or changes the local API's script under the fake's lock.
  template <typename F>
  auto Api(F f) {
    // The lock is held while f runs, so f must not call a method of the fake that takes mu_. The
    // plain auto return type drops references, so handing back api_.pings gives the caller a copy
    // that outlives the lock.
    MutexLock l(mu_);
    return f(api_);
  }
  // Stays false while a Close hangs, whereas close_calls already counts it; the two together tell
  // a started Close from a finished one.
  bool closed() {
    MutexLock l(mu_);
    return closed_;
  }
  int close_calls() {
    MutexLock l(mu_);
    return close_calls_;
  }
  std::vector<std::pair<std::string, std::string>> Listens() {
    MutexLock l(mu_);
    return listens_;
  }

  Error Start() override {
    if (start_throws) throw std::runtime_error("boom in start");
    // fetch_add returns the count before this call: 0 for the first Start, 1 for the second. From
    // the second on, restart_err wins if set; otherwise start_err answers again.
    if (start_calls_.fetch_add(1) > 0 && restart_err) return restart_err;
    return start_err;
  }
  Result<std::vector<netip::Addr>> Up(const Context& ctx) override {
    if (up_blocks) {
      // Select gives the index of the channel that was ready: 0 for the release, 1 for the end of
      // the context.
      if (Select(Recv(up_release_), Recv(ctx.Done())) == 1) return Errorf("qvnet.Up: %w", ctx.Err());
    }
    return up_result;
  }
  Error Close() override {
    {
      MutexLock l(mu_);
      ++close_calls_;
    }
    // mu_ is free here. Waiting under it would block ReleaseClose, the very call that ends the
    // wait.
    if (close_hangs) close_release_.Recv();
    MutexLock l(mu_);
    closed_ = true;
    return {};
  }
  Result<std::unique_ptr<bridge::NotifyWatcher>> WatchIPNBus(const Context& ctx, uint64_t) override {
    // Watchers are handed the same notes channel, so with two open at once a pushed notification
    // reaches just one of them.
    return std::unique_ptr<bridge::NotifyWatcher>(new Watcher(ctx, notes_));
  }
  Result<ipn::Prefs> EditPrefs(const Context&, const ipn::MaskedPrefs& mp) override {
    MutexLock l(mu_);
    // The edit is recorded before it is judged, so Edits also lists refused ones. The changes go
    // into a clone, so a refusal leaves api_.prefs as it was.
    edits_.push_back(mp);
    ipn::Prefs next = wire::Clone(api_.prefs);
    ipn::ApplyEdits(&next, mp);
    // The check looks at the merged result: with an exit node ID already stored, an edit that
    // merely turns advertising on is refused as well.
    if (!next.ExitNodeID.empty() && next.AdvertisesExitNode()) {
      return Error::New("500 Internal Server Error: Cannot advertise an exit node and use an exit node at the same time.");
    }
    api_.prefs = wire::Clone(next);
    return next;
  }
  std::pair<netip::Addr, netip::Addr> CorvaneIPs() override { return {ip4, ip6}; }
  Result<std::unique_ptr<bridge::PacketConn>> ListenPacket(std::string_view network, std::string_view addr) override {
    MutexLock l(mu_);
    // No socket is opened. The pair is noted for Listens, and the returned connection only gives
    // addr back as its local address.
    listens_.emplace_back(std::string(network), std::string(addr));
    return std::unique_ptr<bridge::PacketConn>(new Conn(std::string(addr)));
  }
  std::string TunName() override { return config.Tun ? config.Tun->Name().value_or("") : ""; }

  Result<ipnstate::Status> Status(const Context&) override {
    MutexLock l(mu_);
    if (api_.status_err) return api_.status_err;
    return wire::Clone(api_.status);
  }
  Result<apitype::WhoIsResponse> WhoIs(const Context&, std::string_view addr) override {
    MutexLock l(mu_);
    api_.whois_asked.emplace_back(addr);
    if (api_.whois_err) return api_.whois_err;
    auto it = api_.whois.find(std::string(addr));
    // A key with the port wins; failing that, the port is dropped and the bare ip is tried. One
    // entry for an ip thus answers for ports 80 and 443 alike, unless one of them has its own
    // entry.
    if (it == api_.whois.end()) {
      Result<netip::AddrPort> ap = netip::ParseAddrPort(addr);
      if (ap.ok()) it = api_.whois.find(ap->addr().String());
    }
    if (it == api_.whois.end()) return local::ErrPeerNotFound();
    return wire::Clone(it->second);
  }
  Result<corvcfg::Node> PeerByID(const Context&, corvcfg::NodeID id) override {
    std::optional<DoneChan> gate;
    {
      MutexLock l(mu_);
      ++api_.fetch_calls;
      // The gate is copied under the lock and waited on outside it, so other calls go on
      // meanwhile. The copy refers to the same channel, so closing the test's gate ends the wait.
      gate = api_.fetch_gate;
    }
    if (gate) gate->Recv();
    MutexLock l(mu_);
    api_.fetched.push_back(id.value());
    auto it = api_.nodes.find(id.value());
    if (it == api_.nodes.end()) return Error::New("404 Not Found: no such peer");
    return wire::Clone(it->second);
  }
  Result<corvcfg::DNSConfig> DNSConfig(const Context&) override {
    MutexLock l(mu_);
    if (api_.dns_err) return api_.dns_err;
    return wire::Clone(api_.dns);
  }
  Result<ipn::Prefs> GetPrefs(const Context&) override {
    MutexLock l(mu_);
    if (api_.get_prefs_err) return api_.get_prefs_err;
    return wire::Clone(api_.prefs);
  }
  Result<corvcfg::ZUZUMap> CurrentZUZUMap(const Context& ctx) override {
    MutexLock l(mu_);
    ++api_.zuzu_asks;
    api_.zuzu_deadline = ctx.Deadline();
    if (api_.zuzu_err) return api_.zuzu_err;
    return wire::Clone(api_.zuzu_map);
  }
  Result<ipnstate::PingResult> Ping(const Context& ctx, const netip::Addr& ip, std::string_view type) override {
    bool wait = false;
    std::optional<DoneChan> gate;
    {
      MutexLock l(mu_);
      api_.pings.push_back(ip.String() + " " + std::string(type));
      api_.ping_deadline = ctx.Deadline();
      wait = api_.ping_waits;
      gate = api_.ping_gate;
      api_.max_pings_in_flight = std::max(api_.max_pings_in_flight, ++api_.pings_in_flight);
    }
    // Counts the ping out on success and error alike. Its destructor locks mu_, which works
    // because the lock at the end of Ping is declared later and so is released first.
    struct Landed {
      FakeMeshServer* s;
      ~Landed() {
        MutexLock l(s->mu_);
        --s->api_.pings_in_flight;
      }
    } landed{this};
    // This wait ignores the context; only ping_waits reacts to its end. With both set, the gate
    // must open before a cancelled ping can return.
    if (gate) gate->Recv();
    if (wait) {
      ctx.Done().Recv();
      return Errorf("error %w: %s", ctx.Err(), "");
    }
    MutexLock l(mu_);
    if (api_.ping_err) return api_.ping_err;
    return api_.ping;
  }
  Error DebugAction(const Context& ctx, std::string_view action) override {
    MutexLock l(mu_);
    api_.debug_actions.emplace_back(action);
    api_.debug_deadline = ctx.Deadline();
    return api_.debug_err;
  }
  Error Logout(const Context&) override {
    MutexLock l(mu_);
    ++api_.logouts;
    return api_.logout_err;
  }
  Result<std::vector<apitype::FileTarget>> FileTargets(const Context&) override {
    MutexLock l(mu_);
    if (api_.targets_err) return api_.targets_err;
    std::vector<apitype::FileTarget> out;
    for (const apitype::FileTarget& t : api_.targets) out.push_back(wire::Clone(t));
    return out;
  }
  Error PushFile(const Context&, const corvcfg::StableNodeID& id, int64_t size, std::string_view name,
                 std::unique_ptr<httpapi::Body> body) override {
    std::string data;
    uint8_t buf[4096];
    for (;;) {
      // The body is drained before push_err is looked at, so a failing push has consumed it but
      // leaves nothing in pushes. The lock comes only afterwards, since reading a body may block.
      Result<size_t> n = body->Read(buf);
      if (!n.ok() || *n == 0) break;
      data.append(reinterpret_cast<const char*>(buf), *n);
    }
    MutexLock l(mu_);
    if (api_.push_err) return api_.push_err;
    api_.pushes.push_back({id.str(), std::string(name), std::move(data), size});
    return {};
  }
  // Answers at once whatever wait was asked for, with an empty list when the store is empty. The
  // map yields the names in sorted order.
  Result<std::vector<apitype::WaitingFile>> AwaitWaitingFiles(const Context&, Duration) override {
    MutexLock l(mu_);
    std::vector<apitype::WaitingFile> out;
    for (const auto& [name, f] : api_.files) {
      apitype::WaitingFile w;
      w.Name = name;
      w.Size = static_cast<int64_t>(f.data.size());
      w.SenderID = corvcfg::StableNodeID(f.sender);
      out.push_back(std::move(w));
    }
    return out;
  }
  Result<std::pair<std::unique_ptr<httpapi::Body>, int64_t>> GetWaitingFile(const Context&,
                                                                              std::string_view name) override {
    MutexLock l(mu_);
    auto it = api_.files.find(std::string(name));
    if (it == api_.files.end()) return Error::New("HTTP 404 Not Found: file not found");
    return std::make_pair(httpapi::StringBody(it->second.data), static_cast<int64_t>(it->second.data.size()));
  }
  Error DeleteWaitingFile(const Context&, std::string_view name) override {
    MutexLock l(mu_);
    if (api_.delete_err) return api_.delete_err;
    api_.files.erase(std::string(name));
    return {};
  }

  // Mesh streams: a dial reaches the OS address the host names ("names"
  // maps mesh names and addresses to loopback ones); a mesh listen opens a
  // loopback listener, reported by MeshListenAddr.
  std::map<std::string, std::string> names;
  std::vector<std::string> Dials() {
    MutexLock l(mu_);
    return dials_;
  }
  Result<std::shared_ptr<netio::Conn>> Dial(const Context& ctx, std::string_view network,
                                            std::string_view addr) override {
    {
      MutexLock l(mu_);
      // Noted before the attempt, so failed dials are listed too, with the address as asked for
      // and not as names maps it.
      dials_.push_back(std::string(network) + " " + std::string(addr));
    }
    return DialOS(ctx, addr);
  }
  Result<std::shared_ptr<netio::Conn>> DialNetstack(const Context& ctx, std::string_view,
                                                    std::string_view addr) override {
    {
      MutexLock l(mu_);
      dials_.push_back("netstack " + std::string(addr));
    }
    return DialOS(ctx, addr);
  }
  Result<std::pair<netip::AddrPort, bool>> ResolveForDial(const Context&, std::string_view,
                                                          std::string_view addr) override {
    HV_ASSIGN_OR_RETURN(auto hp, netio::SplitHostPort(addr));
    // This map is separate from names: a host missing here is an error, even a literal address
    // that Dial would accept.
    auto it = resolve.find(hp.first);
    if (it == resolve.end()) return Errorf("no such host %q", hp.first);
    HV_ASSIGN_OR_RETURN(netip::Addr a, netip::ParseAddr(it->second));
    return std::make_pair(netip::AddrPort(a, static_cast<uint16_t>(std::stoi(hp.second))),
                          qvaddr::IsCorvaneIP(a));
  }
  std::map<std::string, std::string> resolve;  // ResolveForDial: name -> address
  Result<std::shared_ptr<netio::Listener>> Listen(std::string_view network, std::string_view addr) override {
    HV_ASSIGN_OR_RETURN(auto hp, netio::SplitHostPort(addr));
    const int port = std::stoi(hp.second);
    MutexLock l(mu_);
    if (port > 65535) return Errorf("invalid port: %q", hp.second);
    // Only the port decides whether a listener is already open; host and network play no part. mu_
    // is held from before this check until after the insert, so two calls for one port can't both
    // pass.
    if (mesh_listeners_.contains(port)) {
      return Errorf("qvnet: listener already open for %s, %s", network, addr);
    }
    HV_ASSIGN_OR_RETURN(std::shared_ptr<netio::Listener> ln,
                        netio::ListenTCP(netip::MustParseAddrPort("127.0.0.1:0")));
    mesh_listeners_[port] = ln->LocalAddr().ip.String();
    // A weak reference lets the listener outlive the fake, in which case closing it skips the
    // erase. It is empty if no shared_ptr owns the fake, and the port would then stay taken.
    std::weak_ptr<FakeMeshServer> weak = weak_from_this();
    return std::shared_ptr<netio::Listener>(std::make_shared<MeshListener>(ln, [weak, port] {
      if (auto self = weak.lock()) {
        MutexLock l(self->mu_);
        self->mesh_listeners_.erase(port);
      }
    }));
  }
  Result<std::shared_ptr<netio::PacketConn>> ListenMeshPacket(std::string_view network, std::string_view addr) override {
    HV_ASSIGN_OR_RETURN(auto hp, netio::SplitHostPort(addr));
    HV_ASSIGN_OR_RETURN(std::shared_ptr<netio::PacketConn> pc,
                        netio::ListenUDP(netip::MustParseAddrPort("127.0.0.1:0")));
    MutexLock l(mu_);
    listens_.emplace_back(std::string(network), std::string(addr));
    // The key is the port asked for, while the system picks the socket's real one. A second listen
    // on the same mesh port replaces the entry, where Listen would refuse.
    mesh_packet_[std::stoi(hp.second)] = pc->LocalAddr().ip.String();
    return pc;
  }
  std::string MeshPacketAddr(int port) {
    MutexLock l(mu_);
    auto it = mesh_packet_.find(port);
    return it == mesh_packet_.end() ? "" : it->second;
  }
  // The loopback address standing in for mesh port `port`.
  std::string MeshListenAddr(int port) {
    MutexLock l(mu_);
    auto it = mesh_listeners_.find(port);
    return it == mesh_listeners_.end() ? "" : it->second;
  }
  std::function<void()> RegisterFallbackTCPHandler(bridge::MeshFallbackHandler h) override {
    MutexLock l(mu_);
    fallback_ = std::move(h);
    // The returned function does nothing, so the handler stays until another replaces it.
    return [] {};
  }
  void SetForwardUnclaimedTCP(bridge::MeshUnclaimedDecision f) override {
    MutexLock l(mu_);
    unclaimed_ = std::move(f);
  }
  bridge::MeshFallbackHandler Fallback() {
    MutexLock l(mu_);
    return fallback_;
  }
  bridge::MeshUnclaimedDecision Unclaimed() {
    MutexLock l(mu_);
    return unclaimed_;
  }

 private:
  Result<std::shared_ptr<netio::Conn>> DialOS(const Context& ctx, std::string_view addr) {
    HV_ASSIGN_OR_RETURN(auto hp, netio::SplitHostPort(addr));
    std::string host = hp.first;
    {
      MutexLock l(mu_);
      // Only the host is mapped, once, and the port is kept: a mapped name dialled at 8080 reaches
      // port 8080 of its address. A host with no entry must itself be a literal address, or
      // ParseAddr fails.
      if (auto it = names.find(host); it != names.end()) host = it->second;
    }
    HV_ASSIGN_OR_RETURN(netip::Addr a, netip::ParseAddr(host));
    int port = std::stoi(hp.second);
    // Checked before the narrowing cast, which would turn 65536 into 0.
    if (port < 0 || port > 65535) return Errorf("dial tcp %s: invalid port", addr);
    return netio::DialTCP(ctx, netip::AddrPort(a, static_cast<uint16_t>(port)));
  }

  class MeshListener : public netio::Listener {
   public:
    MeshListener(std::shared_ptr<netio::Listener> ln, std::function<void()> on_close)
        : ln_(std::move(ln)), on_close_(std::move(on_close)) {}
    Result<std::shared_ptr<netio::Conn>> Accept() override { return ln_->Accept(); }
    Error Close() override {
      Error e = ln_->Close();
      // The port is freed only when the close succeeds. The callback takes the fake's mu_, so the
      // caller must not hold it.
      if (!e) on_close_();
      return e;
    }
    netio::Addr LocalAddr() const override { return ln_->LocalAddr(); }

   private:
    std::shared_ptr<netio::Listener> ln_;
    std::function<void()> on_close_;
  };

  class Watcher : public bridge::NotifyWatcher {
   public:
    Watcher(Context ctx, Chan<ipn::Notify> notes) : ctx_(std::move(ctx)), notes_(std::move(notes)) {}
    Result<ipn::Notify> Next() override {
      ipn::Notify n;
      // Returns on a notification, the end of the context or Close. mu_ isn't taken, so Close can
      // run on another thread while this waits.
      switch (Select(Recv(notes_, &n), Recv(ctx_.Done()), Recv(closed_))) {
        case 0: return n;
        case 1: return ctx_.Err();
        default: return Error::New("watcher closed");
      }
    }
    void Close() override {
      MutexLock l(mu_);
      if (!is_closed_) closed_.Close();
      is_closed_ = true;
    }

   private:
    Context ctx_;
    Chan<ipn::Notify> notes_;
    DoneChan closed_{0};
    Mutex mu_;
    bool is_closed_ HV_GUARDED_BY(mu_) = false;
  };
  class Conn : public bridge::PacketConn {
   public:
    explicit Conn(std::string addr) : addr_(std::move(addr)) {}
    std::string LocalAddr() const override { return addr_; }
    Error Close() override { return {}; }

   private:
    std::string addr_;
  };

  std::atomic<int> start_calls_{0};
  // With capacity 0 a send completes only when a watcher takes the value, so once Push returns,
  // Next has received the notification.
  Chan<ipn::Notify> notes_{0};
  DoneChan up_release_{0};
  DoneChan close_release_{0};
  Mutex mu_;
  std::vector<ipn::MaskedPrefs> edits_ HV_GUARDED_BY(mu_);
  FakeApi api_ HV_GUARDED_BY(mu_);
  std::vector<std::pair<std::string, std::string>> listens_ HV_GUARDED_BY(mu_);
  bool closed_ HV_GUARDED_BY(mu_) = false;
  bool up_released_ HV_GUARDED_BY(mu_) = false;
  bool close_released_ HV_GUARDED_BY(mu_) = false;
  int close_calls_ HV_GUARDED_BY(mu_) = 0;
  std::vector<std::string> dials_ HV_GUARDED_BY(mu_);
  std::map<int, std::string> mesh_listeners_ HV_GUARDED_BY(mu_);
  std::map<int, std::string> mesh_packet_ HV_GUARDED_BY(mu_);
  bridge::MeshFallbackHandler fallback_ HV_GUARDED_BY(mu_);
  bridge::MeshUnclaimedDecision unclaimed_ HV_GUARDED_BY(mu_);
};

}  // namespace halvern::bridgetest
