// File: app/ui/devices/devices_deps.h
//
// What the devices pages ask of the rest of the app, as three small seams:
// the connection (status, exit node, the engine's peers, wake), the
// account's service (devices, removal, shares, sign-out, sign-in events)
// and the child windows a device opens. `app/window` fills them from the
// main window's controller, bridge client and services; tests script
// fakes. Every call answers a Pending; the pages guard each on themselves.
// GUI thread only.
#pragma once

#include <QString>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/bridge/halvern/network_records.h"
#include "app/bridge/halvern/records.h"
#include "app/l10n/app_localizations.h"
#include "app/services/api_client.h"
#include "app/state/app_prefs.h"
#include "app/state/ping_state_store.h"
#include "app/ui/remote_desktop/remote_desktop_kind.h"
#include "app/util/change_notifier.h"
#include "app/util/logger.h"
#include "app/util/pending.h"
#include "app/util/timestamp.h"
#include "app/util/ui_clock.h"

namespace velmora::devices {

// Notifies on every status change of the connection.
class DevicesConnection : public util::ChangeNotifier {
 public:
  virtual const bridge::TunnelStatus& status() const = 0;
  virtual const bridge::SelfStatus& selfStatus() const = 0;
  virtual std::string effectiveExitNodeID() const = 0;
  // none clears; answers the engine's refusal, or none.
  virtual util::Pending<std::optional<bridge::BridgeError>> setExitNode(std::optional<std::string> peerId) = 0;
  // The engine's peer list (fails while the engine cannot answer).
  virtual util::Pending<std::vector<bridge::PeerInfo>> enginePeers() = 0;
  virtual util::Pending<bridge::WakePeerResult> wakePeer(const std::string& mac) = 0;
};

inline bool TunnelRunning(const DevicesConnection& c) { return c.status().state == bridge::TunnelState::running; }

class DevicesService {
 public:
  virtual ~DevicesService() = default;
  // Failures are ApiException errors (halvern::As<services::ApiException>).
  virtual util::Pending<std::vector<bridge::PeerInfo>> getMyNodes(bool force) = 0;
  virtual util::Pending<util::Unit> deleteMyNode(const std::string& nodeId) = 0;
  virtual util::Pending<std::vector<services::NodeShare>> getMyShares() = 0;
  virtual util::Pending<services::NodeShare> createMyNodeShare(const std::string& nodeId, const std::string& duration,
                                                               const std::string& email) = 0;
  virtual util::Pending<util::Unit> revokeMyShare(int64_t shareId) = 0;
  virtual util::Pending<util::Unit> logout() = 0;
  // fn runs after every sign-in until the id is given back.
  virtual int onSignedIn(std::function<void()> fn) = 0;
  virtual void removeSignedIn(int id) = 0;
};

// The child windows and the file manager; failures are only logged.
class DeviceWindows {
 public:
  virtual ~DeviceWindows() = default;
  virtual void openFileBrowser(const bridge::PeerInfo& peer) = 0;
  virtual void openTerminal(const bridge::PeerInfo& peer) = 0;
  virtual util::Pending<bool> revealInFileManager(const QString& path) = 0;
};

// The remote-desktop launcher and the peers' .rdp files.
class DeviceRemoteDesktop {
 public:
  virtual ~DeviceRemoteDesktop() = default;
  // Opens the peer's desktop the kind's way; done once the launch ended.
  virtual util::Pending<util::Unit> launch(QWidget* context, const remote_desktop::RemoteDesktopKind& kind,
                                           const bridge::PeerInfo& peer) = 0;
  // The RDP client, after the enable guide the first time.
  virtual util::Pending<util::Unit> launchRdpWithGuide(QWidget* context, const bridge::PeerInfo& peer) = 0;
  // True once the peer's .rdp file points at a fresh forward.
  virtual util::Pending<bool> exportRdpFile(QWidget* context, const remote_desktop::RemoteDesktopKind& kind,
                                            const bridge::PeerInfo& peer) = 0;
  // The peer's .rdp file, whether or not it exists; none without a folder.
  virtual std::optional<std::filesystem::path> rdpFileForPeer(const bridge::PeerInfo& peer) = 0;
  // Opens the file in the RDP client's editor to save it as a connection;
  // false when no such client is installed.
  virtual bool importRdpFile(const std::filesystem::path& file) = 0;
};

// The wall clock for expiry times and "last seen" (a fixed one in tests).
using WallClock = std::function<util::Timestamp()>;

// Everything the devices page and its detail pages share; each outlives
// the pages.
struct DevicesContext {
  DevicesConnection& connection;
  DevicesService& service;
  DeviceWindows& windows;
  state::AppPrefs& prefs;
  state::PingStateStore& pings;
  util::UiClock& clock;
  const l10n::AppLocalizations& texts;
  WallClock now;
  const util::Logger& log;
  DeviceRemoteDesktop& remoteDesktop;
};

}  // namespace velmora::devices
