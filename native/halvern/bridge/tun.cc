#include "halvern/bridge/tun.h"

#include "base/sprintf.h"

namespace halvern::bridge {

Error AttachTUN(MeshServerConfig& cfg, int32_t tun_fd, int32_t mtu) {
  if (tun_fd >= 0) {
    Result<std::shared_ptr<wireguard::Tun>> t = AdoptTUN(tun_fd, mtu);
    if (!t.ok()) return Errorf("adopt tun fd: %w", t.error());
    cfg.Tun = *t;
  } else if (tun_fd == -2) {
    Result<std::shared_ptr<wireguard::Tun>> t = CreateNativeTUN(mtu > 0 ? mtu : 1280);
    if (!t.ok()) return Errorf("create native tun: %w", t.error());
    cfg.Tun = *t;
  }
  return {};
}

Result<std::shared_ptr<netio::PacketConn>> ListenCorvnetPacket(MeshServer& srv, int64_t port) {
  if (port < 0 || port >= 65536) return Errorf("port %d out of range", port);
  auto [v4, v6] = srv.CorvaneIPs();
  if (v4.IsValid()) return srv.ListenMeshPacket("udp4", Sprintf("%s:%d", v4.String(), port));
  if (v6.IsValid()) return srv.ListenMeshPacket("udp6", Sprintf("[%s]:%d", v6.String(), port));
  return Error::New("no corvnet IP yet \u2014 retry once connected");
}

}  // namespace halvern::bridge
