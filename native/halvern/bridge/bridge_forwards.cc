// The bridge's face of its port and ingress forwards and its local proxy.
#include "halvern/bridge/bridge.h"
#include "halvern/bridge/port_forwards.h"
#include "halvern/bridge/proxy.h"

namespace halvern::bridge {

std::string Bridge::OpenPortForward(const std::string& host, int32_t port, int32_t requested_local_port) {
  return forwards_->OpenPort(host, port, requested_local_port);
}
std::string Bridge::ClosePortForward(const std::string& token) { return forwards_->ClosePort(token); }
std::string Bridge::ActiveForwardsJSON() { return forwards_->ActiveJSON(); }
std::string Bridge::OpenIngressForward(int32_t mesh_port, int32_t local_port) {
  return forwards_->OpenIngress(mesh_port, local_port);
}
std::string Bridge::CloseIngressForward(const std::string& token) { return forwards_->CloseIngress(token); }
std::string Bridge::OpenIngressUDPForward(int32_t mesh_port, int32_t local_port) {
  return forwards_->OpenIngressUDP(mesh_port, local_port);
}
std::string Bridge::CloseIngressUDPForward(const std::string& token) { return forwards_->CloseIngressUDP(token); }

std::string Bridge::StartProxy(const std::string& mode, const std::string& listen_addr) {
  return proxy_->Start(mode, listen_addr);
}
std::string Bridge::StopProxy() { return proxy_->Stop(); }
std::string Bridge::ProxyStatus() { return proxy_->Status(); }
int Bridge::closeAllProxyConns() { return proxy_->CloseConns(false); }

}  // namespace halvern::bridge
