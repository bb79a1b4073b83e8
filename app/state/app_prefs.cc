/*
 * Holds the app's settings in memory, loaded once from a key-value store, and writes changes back
 * key by key. A setter compares with its field first and completes at once when nothing would
 * change; otherwise it changes the field and then starts the write, so readers see the new value
 * without waiting and a failed write does not roll it back. Listeners hear of a change before or
 * after the write, depending on the setter, and a few setters tell them nothing. The desk settings
 * at the end bypass the object and work on the store directly.
 */
#include "app/state/app_prefs.h"

#include <algorithm>
#include <cmath>

#include "app/util/logger.h"
#include "base/ascii.h"

namespace velmora::state {
namespace {

using halvern::Result;
using util::PrefStore;

// A flag's store key and the value it has while the store holds none. The table is indexed by the
// number of the flag, so its rows must keep the enum's order.
struct FlagKey {
  const char* key;
  bool fallback;
};

// In the order of AppPrefs::Flag.
constexpr FlagKey kFlagKeys[AppPrefs::kFlagCount] = {
    {"velmora.seenMeshExecNudge", false},
    {"velmora.meshExecEnabled", false},
    {"velmora.seenRdpBookmarkHint", false},
    {"velmora.seenRdpConnectGuide", false},
    {"velmora.deskStreamEnabled", false},
    {"velmora.proxySystemProxyEnabled", false},
    {"velmora.proxyEnabled", false},
    {"velmora.meshFSEnabled", false},
    {"velmora.meshFSWritable", false},
    {"velmora.useSystemTun", true},
    {"velmora.autoConnectOnLaunch", false},
    {"velmora.exitNodeEnabled", false},
    {"velmora.acceptRoutesEnabled", false},
    {"velmora.deskAudioMuted", false},
    {"velmora.deskViewOnly", false},
    {"velmora.updateAutoCheckEnabled", true},
};

constexpr char kProxyModeKey[] = "velmora.proxyMode";
constexpr char kProxyListenPortKey[] = "velmora.proxyListenPort";
constexpr char kMeshFSRootDirKey[] = "velmora.meshFSRootDir";
constexpr char kShareRoutesKey[] = "velmora.shareLocalNetworkRoutes";
constexpr char kCustomDeviceNameKey[] = "velmora.customDeviceName";
constexpr char kWindowWidthKey[] = "velmora.windowWidth";
constexpr char kWindowHeightKey[] = "velmora.windowHeight";
constexpr char kRemovedPeerIDsKey[] = "velmora.removedPeerIDs";
constexpr char kSelfNodeIDKey[] = "velmora.selfNodeID";
constexpr char kLastLoginEmailKey[] = "velmora.lastLoginEmail";
constexpr char kLastFilesPathKey[] = "velmora.lastFilesPath";
constexpr char kUpdateIgnoredVersionKey[] = "velmora.updateIgnoredVersion";
constexpr char kUpdateLastCheckAtKey[] = "velmora.updateLastCheckAt";
constexpr char kDeskVideoQualityKey[] = "velmora.deskVideoQuality";
constexpr char kDeskClipboardSyncKey[] = "velmora.deskClipboardSync";
constexpr char kDeskSwapCmdCtrlModeKey[] = "velmora.deskSwapCmdCtrlMode";

constexpr int kDefaultProxyPort = 8015;
constexpr double kDefaultWidth = 760, kMinWidth = 365;
constexpr double kDefaultHeight = 620, kMinHeight = 480;

// Ports below 1024 normally need privileges on Linux, and 65535 is the highest there is. Takes
// int64_t so that a stored value is tested before it is narrowed to int.
bool ValidProxyPort(int64_t port) { return port >= 1024 && port <= 65535; }

// Missing, non-finite and non-positive values give the fallback, while a small but usable one is
// raised to the minimum: for the width, -5 gives 760 and 300 gives 365.
double ReadWindowSide(const PrefStore& store, const char* key, double fallback, double minimum) {
  const auto v = store.GetDouble(key);
  if (!v || !std::isfinite(*v) || *v <= 0) return fallback;
  return std::max(*v, minimum);
}

// Reads one JSON object of peer to folder. Text that does not parse or is no object gives an empty
// map, and a bad entry is skipped without losing the others.
std::map<std::string, std::string> ReadLastFilesPath(const PrefStore& store) {
  std::map<std::string, std::string> paths;
  const auto text = store.GetString(kLastFilesPathKey);
  if (!text || text->empty()) return paths;
  const auto json = util::ParseJson(*text);
  if (!json.ok() || !json->is_object()) return paths;
  for (const auto& [peer, value] : json->items()) {
    if (peer.empty() || !value.is_string()) continue;
    std::string path = std::string(halvern::ascii::TrimSpace(value.get<std::string>()));
    if (!path.empty()) paths.insert_or_assign(peer, std::move(path));
  }
  return paths;
}

// The answer of a setter that has nothing to do: a success that is already complete.
Pending<Unit> Done() { return Pending<Unit>::Ready(Unit()); }

// Completes once both writes have, with the first failure.
Pending<Unit> Both(const Pending<Unit>& first, const Pending<Unit>& second) {
  // Both writes were started by the caller, so this only joins them. The second is waited for even
  // when the first failed, and the first one's error wins if both fail.
  return first.Then([second](const Result<Unit>& a) {
    return second.Then([a](const Result<Unit>& b) { return a.ok() ? b : a; });
  });
}

// Waits for a write and answers success whatever it gave.
Pending<Unit> Swallowed(const Pending<Unit>& write) {
  return write.Then([](const Result<Unit>&) { return Unit(); });
}

}  // namespace

AppPrefs::AppPrefs(std::shared_ptr<PrefStore> store, CarrierReconciler reconcileCarrier)
    : store_(std::move(store)), reconcileCarrier_(std::move(reconcileCarrier)) {}

std::unique_ptr<AppPrefs> AppPrefs::load(std::shared_ptr<PrefStore> store, CarrierReconciler reconcileCarrier) {
  // Uses new because the constructor is not public, so make_unique could not call it.
  std::unique_ptr<AppPrefs> p(new AppPrefs(std::move(store), std::move(reconcileCarrier)));
  const PrefStore& s = *p->store_;
  for (size_t i = 0; i < kFlagCount; ++i) p->flags_[i] = s.GetBool(kFlagKeys[i].key).value_or(kFlagKeys[i].fallback);
  const std::string mode = s.GetString(kProxyModeKey).value_or("");
  // A mode other than the three known ones counts as not chosen.
  p->proxyMode_ = mode == "socks5" || mode == "http" || mode == "both" ? mode : "";
  const int64_t port = s.GetInt(kProxyListenPortKey).value_or(kDefaultProxyPort);
  // A stored 80 or 70000 gives 8015 instead of failing the load.
  p->proxyListenPort_ = ValidProxyPort(port) ? static_cast<int>(port) : kDefaultProxyPort;
  p->meshFSRootDir_ = s.GetString(kMeshFSRootDirKey).value_or("");
  for (const std::string& route : s.GetStringList(kShareRoutesKey).value_or(std::vector<std::string>{})) {
    if (std::string r = std::string(halvern::ascii::TrimSpace(route)); !r.empty()) p->shareLocalNetworkRoutes_.push_back(std::move(r));
  }
  p->customDeviceName_ = s.GetString(kCustomDeviceNameKey);
  p->windowWidth_ = ReadWindowSide(s, kWindowWidthKey, kDefaultWidth, kMinWidth);
  p->windowHeight_ = ReadWindowSide(s, kWindowHeightKey, kDefaultHeight, kMinHeight);
  for (const std::string& id : s.GetStringList(kRemovedPeerIDsKey).value_or(std::vector<std::string>{})) {
    // Keeps the first of any repeated ids in its place, the same no-duplicates rule that
    // addPendingDelete keeps.
    if (std::find(p->pendingDeleteIDs_.begin(), p->pendingDeleteIDs_.end(), id) == p->pendingDeleteIDs_.end()) {
      p->pendingDeleteIDs_.push_back(id);
    }
  }
  p->selfNodeID_ = s.GetString(kSelfNodeIDKey).value_or("");
  p->cachedSelfInfo_ = readCachedSelfInfo(s);
  p->rdpForwards_ = readRdpForwards(s);
  p->portMappings_ = readPortMappings(s);
  p->rdpForwardMeta_ = readForwardMeta(s, kRdpForwardMetaKey);
  p->portMappingMeta_ = readForwardMeta(s, kPortMappingMetaKey);
  p->lastLoginEmail_ = s.GetString(kLastLoginEmailKey).value_or("");
  p->lastFilesPath_ = ReadLastFilesPath(s);
  p->updateIgnoredVersion_ = s.GetString(kUpdateIgnoredVersionKey).value_or("");
  p->updateLastCheckAt_ = s.GetString(kUpdateLastCheckAtKey).value_or("");
  return p;
}

std::string AppPrefs::proxyEffectiveListenAddr() const { return "127.0.0.1:" + std::to_string(proxyListenPort_); }

// The order is field, listeners, store: a listener that reads the flag already sees the new value,
// and the returned result is that of the write alone.
Pending<Unit> AppPrefs::setFlag(Flag f, bool value) {
  bool& field = flags_[static_cast<size_t>(f)];
  if (field == value) return Done();
  field = value;
  NotifyListeners();
  return store_->Set(kFlagKeys[static_cast<size_t>(f)].key, value);
}

// Runs the carrier reconciler once the write has succeeded and answers with its result. After a
// failed write it is not run and the caller gets the write's error; without a reconciler the write
// is the whole answer.
Pending<Unit> AppPrefs::reconcileAfter(Pending<Unit> write) {
  if (!reconcileCarrier_) return write;
  // Continuations here that use `this` are registered with &alive_; a new one should be too.
  return write.Then(&alive_, [this](const Result<Unit>& written) -> Pending<Unit> {
    if (!written.ok()) return Pending<Unit>::Ready(written.error());
    return reconcileCarrier_();
  });
}

Pending<Unit> AppPrefs::setDeskStreamEnabled(bool v) {
  // setFlag makes the same test, but its immediate success would still set off the reconciler, so
  // an unchanged value has to stop here.
  if (deskStreamEnabled() == v) return Done();
  return reconcileAfter(setFlag(Flag::kDeskStreamEnabled, v));
}

Pending<Unit> AppPrefs::setUseSystemTun(bool v) {
  if (useSystemTun() == v) return Done();
  return reconcileAfter(setFlag(Flag::kUseSystemTun, v));
}

Pending<Unit> AppPrefs::setProxyListenPort(int port) {
  // A port out of range is ignored and still answers success, so a caller that wants to tell the
  // user must check the range itself.
  if (!ValidProxyPort(port) || port == proxyListenPort_) return Done();
  proxyListenPort_ = port;
  NotifyListeners();
  // Written as int64_t, the type load reads back with GetInt.
  return store_->Set(kProxyListenPortKey, int64_t{port});
}

Pending<Unit> AppPrefs::setUpdateIgnoredVersion(const std::string& version) {
  if (version == updateIgnoredVersion_) return Done();
  updateIgnoredVersion_ = version;
  NotifyListeners();
  return store_->Set(kUpdateIgnoredVersionKey, version);
}

Pending<Unit> AppPrefs::setShareLocalNetworkRoutes(const std::vector<std::string>& routes) {
  // The order of the routes does not count: {"b", "a"} over a held {"a", "b"} neither writes nor
  // notifies.
  const auto& held = shareLocalNetworkRoutes_;
  const bool same = routes.size() == held.size() && std::all_of(routes.begin(), routes.end(), [&](const auto& r) {
                      return std::find(held.begin(), held.end(), r) != held.end();
                    });
  if (same) return Done();
  shareLocalNetworkRoutes_ = routes;
  NotifyListeners();
  return store_->Set(kShareRoutesKey, routes);
}

Pending<Unit> AppPrefs::setCustomDeviceName(const std::optional<std::string>& name) {
  // An empty name means no custom name, so it removes the key instead of storing "".
  const std::optional<std::string> next = name && !name->empty() ? name : std::nullopt;
  if (next == customDeviceName_) return Done();
  customDeviceName_ = next;
  NotifyListeners();
  return next ? store_->Set(kCustomDeviceNameKey, *next) : store_->Remove(kCustomDeviceNameKey);
}

Pending<Unit> AppPrefs::setSelfNodeID(const std::string& id) {
  // An empty id is ignored; clearing the id is left to clearConnectCredentials.
  if (id.empty() || id == selfNodeID_) return Done();
  selfNodeID_ = id;
  // Listeners hear of the change once the write is over, also when it failed
  // (the field has changed either way); the failure still reaches the caller.
  return store_->Set(kSelfNodeIDKey, id).Then(&alive_, [this](const Result<Unit>& written) {
    NotifyListeners();
    return written;
  });
}

// An empty info removes the key. The caller is told of success whatever the store answers, and
// listeners hear only when the write is over.
Pending<Unit> AppPrefs::saveCachedSelfInfo(const CachedSelfInfo& info) {
  if (info == cachedSelfInfo_) return Done();
  cachedSelfInfo_ = info;
  Pending<Unit> write = info.empty() ? store_->Remove(kCachedSelfInfoKey)
                                     : store_->Set(kCachedSelfInfoKey, util::DumpJson(info.toJson()));
  return write.Then(&alive_, [this](const Result<Unit>&) {
    NotifyListeners();
    return Unit();
  });
}

// Both fields are emptied at once, but listeners are told a single time, after both removals have
// ended, whether or not they succeeded.
Pending<Unit> AppPrefs::clearConnectCredentials() {
  if (selfNodeID_.empty() && cachedSelfInfo_.empty()) return Done();
  selfNodeID_.clear();
  cachedSelfInfo_ = CachedSelfInfo{};
  // The store applies the two removals in this order.
  const Pending<Unit> node = store_->Remove(kSelfNodeIDKey);
  const Pending<Unit> info = store_->Remove(kCachedSelfInfoKey);
  return Both(node, info).Then(&alive_, [this](const Result<Unit>& written) {
    NotifyListeners();
    return written;
  });
}

// Writes the whole list as it stands now, so the caller must have changed it already.
Pending<Unit> AppPrefs::writePendingDeletes() { return store_->Set(kRemovedPeerIDsKey, pendingDeleteIDs_); }

Pending<Unit> AppPrefs::addPendingDelete(const std::string& peerId) {
  auto& ids = pendingDeleteIDs_;
  if (std::find(ids.begin(), ids.end(), peerId) != ids.end()) return Done();
  // Added at the end, so that deletions are later tried in the order they were asked for.
  ids.push_back(peerId);
  NotifyListeners();
  return writePendingDeletes();
}

Pending<Unit> AppPrefs::removePendingDelete(const std::string& peerId) {
  auto& ids = pendingDeleteIDs_;
  const auto it = std::find(ids.begin(), ids.end(), peerId);
  if (it == ids.end()) return Done();
  ids.erase(it);
  NotifyListeners();
  return writePendingDeletes();
}

// Hands the current list to a Drain and empties the live one, which from then on collects failures
// and ids added meanwhile. The returned result completes after the last deletion and the final
// write.
Pending<Unit> AppPrefs::drainPendingDeletes(PeerDeleter deletePeer) {
  if (pendingDeleteIDs_.empty()) return Done();
  // The store keeps the full list until the end, so a drain cut short by the
  // end of the process is repeated in full by the next one.
  util::Completer<Unit> done;
  auto drain = std::make_shared<Drain>(Drain{std::move(pendingDeleteIDs_), std::move(deletePeer), done});
  // A moved-from vector may hold anything, so it is cleared explicitly.
  pendingDeleteIDs_.clear();
  NotifyListeners();
  drainNext(std::move(drain), 0);
  return done.pending();
}

// Deletes one peer at a time, each call starting the next when its own answer is in. With ids {a,
// b, c} of which b fails, the live list ends as {b} and that is what gets stored.
void AppPrefs::drainNext(std::shared_ptr<Drain> drain, size_t next) {
  if (next == drain->ids.size()) {
    writePendingDeletes().Then(&alive_, [this, drain](const Result<Unit>& written) {
      // drainPendingDeletes has already announced the empty list, so listeners need another call
      // only if something is left in it.
      if (!pendingDeleteIDs_.empty()) NotifyListeners();
      drain->done(written);
    });
    return;
  }
  const std::string id = drain->ids[next];
  // An exception from deletePeer is turned into a failed result. Left to escape, it would break
  // the chain, and done would never complete.
  Pending<std::optional<std::string>> removal = [&] {
    try {
      return drain->deletePeer(id);
    } catch (...) {
      return Pending<std::optional<std::string>>::Ready(util::pending_internal::FromCurrentException());
    }
  }();
  // There are three outcomes: an error, a value holding a failure text, and an empty value, which
  // means the peer was deleted. The first two are logged and keep the id for a later drain.
  removal.Then(&alive_, [this, drain, next, id](const Result<std::optional<std::string>>& outcome) {
    if (!outcome.ok()) {
      util::Log().Warning("drainPendingDeletes: DELETE " + id + " threw \u2014 " + outcome.error().Message());
    } else if (*outcome) {
      util::Log().Warning("drainPendingDeletes: DELETE " + id + " failed \u2014 " + **outcome);
    }
    const bool failed = !outcome.ok() || outcome->has_value();
    // The id may have been added again while its deletion was running, hence the search before the
    // push.
    if (failed && std::find(pendingDeleteIDs_.begin(), pendingDeleteIDs_.end(), id) == pendingDeleteIDs_.end()) {
      pendingDeleteIDs_.push_back(id);
    }
    // Goes on after a failure too, so one bad peer does not hold up the rest.
    drainNext(drain, next + 1);
  });
}

std::string AppPrefs::getLastFilesPath(const std::string& peerId) const {
  if (peerId.empty()) return "";
  const auto it = lastFilesPath_.find(peerId);
  return it == lastFilesPath_.end() ? "" : it->second;
}

Pending<Unit> AppPrefs::setLastFilesPath(const std::string& peerId, const std::string& path) {
  // An unknown peer reads as "", so clearing a folder that was never set also stops here.
  if (peerId.empty() || getLastFilesPath(peerId) == path) return Done();
  if (path.empty()) {
    lastFilesPath_.erase(peerId);
  } else {
    lastFilesPath_.insert_or_assign(peerId, path);
  }
  NotifyListeners();
  if (lastFilesPath_.empty()) return store_->Remove(kLastFilesPathKey);
  // All peers share one key, so each change rewrites the whole map.
  Json json = Json::object();
  for (const auto& [peer, folder] : lastFilesPath_) json[peer] = folder;
  return store_->Set(kLastFilesPathKey, util::DumpJson(json));
}

Pending<Unit> AppPrefs::setWindowSize(double width, double height) {
  // Refuses the pair if either side is unusable, so a bad height cannot let a new width through
  // alone.
  if (!std::isfinite(width) || !std::isfinite(height) || width <= 0 || height <= 0) return Done();
  // Raised to the minimum before the comparison: asking for 300 while 365 is held changes nothing
  // and writes nothing.
  width = std::max(width, kMinWidth);
  height = std::max(height, kMinHeight);
  if (width == windowWidth_ && height == windowHeight_) return Done();
  windowWidth_ = width;
  windowHeight_ = height;
  // Started in a statement of its own, because C++ does not fix the order in which the arguments
  // of Both are evaluated.
  const Pending<Unit> w = store_->Set(kWindowWidthKey, width);
  return Both(w, store_->Set(kWindowHeightKey, height));
}

// Does not notify listeners, so nothing is redrawn just because a check took place.
Pending<Unit> AppPrefs::setUpdateLastCheckAt(const std::string& at) {
  if (at == updateLastCheckAt_) return Done();
  updateLastCheckAt_ = at;
  return store_->Set(kUpdateLastCheckAtKey, at);
}

Pending<Unit> AppPrefs::setLastLoginEmail(const std::string& email) {
  if (email == lastLoginEmail_) return Done();
  lastLoginEmail_ = email;
  // A failed write is hidden from the caller; the field still holds the email for this run.
  // Listeners are not told.
  return Swallowed(email.empty() ? store_->Remove(kLastLoginEmailKey) : store_->Set(kLastLoginEmailKey, email));
}

// Returns a copy, so the caller's value stays as it is when the map changes.
std::optional<ForwardMeta> AppPrefs::getPortMappingMeta(const std::string& key) const {
  const auto it = portMappingMeta_.find(key);
  if (it == portMappingMeta_.end()) return std::nullopt;
  return it->second;
}

std::optional<ForwardMeta> AppPrefs::getRdpForwardMeta(const std::string& key) const {
  const auto it = rdpForwardMeta_.find(key);
  if (it == rdpForwardMeta_.end()) return std::nullopt;
  return it->second;
}

// An empty map removes the key rather than storing an empty object.
Pending<Unit> AppPrefs::writeMeta(const char* key, const ForwardMetaMap& meta) {
  return meta.empty() ? store_->Remove(key) : store_->Set(key, encodeForwardMeta(meta));
}

// Shared by both kinds of meta. The update function is given the present value, or none for a new
// key, and returns the full replacement. An unchanged existing entry is not written, but a new key
// is stored whatever its value.
Pending<Unit> AppPrefs::updateMeta(ForwardMetaMap& meta, const char* storeKey, const std::string& key,
                                   const MetaUpdate& update) {
  const auto it = meta.find(key);
  ForwardMeta next = update(it == meta.end() ? std::nullopt : std::optional<ForwardMeta>(it->second));
  if (it != meta.end() && it->second == next) return Done();
  meta.insert_or_assign(key, std::move(next));
  NotifyListeners();
  return writeMeta(storeKey, meta);
}

Pending<Unit> AppPrefs::addPortMapping(const PortMapping& mapping) {
  // Equality finds the entry that stands for the same mapping, and sameIn then tells whether its
  // other details agree. A differing entry is replaced where it stands, so the list keeps its
  // order.
  const auto it = std::find(portMappings_.begin(), portMappings_.end(), mapping);
  if (it == portMappings_.end()) {
    portMappings_.push_back(mapping);
  } else if (it->sameIn(mapping)) {
    return Done();
  } else {
    *it = mapping;
  }
  NotifyListeners();
  return store_->Set(kPortMappingsKey, encodePortMappings(portMappings_));
}

Pending<Unit> AppPrefs::removePortMapping(const std::string& key) {
  const auto it = std::find_if(portMappings_.begin(), portMappings_.end(),
                               [&key](const PortMapping& m) { return m.key() == key; });
  if (it == portMappings_.end()) return Done();
  portMappings_.erase(it);
  NotifyListeners();
  Pending<Unit> write = store_->Set(kPortMappingsKey, encodePortMappings(portMappings_));
  // The meta goes with its mapping, so that a later mapping under the same key does not inherit
  // it. If there was none, the second write is spared.
  if (portMappingMeta_.erase(key) == 0) return write;
  return Both(write, writeMeta(kPortMappingMetaKey, portMappingMeta_));
}

Pending<Unit> AppPrefs::updatePortMappingMeta(const std::string& key, const MetaUpdate& update) {
  return updateMeta(portMappingMeta_, kPortMappingMetaKey, key, update);
}

Pending<Unit> AppPrefs::addRdpForward(const std::string& hostPort, int localPort) {
  // Entries are looked up by the normalised form, so two spellings of one host and port that
  // normalise alike share a single entry.
  const auto key = normaliseHostPort(hostPort);
  if (!key) {
    util::Log().Warning("addRdpForward: ignoring malformed hostPort \"" + hostPort + "\"");
    return Done();
  }
  // Gives nothing for a local port out of range. That case is logged and answered with success, as
  // malformed input is above, so callers see no error.
  const auto entry = formatRdpForwardEntry(*key, localPort);
  if (!entry) {
    util::Log().Warning("addRdpForward: ignoring out-of-range localPort=" + std::to_string(localPort) + " for " +
                        *key);
    return Done();
  }
  // Negative when the host and port have no entry yet. An existing entry is overwritten in place
  // with the new local port, so each host and port has one forward.
  const int index = indexForHostPort(rdpForwards_, *key);
  if (index >= 0 && rdpForwards_[index] == *entry) return Done();
  if (index < 0) {
    rdpForwards_.push_back(*entry);
  } else {
    rdpForwards_[index] = *entry;
  }
  NotifyListeners();
  return store_->Set(kRdpForwardsKey, rdpForwards_);
}

Pending<Unit> AppPrefs::removeRdpForward(const std::string& hostPort) {
  const auto key = normaliseHostPort(hostPort);
  if (!key) return Done();
  const int index = indexForHostPort(rdpForwards_, *key);
  if (index < 0) return Done();
  rdpForwards_.erase(rdpForwards_.begin() + index);
  NotifyListeners();
  Pending<Unit> write = store_->Set(kRdpForwardsKey, rdpForwards_);
  // Erases under the normalised key, not under the text the caller passed.
  if (rdpForwardMeta_.erase(*key) == 0) return write;
  return Both(write, writeMeta(kRdpForwardMetaKey, rdpForwardMeta_));
}

// The key is used as given, whereas removeRdpForward erases under the normalised host and port, so
// callers should pass that form.
Pending<Unit> AppPrefs::updateRdpForwardMeta(const std::string& key, const MetaUpdate& update) {
  return updateMeta(rdpForwardMeta_, kRdpForwardMetaKey, key, update);
}

// Anything but "speed" and "best", including "" and a missing setting, becomes "balanced".
std::string AppPrefs::normalizeDeskQuality(std::string_view quality) {
  return quality == "speed" || quality == "best" ? std::string(quality) : "balanced";
}

// This and the desk functions below are given a store and keep no copy, so each read sees the
// stored value and no listener hears of a change.
std::string AppPrefs::deskVideoQuality(const PrefStore& store) {
  return normalizeDeskQuality(store.GetString(kDeskVideoQualityKey).value_or(""));
}

Pending<Unit> AppPrefs::setDeskVideoQuality(PrefStore& store, std::string_view quality) {
  // Normalised on writing as well, so an unknown quality is never stored.
  return store.Set(kDeskVideoQualityKey, normalizeDeskQuality(quality));
}

bool AppPrefs::deskClipboardSyncEnabled(const PrefStore& store) {
  // Clipboard sync is on until it is explicitly turned off.
  return store.GetBool(kDeskClipboardSyncKey).value_or(true);
}

Pending<Unit> AppPrefs::setDeskClipboardSyncEnabled(PrefStore& store, bool enabled) {
  return store.Set(kDeskClipboardSyncKey, enabled);
}

std::string AppPrefs::deskSwapCmdCtrlMode(const PrefStore& store) {
  const std::string mode = store.GetString(kDeskSwapCmdCtrlModeKey).value_or("");
  // The empty string stands for no explicit choice, so callers must handle three answers and not
  // two.
  return mode == "on" || mode == "off" ? mode : "";
}

Pending<Unit> AppPrefs::setDeskSwapCmdCtrlMode(PrefStore& store, const std::string& mode) {
  // An empty mode removes the key, which reads back as no choice.
  return mode.empty() ? store.Remove(kDeskSwapCmdCtrlModeKey) : store.Set(kDeskSwapCmdCtrlModeKey, mode);
}

}  // namespace velmora::state
