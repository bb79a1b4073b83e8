// File: app/state/app_prefs.h
//
// `AppPrefs`: the window's holder of the persisted application settings and
// of the small state that survives a restart. A change notifier: each setter
// compares, changes the field, notifies and writes its one key through (the
// exceptions say so); the Pending it answers completes once the store has
// persisted the write, failed included. Getters of lists and maps answer
// copies. GUI thread only.
//
// Loading never fails: a malformed stored value reads as its default.
#pragma once

#include <QObject>
#include <array>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/state/prefs_records.h"
#include "app/util/change_notifier.h"
#include "app/util/pending.h"
#include "app/util/pref_store.h"

namespace velmora::state {

using util::Pending;
using util::Unit;

class AppPrefs final : public util::ChangeNotifier {
 public:
  // Brings the system's start-up carrier in line after a change that affects
  // it (the desk host, the TUN device).
  using CarrierReconciler = std::function<Pending<Unit>()>;
  // Removes one peer from the account: none on success, else an error text.
  using PeerDeleter = std::function<Pending<std::optional<std::string>>(const std::string& peerId)>;

  // The switches that follow the common pattern, in the order they load.
  enum class Flag {
    kSeenMeshExecNudge,
    kMeshExecEnabled,
    kSeenRdpBookmarkHint,
    kSeenRdpConnectGuide,
    kDeskStreamEnabled,
    kProxySystemProxyEnabled,
    kProxyEnabled,
    kMeshFSEnabled,
    kMeshFSWritable,
    kUseSystemTun,
    kAutoConnectOnLaunch,
    kExitNodeEnabled,
    kAcceptRoutesEnabled,
    kDeskAudioMuted,
    kDeskViewOnly,
    kUpdateAutoCheckEnabled,
  };
  static constexpr size_t kFlagCount = static_cast<size_t>(Flag::kUpdateAutoCheckEnabled) + 1;

  static std::unique_ptr<AppPrefs> load(std::shared_ptr<util::PrefStore> store,
                                        CarrierReconciler reconcileCarrier = nullptr);

  bool flag(Flag f) const { return flags_[static_cast<size_t>(f)]; }
  bool seenMeshExecNudge() const { return flag(Flag::kSeenMeshExecNudge); }
  bool meshExecEnabled() const { return flag(Flag::kMeshExecEnabled); }
  bool seenRdpBookmarkHint() const { return flag(Flag::kSeenRdpBookmarkHint); }
  bool seenRdpConnectGuide() const { return flag(Flag::kSeenRdpConnectGuide); }
  bool deskStreamEnabled() const { return flag(Flag::kDeskStreamEnabled); }
  bool proxySystemProxyEnabled() const { return flag(Flag::kProxySystemProxyEnabled); }
  // The local proxy runs only when this is on.
  bool proxyEnabled() const { return flag(Flag::kProxyEnabled); }
  // Files are shared only once this is switched on.
  bool meshFSEnabled() const { return flag(Flag::kMeshFSEnabled); }
  bool meshFSWritable() const { return flag(Flag::kMeshFSWritable); }
  bool useSystemTun() const { return flag(Flag::kUseSystemTun); }
  bool autoConnectOnLaunch() const { return flag(Flag::kAutoConnectOnLaunch); }
  bool exitNodeEnabled() const { return flag(Flag::kExitNodeEnabled); }
  bool acceptRoutesEnabled() const { return flag(Flag::kAcceptRoutesEnabled); }
  bool deskAudioMuted() const { return flag(Flag::kDeskAudioMuted); }
  bool deskViewOnly() const { return flag(Flag::kDeskViewOnly); }
  bool updateAutoCheckEnabled() const { return flag(Flag::kUpdateAutoCheckEnabled); }

  const std::string& proxyMode() const { return proxyMode_; }
  int proxyListenPort() const { return proxyListenPort_; }
  std::string proxyEffectiveListenAddr() const;
  const std::string& meshFSRootDir() const { return meshFSRootDir_; }
  std::vector<std::string> shareLocalNetworkRoutes() const { return shareLocalNetworkRoutes_; }
  const std::optional<std::string>& customDeviceName() const { return customDeviceName_; }
  double windowWidth() const { return windowWidth_; }
  double windowHeight() const { return windowHeight_; }
  std::vector<std::string> pendingDeleteIDs() const { return pendingDeleteIDs_; }
  const std::string& selfNodeID() const { return selfNodeID_; }
  const CachedSelfInfo& cachedSelfInfo() const { return cachedSelfInfo_; }
  std::vector<std::string> rdpForwards() const { return rdpForwards_; }
  std::vector<PortMapping> portMappings() const { return portMappings_; }
  ForwardMetaMap rdpForwardMeta() const { return rdpForwardMeta_; }
  ForwardMetaMap portMappingMeta() const { return portMappingMeta_; }
  const std::string& lastLoginEmail() const { return lastLoginEmail_; }
  std::map<std::string, std::string> lastFilesPath() const { return lastFilesPath_; }
  const std::string& updateIgnoredVersion() const { return updateIgnoredVersion_; }
  const std::string& updateLastCheckAt() const { return updateLastCheckAt_; }

  Pending<Unit> setMeshExecEnabled(bool v) { return setFlag(Flag::kMeshExecEnabled, v); }
  Pending<Unit> setDeskStreamEnabled(bool v);
  Pending<Unit> setUseSystemTun(bool v);
  Pending<Unit> setProxySystemProxyEnabled(bool v) { return setFlag(Flag::kProxySystemProxyEnabled, v); }
  Pending<Unit> setProxyEnabled(bool v) { return setFlag(Flag::kProxyEnabled, v); }
  Pending<Unit> setMeshFSEnabled(bool v) { return setFlag(Flag::kMeshFSEnabled, v); }
  Pending<Unit> setMeshFSWritable(bool v) { return setFlag(Flag::kMeshFSWritable, v); }
  Pending<Unit> setAutoConnectOnLaunch(bool v) { return setFlag(Flag::kAutoConnectOnLaunch, v); }
  Pending<Unit> setExitNodeEnabled(bool v) { return setFlag(Flag::kExitNodeEnabled, v); }
  Pending<Unit> setAcceptRoutesEnabled(bool v) { return setFlag(Flag::kAcceptRoutesEnabled, v); }
  Pending<Unit> setDeskAudioMuted(bool v) { return setFlag(Flag::kDeskAudioMuted, v); }
  Pending<Unit> setDeskViewOnly(bool v) { return setFlag(Flag::kDeskViewOnly, v); }
  Pending<Unit> markMeshExecNudgeSeen() { return setFlag(Flag::kSeenMeshExecNudge, true); }
  Pending<Unit> markRdpBookmarkHintSeen() { return setFlag(Flag::kSeenRdpBookmarkHint, true); }
  Pending<Unit> markRdpConnectGuideSeen() { return setFlag(Flag::kSeenRdpConnectGuide, true); }
  // Ports outside 1024..65535 are ignored.
  Pending<Unit> setProxyListenPort(int port);
  // The empty text is written, not removed.
  Pending<Unit> setUpdateIgnoredVersion(const std::string& version);

  // Written as given when the routes differ as a set of entries.
  Pending<Unit> setShareLocalNetworkRoutes(const std::vector<std::string>& routes);
  // An empty text counts as no name, which removes the key.
  Pending<Unit> setCustomDeviceName(const std::optional<std::string>& name);
  // Ignored when empty; notifies after the write.
  Pending<Unit> setSelfNodeID(const std::string& id);
  // Write failures are swallowed; notifies after the write in every case.
  Pending<Unit> saveCachedSelfInfo(const CachedSelfInfo& info);
  Pending<Unit> clearConnectCredentials();

  Pending<Unit> addPendingDelete(const std::string& peerId);
  Pending<Unit> removePendingDelete(const std::string& peerId);
  // Sends every queued removal in order; a failed one is queued again.
  Pending<Unit> drainPendingDeletes(PeerDeleter deletePeer);

  std::string getLastFilesPath(const std::string& peerId) const;
  Pending<Unit> setLastFilesPath(const std::string& peerId, const std::string& path);
  // Raised to 365 x 480; non-finite or non-positive sizes are ignored; no
  // notification.
  Pending<Unit> setWindowSize(double width, double height);
  Pending<Unit> setUpdateLastCheckAt(const std::string& at);
  // Write failures are swallowed; no notification.
  Pending<Unit> setLastLoginEmail(const std::string& email);

  std::optional<ForwardMeta> getPortMappingMeta(const std::string& key) const;
  std::optional<ForwardMeta> getRdpForwardMeta(const std::string& key) const;
  using MetaUpdate = std::function<ForwardMeta(const std::optional<ForwardMeta>&)>;

  Pending<Unit> addPortMapping(const PortMapping& mapping);
  Pending<Unit> removePortMapping(const std::string& key);
  Pending<Unit> updatePortMappingMeta(const std::string& key, const MetaUpdate& update);
  Pending<Unit> addRdpForward(const std::string& hostPort, int localPort);
  Pending<Unit> removeRdpForward(const std::string& hostPort);
  Pending<Unit> updateRdpForwardMeta(const std::string& key, const MetaUpdate& update);

  // The remote-desktop viewer's settings, read and written straight against
  // the store on every call.
  static std::string normalizeDeskQuality(std::string_view quality);
  static std::string deskVideoQuality(const util::PrefStore& store);
  static Pending<Unit> setDeskVideoQuality(util::PrefStore& store, std::string_view quality);
  static bool deskClipboardSyncEnabled(const util::PrefStore& store);
  static Pending<Unit> setDeskClipboardSyncEnabled(util::PrefStore& store, bool enabled);
  static std::string deskSwapCmdCtrlMode(const util::PrefStore& store);
  static Pending<Unit> setDeskSwapCmdCtrlMode(util::PrefStore& store, const std::string& mode);

 private:
  AppPrefs(std::shared_ptr<util::PrefStore> store, CarrierReconciler reconcileCarrier);

  Pending<Unit> setFlag(Flag f, bool value);
  // Removes key for an empty map, else writes its JSON.
  Pending<Unit> writeMeta(const char* key, const ForwardMetaMap& meta);
  Pending<Unit> updateMeta(ForwardMetaMap& meta, const char* storeKey, const std::string& key,
                           const MetaUpdate& update);
  Pending<Unit> writePendingDeletes();
  Pending<Unit> reconcileAfter(Pending<Unit> write);
  struct Drain {
    std::vector<std::string> ids;
    PeerDeleter deletePeer;
    util::Completer<Unit> done;
  };
  void drainNext(std::shared_ptr<Drain> drain, size_t next);

  std::shared_ptr<util::PrefStore> store_;
  CarrierReconciler reconcileCarrier_;
  std::array<bool, kFlagCount> flags_{};
  std::string proxyMode_;
  int proxyListenPort_ = 8015;
  std::string meshFSRootDir_;
  std::vector<std::string> shareLocalNetworkRoutes_;
  std::optional<std::string> customDeviceName_;
  double windowWidth_ = 760;
  double windowHeight_ = 620;
  std::vector<std::string> pendingDeleteIDs_;  // insertion-ordered set
  std::string selfNodeID_;
  CachedSelfInfo cachedSelfInfo_;
  std::vector<std::string> rdpForwards_;
  std::vector<PortMapping> portMappings_;
  ForwardMetaMap rdpForwardMeta_;
  ForwardMetaMap portMappingMeta_;
  std::string lastLoginEmail_;
  std::map<std::string, std::string> lastFilesPath_;
  std::string updateIgnoredVersion_;
  std::string updateLastCheckAt_;
  QObject alive_;  // drops continuations that outlive the instance
};

}  // namespace velmora::state
