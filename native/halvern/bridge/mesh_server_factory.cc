#include "halvern/bridge/mesh_server_factory.h"

#include <utility>

#include "base/sprintf.h"
#include "client/local/local.h"
#include "net/netio/conn.h"
#include "qvnet/qvnet.h"
#include "wgengine/netstack/netstack.h"
#include "types/logger/logger.h"

namespace halvern::bridge {

namespace {

class QvnetWatcher final : public NotifyWatcher {
 public:
  explicit QvnetWatcher(std::shared_ptr<local::IPNBusWatcher> w) : w_(std::move(w)) {}
  ~QvnetWatcher() override { (void)w_->Close(); }
  Result<ipn::Notify> Next() override { return w_->Next(); }
  void Close() override { (void)w_->Close(); }

 private:
  const std::shared_ptr<local::IPNBusWatcher> w_;
};

class QvnetPacketConn final : public PacketConn {
 public:
  explicit QvnetPacketConn(std::shared_ptr<netio::PacketConn> pc) : pc_(std::move(pc)) {}
  std::string LocalAddr() const override { return pc_->LocalAddr().String(); }
  Error Close() override { return pc_->Close(); }

 private:
  const std::shared_ptr<netio::PacketConn> pc_;
};

class QvnetMeshServer final : public MeshServer {
 public:
  explicit QvnetMeshServer(MeshServerConfig cfg) : tun_(cfg.Tun) {
    srv_.Hostname = std::move(cfg.Hostname);
    srv_.AuthKey = std::move(cfg.AuthKey);
    srv_.ControlURL = std::move(cfg.ControlURL);
    srv_.Dir = std::move(cfg.Dir);
    srv_.DisableLogtail = cfg.DisableLogtail;
    srv_.ForwardTCPDialTimeout = cfg.ForwardTCPDialTimeout;
    srv_.force_login = cfg.ForceLogin;
    srv_.extra_root_cas = std::move(cfg.ExtraRootCAs);
    srv_.Tun = std::move(cfg.Tun);
    if (cfg.Logf) {
      srv_.Logf = [f = cfg.Logf](std::string_view format, logger::Args args) {
        std::string line;
        fmt_internal::Format(line, format, args, nullptr);
        f(format, line);
      };
    }
    if (cfg.UserLogf) {
      srv_.UserLogf = logger::FromLines([f = cfg.UserLogf](std::string_view line) { f(std::string(line)); });
    }
  }

  Error Start() override { return srv_.Start(); }

  Result<std::vector<netip::Addr>> Up(const Context& ctx) override {
    Result<ipnstate::Status> st = srv_.Up(ctx);
    if (!st.ok()) return st.error();
    std::vector<netip::Addr> out;
    if (st->CorvaneIPs) {
      for (const netip::Addr& a : *st->CorvaneIPs) out.push_back(a);
    }
    return out;
  }

  Error Close() override { return srv_.Close(); }

  Result<std::unique_ptr<NotifyWatcher>> WatchIPNBus(const Context& ctx, uint64_t opts) override {
    Result<local::Client*> lc = srv_.LocalClient();
    if (!lc.ok()) return lc.error();
    Result<std::shared_ptr<local::IPNBusWatcher>> w = (*lc)->WatchIPNBus(ctx, ipn::NotifyWatchOpt(opts));
    if (!w.ok()) return w.error();
    return std::unique_ptr<NotifyWatcher>(std::make_unique<QvnetWatcher>(std::move(*w)));
  }

  Result<ipn::Prefs> EditPrefs(const Context& ctx, const ipn::MaskedPrefs& mp) override {
    Result<local::Client*> lc = srv_.LocalClient();
    if (!lc.ok()) return lc.error();
    return (*lc)->EditPrefs(ctx, mp);
  }

  std::pair<netip::Addr, netip::Addr> CorvaneIPs() override { return srv_.CorvaneIPs(); }

  Result<std::unique_ptr<PacketConn>> ListenPacket(std::string_view network, std::string_view addr) override {
    Result<std::shared_ptr<netio::PacketConn>> pc = srv_.ListenPacket(network, addr);
    if (!pc.ok()) return pc.error();
    return std::unique_ptr<PacketConn>(std::make_unique<QvnetPacketConn>(std::move(*pc)));
  }

  std::string TunName() override {
    if (!tun_) return "";
    Result<std::string> n = tun_->Name();
    return n.ok() ? *n : "";
  }

  Result<ipnstate::Status> Status(const Context& ctx) override {
    HV_ASSIGN_OR_RETURN(local::Client * lc, srv_.LocalClient());
    return lc->Status(ctx);
  }
  Result<apitype::WhoIsResponse> WhoIs(const Context& ctx, std::string_view addr) override {
    HV_ASSIGN_OR_RETURN(local::Client * lc, srv_.LocalClient());
    return lc->WhoIs(ctx, addr);
  }
  Result<corvcfg::ZUZUMap> CurrentZUZUMap(const Context& ctx) override {
    HV_ASSIGN_OR_RETURN(local::Client * lc, srv_.LocalClient());
    return lc->CurrentZUZUMap(ctx);
  }
  Result<corvcfg::Node> PeerByID(const Context& ctx, corvcfg::NodeID id) override {
    HV_ASSIGN_OR_RETURN(local::Client * lc, srv_.LocalClient());
    return lc->PeerByID(ctx, id);
  }
  Result<corvcfg::DNSConfig> DNSConfig(const Context& ctx) override {
    HV_ASSIGN_OR_RETURN(local::Client * lc, srv_.LocalClient());
    return lc->DNSConfig(ctx);
  }
  Result<ipn::Prefs> GetPrefs(const Context& ctx) override {
    HV_ASSIGN_OR_RETURN(local::Client * lc, srv_.LocalClient());
    return lc->GetPrefs(ctx);
  }
  Result<ipnstate::PingResult> Ping(const Context& ctx, const netip::Addr& ip, std::string_view type) override {
    HV_ASSIGN_OR_RETURN(local::Client * lc, srv_.LocalClient());
    return lc->PingWithOpts(ctx, ip, corvcfg::PingType(std::string(type)), local::PingOpts{});
  }
  Error DebugAction(const Context& ctx, std::string_view action) override {
    HV_ASSIGN_OR_RETURN(local::Client * lc, srv_.LocalClient());
    return lc->DebugAction(ctx, action);
  }
  Error Logout(const Context& ctx) override {
    HV_ASSIGN_OR_RETURN(local::Client * lc, srv_.LocalClient());
    return lc->Logout(ctx);
  }
  Result<std::vector<apitype::FileTarget>> FileTargets(const Context& ctx) override {
    HV_ASSIGN_OR_RETURN(local::Client * lc, srv_.LocalClient());
    return lc->FileTargets(ctx);
  }
  Error PushFile(const Context& ctx, const corvcfg::StableNodeID& id, int64_t size, std::string_view name,
                 std::unique_ptr<httpapi::Body> body) override {
    HV_ASSIGN_OR_RETURN(local::Client * lc, srv_.LocalClient());
    return lc->PushFile(ctx, id, size, name, std::move(body));
  }
  Result<std::vector<apitype::WaitingFile>> AwaitWaitingFiles(const Context& ctx, Duration wait) override {
    HV_ASSIGN_OR_RETURN(local::Client * lc, srv_.LocalClient());
    return lc->AwaitWaitingFiles(ctx, wait);
  }
  Result<std::pair<std::unique_ptr<httpapi::Body>, int64_t>> GetWaitingFile(const Context& ctx,
                                                                              std::string_view name) override {
    HV_ASSIGN_OR_RETURN(local::Client * lc, srv_.LocalClient());
    HV_ASSIGN_OR_RETURN(local::WaitingFileBody f, lc->GetWaitingFile(ctx, name));
    return std::make_pair(std::move(f.body), f.size);
  }
  Error DeleteWaitingFile(const Context& ctx, std::string_view name) override {
    HV_ASSIGN_OR_RETURN(local::Client * lc, srv_.LocalClient());
    return lc->DeleteWaitingFile(ctx, name);
  }

  Result<std::shared_ptr<netio::Conn>> Dial(const Context& ctx, std::string_view network,
                                            std::string_view addr) override {
    return srv_.Dial(ctx, network, addr);
  }
  Result<std::shared_ptr<netio::Listener>> Listen(std::string_view network, std::string_view addr) override {
    return srv_.Listen(network, addr);
  }
  Result<std::shared_ptr<netio::PacketConn>> ListenMeshPacket(std::string_view network,
                                                              std::string_view addr) override {
    return srv_.ListenPacket(network, addr);
  }
  Result<std::shared_ptr<netio::Conn>> DialNetstack(const Context& ctx, std::string_view network,
                                                    std::string_view addr) override {
    return srv_.DialNetstack(ctx, network, addr);
  }
  Result<std::pair<netip::AddrPort, bool>> ResolveForDial(const Context& ctx, std::string_view network,
                                                          std::string_view addr) override {
    return srv_.ResolveForDial(ctx, network, addr);
  }
  std::function<void()> RegisterFallbackTCPHandler(MeshFallbackHandler h) override {
    return srv_.RegisterFallbackTCPHandler(std::move(h));
  }
  void SetForwardUnclaimedTCP(MeshUnclaimedDecision f) override { srv_.ForwardUnclaimedTCP.Store(std::move(f)); }
  // The stack keeps one function for the process, as there is one engine.
  void SetTCPSendBufferForPort(std::function<int64_t(uint16_t)> f) override {
    netstack::SetTCPSendBufferForPort(std::move(f));
  }

 private:
  const std::shared_ptr<wireguard::Tun> tun_;
  qvnet::Server srv_;
};

}  // namespace

MeshServerFactory DefaultMeshServerFactory() {
  return [](MeshServerConfig cfg) -> Result<std::shared_ptr<MeshServer>> {
    return std::shared_ptr<MeshServer>(std::make_shared<QvnetMeshServer>(std::move(cfg)));
  };
}

}  // namespace halvern::bridge
