/*
 * Chooses how a peer's desktop opens from its OS name, addresses and online state. Both public
 * kind functions share one decision and differ only in whether the built-in viewer may be picked.
 * The other two functions then form the address for the viewer or for the system client.
 */
#include "app/ui/remote_desktop/remote_desktop_kind.h"

#include "base/ascii.h"

namespace velmora::remote_desktop {
namespace {

using kit::Icon;

std::optional<RemoteDesktopKind> Kind(const bridge::PeerInfo& peer, bool allowBuiltIn) {
  const std::string& host = peer.ipv4.empty() ? peer.ipv6 : peer.ipv4;
  if (host.empty()) return std::nullopt;
  const std::string os = halvern::ascii::Lower(peer.os);
  const bool mac = os == "macos" || os == "darwin";
  // Being offline rules out just the viewer: an offline Windows peer still gets RDP on 3389, an
  // offline macOS or Linux peer VNC on 5900.
  const bool builtIn = allowBuiltIn && peer.online && (mac || os == "windows" || os == "linux");
  if (!mac && os != "windows" && os != "linux") return std::nullopt;
  const Icon icon = mac ? Icon::kLaptopMac : os == "windows" ? Icon::kDesktopWindows : Icon::kDns;
  if (builtIn) return RemoteDesktopKind{icon, "NATIVE", host, 0, true};
  if (os == "windows") return RemoteDesktopKind{icon, "RDP", host, kRdpPort, false};
  return RemoteDesktopKind{icon, "VNC", host, kVncPort, false};
}

}  // namespace

std::optional<RemoteDesktopKind> remoteDesktopFor(const bridge::PeerInfo& peer) { return Kind(peer, true); }

std::optional<RemoteDesktopKind> systemRemoteDesktopKindFor(const bridge::PeerInfo& peer) { return Kind(peer, false); }

std::string dialHostFor(const bridge::PeerInfo& peer, const RemoteDesktopKind& kind) {
  for (const std::string* candidate : {&peer.ipv4, &peer.ipv6, &peer.fqdn}) {
    if (!candidate->empty()) return *candidate;
  }
  return kind.host;
}

std::string buildUrl(const std::string& protocol, const std::string& host, int port) {
  if (protocol == "RDP") return "rdp://full%20address=s:" + host + ":" + std::to_string(port);
  // 5900 is VNC's default and is left out; a forward on 13390 has to be spelled out.
  if (protocol == "VNC") return port == kVncPort ? "vnc://" + host : "vnc://" + host + ":" + std::to_string(port);
  return host + ":" + std::to_string(port);
}

}  // namespace velmora::remote_desktop
