// File: app/ui/remote_desktop/remote_desktop_kind.h
//
// Which way a peer's desktop opens: the built-in viewer, or the system's
// RDP or VNC client through a local forward. Pure functions over the
// engine's peer record.
#pragma once

#include <QString>
#include <optional>
#include <string>

#include "app/bridge/halvern/records.h"
#include "app/ui/kit/icons.h"

namespace velmora::remote_desktop {

struct RemoteDesktopKind {
  kit::Icon icon = kit::Icon::kComputer;
  std::string protocol;  // "NATIVE", "RDP" or "VNC"
  std::string host;      // the peer's IPv4 address, else its IPv6 address
  int port = 0;          // 3389 for RDP, 5900 for VNC, 0 for NATIVE
  bool builtIn = false;  // only NATIVE
  friend bool operator==(const RemoteDesktopKind&, const RemoteDesktopKind&) = default;
};

inline constexpr int kRdpPort = 3389;
inline constexpr int kVncPort = 5900;

// An online Linux peer opens in the built-in viewer too: our hosts serve
// their desktop themselves.
std::optional<RemoteDesktopKind> remoteDesktopFor(const bridge::PeerInfo& peer);
// The system client only, whatever the online state.
std::optional<RemoteDesktopKind> systemRemoteDesktopKindFor(const bridge::PeerInfo& peer);
// The address the built-in viewer dials.
std::string dialHostFor(const bridge::PeerInfo& peer, const RemoteDesktopKind& kind);
// The address handed to the system client.
std::string buildUrl(const std::string& protocol, const std::string& host, int port);

}  // namespace velmora::remote_desktop
