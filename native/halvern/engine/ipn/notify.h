// File: ipn/notify.h
//
// The words the backend speaks on its notification bus: the backend State,
// the watch options a watcher chooses, per-peer WireGuard states, and Notify,
// one message. The local API streams messages as JSON (MarshalJSON); logs
// use String, which never shows keys, URLs or file names.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"
#include "base/time.h"
#include "corvcfg/ids.h"
#include "corvcfg/map.h"
#include "corvcfg/node.h"
#include "drive/share.h"
#include "health/health.h"
#include "ipn/ipnstate/ipnstate.h"
#include "ipn/prefs.h"
#include "types/key/node.h"
#include "types/views/views.h"
#include "types/wire/codec.h"
#include "util/syspolicy/setting/snapshot.h"

namespace halvern::ipn {

// The backend's state; JSON as the number.
enum class State : int {
  NoState = 0,
  InUseOtherUser = 1,
  NeedsLogin = 2,
  NeedsMachineAuth = 3,
  Stopped = 4,
  Starting = 5,
  Running = 6,
};
// The name of the state ("Running").
std::string_view StateName(State s);
void WireEncode(wire::Writer& w, const State& s);
void WireDecode(wire::Reader& r, State* s);

// What a watcher asks for: a set of the bits below.
class NotifyWatchOpt {
 public:
  static constexpr std::string_view kTypeName = "ipn.NotifyWatchOpt";

  constexpr NotifyWatchOpt() = default;
  constexpr NotifyWatchOpt(uint64_t bits) : bits_(bits) {}  // NOLINT(implicit): a bit set

  constexpr uint64_t bits() const { return bits_; }
  constexpr bool Has(NotifyWatchOpt o) const { return (bits_ & o.bits_) == o.bits_; }
  friend constexpr NotifyWatchOpt operator|(NotifyWatchOpt a, NotifyWatchOpt b) { return a.bits_ | b.bits_; }
  friend constexpr bool operator==(NotifyWatchOpt, NotifyWatchOpt) = default;

  // "(ipn.NotifyInitialState | ipn.NotifyInitialPrefs)"; unknown bits as
  // "ipn.NotifyWatchOpt(0x100000)"; 0 as "ipn.NotifyWatchOpt(0x0)".
  std::string String() const;
  // The decimal number.
  void AppendText(std::string& out) const;
  std::string MarshalText() const;
  // An unsigned decimal number of up to 64 bits; on error the value stays.
  Error UnmarshalText(std::string_view text);

 private:
  uint64_t bits_ = 0;
};

inline constexpr NotifyWatchOpt NotifyWatchEngineUpdates{0x1};
inline constexpr NotifyWatchOpt NotifyInitialState{0x2};
inline constexpr NotifyWatchOpt NotifyInitialPrefs{0x4};
inline constexpr NotifyWatchOpt ObsoleteNotifyInitialNetMap{0x8};
inline constexpr NotifyWatchOpt NotifyNoPrivateKeys{0x10};
inline constexpr NotifyWatchOpt NotifyInitialDriveShares{0x20};
inline constexpr NotifyWatchOpt NotifyInitialOutgoingFiles{0x40};
inline constexpr NotifyWatchOpt NotifyInitialHealthState{0x80};
inline constexpr NotifyWatchOpt ObsoleteNotifyRateLimit{0x100};
inline constexpr NotifyWatchOpt NotifyHealthActions{0x200};
inline constexpr NotifyWatchOpt NotifyInitialSuggestedExitNode{0x400};
inline constexpr NotifyWatchOpt NotifyInitialClientVersion{0x800};
inline constexpr NotifyWatchOpt NotifyPeerChanges{0x1000};
inline constexpr NotifyWatchOpt NotifyNoNetMap{0x2000};
inline constexpr NotifyWatchOpt NotifyInitialStatus{0x4000};
inline constexpr NotifyWatchOpt NotifyPeerPatches{0x8000};
inline constexpr NotifyWatchOpt NotifyInProcessNoDisconnect{0x10000};
inline constexpr NotifyWatchOpt NotifySysPolicyChanges{0x20000};
inline constexpr NotifyWatchOpt NotifyPeerWireGuardState{0x40000};
inline constexpr NotifyWatchOpt NotifySuspendWhenBehind{0x80000};

// Refuses the obsolete bits and the suspend bit without the initial state
// or with in-process no-disconnect; accepts anything else.
Error ValidateNotifyWatchOpt(NotifyWatchOpt opt);

// A peer's WireGuard session state; text "none", "handshake",
// "established", "expired".
class PeerWireGuardState {
 public:
  static constexpr std::string_view kTypeName = "ipn.PeerWireGuardState";

  constexpr PeerWireGuardState() = default;
  constexpr explicit PeerWireGuardState(uint8_t v) : v_(v) {}

  constexpr uint8_t value() const { return v_; }
  friend constexpr bool operator==(PeerWireGuardState, PeerWireGuardState) = default;

  // The name, or "PeerWireGuardState(%d)" for other values.
  std::string String() const;
  std::string MarshalText() const { return String(); }
  // The four names exactly; anything else fails with "unknown
  // PeerWireGuardState %q" and leaves the value.
  Error UnmarshalText(std::string_view text);

 private:
  uint8_t v_ = 0;
};

inline constexpr PeerWireGuardState PeerWireGuardStateNone{0};
inline constexpr PeerWireGuardState PeerWireGuardStateHandshake{1};
inline constexpr PeerWireGuardState PeerWireGuardStateEstablished{2};
inline constexpr PeerWireGuardState PeerWireGuardStateExpired{3};

struct PeerState {
  ipn::PeerWireGuardState PeerWireGuardState;
  Time PeerWireGuardStateAt;
};
HV_WIRE_DECLARE(PeerState);

struct EngineStatus {
  int64_t RBytes = 0;
  int64_t WBytes = 0;
  int NumLive = 0;
  int LiveZUZUs = 0;
  wire::Map<key::NodePublic, ipnstate::PeerStatusLite> LivePeers;
};
HV_WIRE_DECLARE(EngineStatus);

// An incoming file transfer.
struct PartialFile {
  std::string Name;
  Time Started;
  int64_t DeclaredSize = 0;
  int64_t Received = 0;
  std::string PartialPath;
  std::string FinalPath;
  bool Done = false;
};
HV_WIRE_DECLARE(PartialFile);

struct OutgoingFile {
  std::string ID;
  corvcfg::StableNodeID PeerID;
  std::string Name;
  Time Started;
  int64_t DeclaredSize = 0;
  int64_t Sent = 0;
  bool Finished = false;
  bool Succeeded = false;
};
HV_WIRE_DECLARE(OutgoingFile);

// A member that is present or not, written as {}.
struct Empty {};
HV_WIRE_DECLARE(Empty);

// One message on the bus. Built once, then shared read-only. Members that
// are left out of the JSON when empty are marked so; the others are always
// written, null when absent.
struct Notify {
  std::string Version;
  std::string SessionID;  // omitted
  std::optional<std::string> ErrMessage;
  bool Suspended = false;  // omitted
  std::optional<Empty> LoginFinished;
  std::optional<ipn::State> State;
  // Without private keys.
  PrefsView Prefs;
  corvcfg::NodeView SelfChange;                                     // omitted
  std::shared_ptr<const ipnstate::Status> InitialStatus;            // omitted
  wire::List<corvcfg::PeerChange> PeerChangedPatch;                 // omitted
  wire::List<corvcfg::NodeView> PeersChanged;                       // omitted
  wire::List<corvcfg::NodeID> PeersRemoved;                         // omitted
  wire::Map<corvcfg::UserID, corvcfg::UserProfileView> UserProfiles;  // omitted
  wire::Map<corvcfg::StableNodeID, ipn::PeerState> PeerState;      // omitted
  std::optional<EngineStatus> Engine;
  std::optional<std::string> BrowseToURL;
  std::optional<Empty> FilesWaiting;                                // omitted
  wire::List<PartialFile> IncomingFiles;                            // omitted
  wire::List<wire::Ref<OutgoingFile>> OutgoingFiles;                // omitted
  std::optional<uint16_t> LocalTCPPort;                             // omitted
  std::optional<corvcfg::ClientVersion> ClientVersion;              // omitted
  views::Slice<wire::Ref<drive::Share>> DriveShares;
  std::shared_ptr<const health::State> Health;                      // omitted
  std::optional<corvcfg::StableNodeID> SuggestedExitNode;           // omitted
  setting::SnapshotPtr Policy;                                      // omitted

  // "Notify{state=Running Prefs{...} URL=<...>}": the members present, in a
  // fixed order; "Notify{}" when none is.
  std::string String() const;
  Result<std::string> MarshalJSON() const;
};

// The health warning raised while the state store cannot be used: code
// "state-store-health", registered once per process on first use.
const health::Warnable* StateStoreHealth();

}  // namespace halvern::ipn
