/*
 * Opens one child window for a KIND:HOST text as soon as its peer can be found. A timer calls
 * `Check` each second, which asks the engine for its status, then for its peers, and last the
 * service for its nodes; the first match goes to `Open`. `Open` stops the timer, and that stopped
 * timer is also the mark that the request is spent.
 */
#include "app/window/open_window_request.h"

#include <algorithm>
#include <utility>

#include "app/bridge/halvern/halvern.h"
#include "app/util/logger.h"
#include "app/window/child_windows.h"
#include "app/window/window_args.h"

namespace velmora::window {

using bridge::PeerInfo;

std::optional<OpenWindowTarget> ParseOpenWindowTarget(std::string_view text) {
  const size_t colon = text.find(':');
  // With "desk:" the colon is at 4 and the size is 5, so the empty host is refused here. The split
  // is at the first colon, so "ssh:fd7a::31" keeps the host "fd7a::31" whole.
  if (colon == std::string_view::npos || colon + 1 >= text.size()) return std::nullopt;
  OpenWindowTarget t{std::string(text.substr(0, colon)), std::string(text.substr(colon + 1))};
  if (t.kind != kDeskWindow && t.kind != kSshWindow && t.kind != kFileBrowserWindow) return std::nullopt;
  return t;
}

std::optional<PeerInfo> FindPeerByAddress(const std::vector<PeerInfo>& peers, const std::string& host) {
  const auto it = std::find_if(peers.begin(), peers.end(), [&host](const PeerInfo& p) {
    // The last test lets a short name match a DNS name by its first labels: "birch" matches
    // "birch.corv.example", while "bir" does not, because of the added dot.
    return p.ipv4 == host || p.ipv6 == host || p.hostname == host || p.fqdn == host ||
           (!p.fqdn.empty() && p.fqdn.rfind(host + ".", 0) == 0);
  });
  if (it == peers.end()) return std::nullopt;
  return *it;
}

OpenWindowRequest::OpenWindowRequest(OpenWindowTarget target, WindowRegistry& windows, bridge::Halvern& halvern,
                                     std::function<std::optional<std::string>()> authToken,
                                     ServiceNodes serviceNodes)
    : target_(std::move(target)),
      windows_(windows),
      halvern_(halvern),
      authToken_(std::move(authToken)),
      serviceNodes_(std::move(serviceNodes)) {
  poll_.setInterval(1000);
  connect(&poll_, &QTimer::timeout, this, [this] { Check(); });
  poll_.start();
  Check();
}

void OpenWindowRequest::Check() {
  // The chain of requests may take longer than the timer's second; `asking_` keeps a tick from
  // starting another. Every way out of the chain must clear it, or polling would go on without
  // asking.
  if (asking_) return;
  asking_ = true;
  halvern_.status(this, [this](halvern::Result<bridge::TunnelStatus> status) {
    if (!status.ok() || status->state != bridge::TunnelState::running) {
      asking_ = false;
      return;
    }
    halvern_.peers(this, [this](halvern::Result<std::vector<PeerInfo>> peers) {
      if (peers.ok()) {
        if (const std::optional<PeerInfo> peer = FindPeerByAddress(*peers, target_.host)) {
          asking_ = false;
          return Open(*peer);
        }
      }
      serviceNodes_().Then(this, [this](const halvern::Result<std::vector<PeerInfo>>& nodes) {
        asking_ = false;
        if (!nodes.ok()) return;
        if (const std::optional<PeerInfo> peer = FindPeerByAddress(*nodes, target_.host)) Open(*peer);
      });
    });
  });
}

void OpenWindowRequest::Open(const PeerInfo& peer) {
  if (!poll_.isActive()) return;
  // Stopped before opening, so a window that fails to open is logged and not tried again.
  poll_.stop();
  halvern::Result<int64_t> opened = target_.kind == kDeskWindow
                                        ? OpenDeskWindow(windows_, peer, target_.host, authToken_())
                                        : target_.kind == kSshWindow ? OpenSshWindow(windows_, peer)
                                                                     : OpenFileBrowserWindow(windows_, peer);
  if (!opened.ok()) {
    util::Log().Warning("open-window " + target_.kind + ":" + target_.host + ": " + opened.error().Message());
  }
}

}  // namespace velmora::window
