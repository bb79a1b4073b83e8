// File: control/controlclient/map_session.h
//
// `mapSession`: the state of one streaming map poll. The poll feeds it every
// map response that is not a keep-alive; the session folds the response into
// what it has been told so far and hands the result to its updater, either
// as node mutations (when the response only changed peers and the updater
// applies them) or as a complete network map.
//
// Sharing: stored peers are NodeViews (shared_ptr<const Node>). Maps and
// mutations handed out share those records, the relay map, the SSH policy
// and the user profiles with the session, which therefore never edits a
// record it stored: a change stores a new copy. Each map gets its own peer
// list, profile table and display-message table.
//
// Threads: one task drives a session (HandleNonKeepAliveMapResponse, netmap,
// Close). `peersMu` guards `peers`; updaters are called without it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "base/time.h"
#include "control/controlclient/updaters.h"
#include "control/controlknobs/controlknobs.h"
#include "corvcfg/dns.h"
#include "corvcfg/filter.h"
#include "corvcfg/ids.h"
#include "corvcfg/map.h"
#include "corvcfg/node.h"
#include "corvcfg/ssh.h"
#include "corvcfg/zuzu.h"
#include "qvtime/clock.h"
#include "runtime/context.h"
#include "types/key/machine.h"
#include "types/key/node.h"
#include "types/logger/logger.h"
#include "types/netmap/netmap.h"
#include "types/views/views.h"
#include "util/set/set.h"
#include "wgengine/filter/filtertype/filtertype.h"

namespace halvern::controlclient {

class mapSession {
 public:
  // `updater` must outlive the session; `knobs` may be null.
  mapSession(key::NodePrivate priv, NetmapUpdater* updater, std::shared_ptr<controlknobs::Knobs> knobs);
  ~mapSession();
  mapSession(const mapSession&) = delete;
  mapSession& operator=(const mapSession&) = delete;

  // Consumes and edits resp. The only error is the one of onDebug, in which
  // case nothing else of the response is applied.
  Error HandleNonKeepAliveMapResponse(const Context& ctx, corvcfg::MapResponse* resp);
  // Decodes one compressed message of the stream into *resp (which starts
  // empty). A repeat of the last plain keep-alive is recognised by its
  // bytes, without decompressing.
  Error decodeMsg(std::string_view compressed, corvcfg::MapResponse* resp);
  // Cancels sessionAliveCtx.
  void Close();
  // A new map from the accumulated state.
  std::shared_ptr<netmap::NetworkMap> netmap();

  // Stored peers sorted by ID (read lock).
  std::vector<corvcfg::NodeView> sortedPeers() const;
  // The patch for a changed peer against the stored record (read lock).
  // ok false with the reason given to onMiss when no patch fits.
  std::pair<std::optional<corvcfg::PeerChange>, bool> patchifyPeer(
      const corvcfg::Node& n, const std::function<void(std::string_view)>& onMiss) const;
  // Replaces full records in resp's PeersChanged by patches where possible.
  void patchifyPeersChanged(corvcfg::MapResponse* resp) const;

  // ---- set by the creator ----
  NetmapUpdater* netmapUpdater;
  std::shared_ptr<controlknobs::Knobs> controlKnobs;
  key::NodePrivate privateNodeKey;
  key::NodePublic publicNodeKey;
  logger::Logf logf = logger::Discard;
  logger::Logf vlogf = logger::Discard;
  key::MachinePublic machinePubKey;
  std::shared_ptr<qvtime::Clock> altClock;  // none: the system clock
  std::function<void()> cancel = [] {};
  std::string keepAliveZ;
  int64_t ztdDecodesForTest = 0;
  Context sessionAliveCtx;
  CancelFunc sessionAliveCtxClose;
  std::function<Error(const Context&, const corvcfg::Debug&)> onDebug = [](const Context&, const corvcfg::Debug&) {
    return Error();
  };
  std::function<void(const std::shared_ptr<const netmap::NetworkMap>&)> onSelfNodeChanged =
      [](const std::shared_ptr<const netmap::NetworkMap>&) {};

  // ---- accumulated state ----
  Time lastPrintMap;
  corvcfg::NodeView lastNode;
  set::Set<corvcfg::nodecap::Cap> lastCapSet;
  corvcfg::DNSConfig lastDNSConfig;
  std::shared_ptr<const corvcfg::ZUZUMap> lastZUZUMap;
  std::map<corvcfg::UserID, corvcfg::UserProfileView> lastUserProfile;
  views::Slice<corvcfg::FilterRule> lastPacketFilterRules;
  std::map<std::string, wire::List<corvcfg::FilterRule>> namedPacketFilters;
  std::vector<filtertype::Match> lastParsedPacketFilter;
  std::shared_ptr<const corvcfg::SSHPolicy> lastSSHPolicy;
  bool collectServices = false;
  std::string lastDomain;
  std::string lastDomainAuditLogID;
  wire::List<std::string> lastHealth;
  std::map<corvcfg::DisplayMessageID, corvcfg::DisplayMessage> lastDisplayMessages;
  std::string lastPopBrowserURL;
  std::optional<corvcfg::QKAInfo> lastQKAInfo;
  std::string lastNetmapSummary;
  mutable RWMutex peersMu;
  std::map<corvcfg::NodeID, corvcfg::NodeView> peers HV_GUARDED_BY(peersMu);

  // Network maps built by this session.
  int64_t netmapBuildsForTest = 0;

 private:
  void updateStateFromResponse(corvcfg::MapResponse* resp);
  void updatePeersStateFromResponse(corvcfg::MapResponse* resp) HV_EXCLUDES(peersMu);
  void applyPeerPatch(const corvcfg::PeerChange& pc) HV_REQUIRES(peersMu);
  void updateZUZUMap(corvcfg::ZUZUMap m);
  void updatePacketFilters(corvcfg::MapResponse* resp);
  bool tryHandleIncrementally(const corvcfg::MapResponse& resp);
  void occasionallyPrintSummary(const std::string& summary);
  Time now() const;
};

// Brings older wire fields of n into their current form; null is left alone.
void upgradeNode(corvcfg::Node* n);

// Lets the response's node, peers and changed peers compute their display
// names with the corvnet suffix of self's name; nothing when the response
// carries no nodes.
void initDisplayNames(const corvcfg::Node* self, corvcfg::MapResponse* resp);

// In the in-browser emulator only the lowest measurable region may be home:
// marks every other region NoMeasureNoHome when there are two or more.
void keepLowestZUZURegionHomeable(corvcfg::ZUZUMap* m);

// Lower-case hexadecimal SHA-256 of s (64 characters).
std::string strhash(std::string_view s);

// ---- peer change diffs ----

// The patch that turns old into new_node: ok with no patch when they are
// equal in every compared field, ok with a patch that expresses every
// difference, or not ok (reason: the first field no patch can express).
std::pair<std::optional<corvcfg::PeerChange>, bool> peerChangeDiff(
    const corvcfg::NodeView& old, const corvcfg::Node& new_node,
    const std::function<void(std::string_view)>& onMiss = nullptr);

// Node field names in declaration order (read once from corvcfg).
std::span<const std::string_view> getNodeFields();

// Whether peerChangeDiff knows how to treat the named Node field.
bool nodeFieldClassified(std::string_view name);

// Counts a miss reason under "counter_patchify_miss".
void patchifyMissOnFalse(std::string_view why);
// The current count of one miss reason.
int64_t patchifyMissCount(std::string_view why);

}  // namespace halvern::controlclient
