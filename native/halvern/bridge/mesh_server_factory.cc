#include "halvern/bridge/mesh_server_factory.h"

#include <utility>

#include "base/sprintf.h"
#include "client/local/local.h"
#include "net/netio/conn.h"
#include "qvnet/qvnet.h"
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
