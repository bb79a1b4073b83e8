// File: app/window/open_window_request.h
//
// --open-window KIND:HOST (development builds): once the node runs and the
// peer with that address is known, opens that kind of child window for it,
// once. The engine lists only the peers of this device's own user, so a
// peer shared with it is looked up among the service's nodes, as the
// devices page shows them. Scripts and interop tests drive a viewer this way
// without clicks. GUI thread only.
#pragma once

#include <QObject>
#include <QTimer>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/bridge/halvern/records.h"
#include "app/util/pending.h"
#include "app/window/window_registry.h"

namespace velmora::bridge {
class Halvern;
}

namespace velmora::window {

struct OpenWindowTarget {
  std::string kind;  // "desk", "ssh" or "file-browser"
  std::string host;
  bool operator==(const OpenWindowTarget&) const = default;
};
// None for a text without ":", an empty host or an unknown kind.
std::optional<OpenWindowTarget> ParseOpenWindowTarget(std::string_view text);
// The peer whose IPv4 or IPv6 address, host name or DNS name is host.
std::optional<bridge::PeerInfo> FindPeerByAddress(const std::vector<bridge::PeerInfo>& peers, const std::string& host);

class OpenWindowRequest final : public QObject {
 public:
  using ServiceNodes = std::function<util::Pending<std::vector<bridge::PeerInfo>>()>;
  OpenWindowRequest(OpenWindowTarget target, WindowRegistry& windows, bridge::Halvern& halvern,
                    std::function<std::optional<std::string>()> authToken, ServiceNodes serviceNodes);

 private:
  void Check();
  void Open(const bridge::PeerInfo& peer);

  const OpenWindowTarget target_;
  WindowRegistry& windows_;
  bridge::Halvern& halvern_;
  const std::function<std::optional<std::string>()> authToken_;
  const ServiceNodes serviceNodes_;
  QTimer poll_;
  bool asking_ = false;
};

}  // namespace velmora::window
