#include "halvern/bridge/mesh_server.h"

namespace halvern::bridge {
namespace {

Error Unsupported(std::string_view op) { return Errorf("%s: not supported by this engine", op); }

}  // namespace

Result<std::shared_ptr<netio::Conn>> MeshServer::Dial(const Context&, std::string_view, std::string_view) {
  return Unsupported("dial");
}
Result<std::shared_ptr<netio::Listener>> MeshServer::Listen(std::string_view, std::string_view) {
  return Unsupported("listen");
}
Result<std::shared_ptr<netio::PacketConn>> MeshServer::ListenMeshPacket(std::string_view, std::string_view) {
  return Unsupported("listen packet");
}
Result<std::shared_ptr<netio::Conn>> MeshServer::DialNetstack(const Context&, std::string_view, std::string_view) {
  return Unsupported("DialNetstack");
}
Result<std::pair<netip::AddrPort, bool>> MeshServer::ResolveForDial(const Context&, std::string_view,
                                                                     std::string_view) {
  return Unsupported("resolve");
}
Result<apitype::WhoIsResponse> MeshServer::WhoIs(const Context&, std::string_view) { return Unsupported("whois"); }
Result<corvcfg::ZUZUMap> MeshServer::CurrentZUZUMap(const Context&) { return Unsupported("zuzu map"); }
std::function<void()> MeshServer::RegisterFallbackTCPHandler(MeshFallbackHandler) { return [] {}; }
void MeshServer::SetForwardUnclaimedTCP(MeshUnclaimedDecision) {}
void MeshServer::SetTCPSendBufferForPort(std::function<int64_t(uint16_t)>) {}

}  // namespace halvern::bridge
