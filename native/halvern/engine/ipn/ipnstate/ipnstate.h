// File: ipn/ipnstate/ipnstate.h
//
// Records describing the node's live state to its users (status, ping
// results, network-lock state) and StatusBuilder, which assembles one Status
// from the contributions of several engine parts. Several parts describe the
// same peer, so AddPeer merges field by field instead of replacing.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/time.h"
#include "corvcfg/dns.h"
#include "corvcfg/hostinfo.h"
#include "corvcfg/ids.h"
#include "corvcfg/map.h"
#include "corvcfg/node.h"
#include "net/netip/netip.h"
#include "qka/sig.h"
#include "types/key/nl.h"
#include "types/key/node.h"
#include "types/views/views.h"
#include "types/views/views_json.h"
#include "types/wire/codec.h"

namespace halvern::ipnstate {

namespace internal {
struct CorvdropTargetStatusTag {
  static constexpr std::string_view kTypeName = "ipnstate.CorvdropTargetStatus";
  static constexpr std::string_view kPrefix = "";
};
}  // namespace internal

// Whether a peer can receive files: 0 is not yet decided; the file-drop
// feature fills the other codes.
using CorvdropTargetStatus = wire::Int<internal::CorvdropTargetStatusTag, int>;

struct PeerStatus {
  corvcfg::StableNodeID ID;
  corvcfg::NodeID NodeID;
  key::NodePublic PublicKey;
  std::string HostName;
  // The peer's fully qualified mesh name.
  std::string DNSName;
  std::string OS;
  corvcfg::UserID UserID;
  // The sharer of a shared node.
  corvcfg::UserID AltSharerUserID;
  wire::List<netip::Addr> CorvaneIPs;
  wire::Ref<views::Slice<netip::Prefix>> AllowedIPs;
  wire::Ref<views::Slice<std::string>> Tags;
  wire::Ref<views::Slice<netip::Prefix>> PrimaryRoutes;
  // Endpoint addresses.
  wire::List<std::string> Addrs;
  // The direct endpoint in use.
  std::string CurAddr;
  // A relay region's code (for Self, the home region's).
  std::string Relay;
  std::string PeerRelay;
  int64_t RxBytes = 0;
  int64_t TxBytes = 0;
  Time Created;
  Time LastWrite;
  Time LastSeen;
  Time LastHandshake;
  bool Online = false;
  bool ExitNode = false;
  bool ExitNodeOption = false;
  bool Active = false;
  wire::List<std::string> PeerAPIURL;
  CorvdropTargetStatus CorvdropTarget;
  std::string NoFileSharingReason;
  wire::List<corvcfg::nodecap::Cap> Capabilities;
  wire::Nullable<corvcfg::NodeCapMap> CapMap;
  wire::List<std::string> SSH_HostKeys;  // "sshHostKeys"
  bool ShareeNode = false;
  // Which parts know the peer.
  bool InNetworkMap = false;
  bool InMagicSock = false;
  bool InEngine = false;
  bool Expired = false;
  wire::Ref<Time> KeyExpiry;
  wire::Ref<corvcfg::Location> Location;

  bool IsTagged() const { return Tags && Tags->Len() > 0; }
};
HV_WIRE_DECLARE(PeerStatus);

struct ExitNodeStatus {
  corvcfg::StableNodeID ID;
  bool Online = false;
  wire::List<netip::Prefix> CorvaneIPs;
};
HV_WIRE_DECLARE(ExitNodeStatus);

struct CorvnetStatus {
  std::string Name;
  corvcfg::StableCorvnetID StableID;
  std::string ZividEZUSuffix;
  bool ZividEZUEnabled = false;
};
HV_WIRE_DECLARE(CorvnetStatus);

struct Status {
  // The engine's long version.
  std::string Version;
  // Whether the engine drives an operating-system TUN device.
  bool TUN = false;
  std::string BackendState;
  bool HaveNodeKey = false;
  // The login URL waiting for the user, if any.
  std::string AuthURL;
  wire::List<netip::Addr> CorvaneIPs;
  wire::Ref<PeerStatus> Self;
  wire::Ref<ipnstate::ExitNodeStatus> ExitNodeStatus;
  // Current health warnings.
  wire::List<std::string> Health;
  std::string ZividEZUSuffix;
  wire::Ref<CorvnetStatus> CurrentCorvnet;
  wire::List<std::string> CertDomains;
  wire::List<corvcfg::DNSRecord> ExtraRecords;
  wire::Map<key::NodePublic, wire::Ref<PeerStatus>> Peer;
  wire::Map<corvcfg::UserID, corvcfg::UserProfile> User;
  wire::Ref<corvcfg::ClientVersion> ClientVersion;
};
HV_WIRE_DECLARE(Status);

struct PeerStatusLite {
  key::NodePublic NodeKey;
  int64_t TxBytes = 0;
  int64_t RxBytes = 0;
  Time LastHandshake;
};
HV_WIRE_DECLARE(PeerStatusLite);

struct PingResult {
  std::string IP;
  std::string NodeIP;
  std::string NodeName;
  std::string Err;
  double LatencySeconds = 0;
  std::string Endpoint;
  std::string PeerRelay;
  corvcfg::ZUZURegionID ZUZURegionID;
  std::string ZUZURegionCode;
  uint16_t PeerAPIPort = 0;
  std::string PeerAPIURL;
  bool IsLocalIP = false;

  // A ping response of type t with this result's fields; PeerAPIURL is not
  // carried over.
  corvcfg::PingResponse ToPingResponse(const corvcfg::PingType& t) const;
};
HV_WIRE_DECLARE(PingResult);

// 32 bytes written as a JSON array of numbers.
struct Hash32 {
  std::array<uint8_t, 32> b{};
  friend bool operator==(const Hash32&, const Hash32&) = default;
};
void WireEncode(wire::Writer& w, const Hash32& h);
void WireDecode(wire::Reader& r, Hash32* h);
inline bool WireIsZero(const Hash32& h) { return h.b == std::array<uint8_t, 32>{}; }
inline bool WireEqual(const Hash32& a, const Hash32& b) { return a == b; }

// A network-lock node-key signature held by value: copies are deep (the
// nested chain included). JSON: an object keyed by the field names.
class NodeKeySig : public qka::NodeKeySignature {
 public:
  NodeKeySig() = default;
  explicit NodeKeySig(const qka::NodeKeySignature& s) : qka::NodeKeySignature(s) { DeepenNested(); }
  NodeKeySig(const NodeKeySig& o) : qka::NodeKeySignature(o) { DeepenNested(); }
  NodeKeySig& operator=(const NodeKeySig& o) {
    if (this != &o) {
      qka::NodeKeySignature::operator=(o);
      DeepenNested();
    }
    return *this;
  }
  NodeKeySig(NodeKeySig&&) = default;
  NodeKeySig& operator=(NodeKeySig&&) = default;

 private:
  void DeepenNested() { Nested = qka::NodeKeySignature::Clone(Nested.get()); }
};
void WireEncode(wire::Writer& w, const NodeKeySig& s);
void WireDecode(wire::Reader& r, NodeKeySig* s);
bool WireIsZero(const NodeKeySig& s);
bool WireEqual(const NodeKeySig& a, const NodeKeySig& b);

struct QKAKey {
  std::string Kind;
  key::NLPublic Key;
  wire::Map<std::string, std::string> Metadata;
  uint64_t Votes = 0;
};
HV_WIRE_DECLARE(QKAKey);

// One peer as the network lock sees it.
struct QKAPeer {
  std::string Name;
  corvcfg::NodeID ID;
  corvcfg::StableNodeID StableID;
  wire::List<netip::Addr> CorvaneIPs;
  key::NodePublic NodeKey;
  NodeKeySig NodeKeySignature;
};
HV_WIRE_DECLARE(QKAPeer);

// A copy sharing nothing with p; nullopt for an absent p.
std::optional<QKAPeer> Clone(const QKAPeer* p);

struct CorvnetLockStatus {
  bool Enabled = false;
  wire::Ref<Hash32> Head;
  key::NLPublic PublicKey;
  wire::Ref<key::NodePublic> NodeKey;
  bool NodeKeySigned = false;
  wire::Ref<NodeKeySig> NodeKeySignature;
  wire::List<QKAKey> TrustedKeys;
  wire::List<wire::Ref<QKAPeer>> VisiblePeers;
  wire::List<wire::Ref<QKAPeer>> FilteredPeers;
  uint64_t StateID = 0;
};
HV_WIRE_DECLARE(CorvnetLockStatus);

struct CorvnetLockUpdate {
  Hash32 Hash;
  std::string Change;
  wire::Bytes Raw;
};
HV_WIRE_DECLARE(CorvnetLockUpdate);

struct DebugZUZURegionReport {
  wire::List<std::string> Info;
  wire::List<std::string> Warnings;
  wire::List<std::string> Errors;
};
HV_WIRE_DECLARE(DebugZUZURegionReport);

// Assembles one Status. Used by one task at a time: the requester hands it
// to each producer in turn, then takes the result with Status. Additions
// after that are ignored with an "[unexpected]" line on the standard logger.
class StatusBuilder {
 public:
  // Set by the requester when peers are wanted; producers that add peers
  // consult it.
  bool WantPeers = false;

  // Stores a copy of the profile (its group list copied) under id. up must
  // be valid.
  void AddUser(corvcfg::UserID id, const corvcfg::UserProfileView& up);
  // Appends ip to CorvaneIPs (duplicates too).
  void AddCorvaneIP(const netip::Addr& ip);
  // The first contribution for a key is stored as it is (with PublicKey set
  // to the key); later ones merge into it: texts, numbers, times and
  // references only when they carry something, lists when present,
  // booleans only ever turned on, Location always replaced. Aborts with
  // "nil PeerStatus" for an absent st.
  void AddPeer(const key::NodePublic& peer, const PeerStatus* st);
  // Calls fn with the status being built.
  void MutateStatus(const std::function<void(ipnstate::Status*)>& fn);
  // Calls fn with Self, created empty when absent.
  void MutateSelfStatus(const std::function<void(PeerStatus*)>& fn);
  // Locks the builder and returns the built record; later calls return the
  // same record.
  std::shared_ptr<ipnstate::Status> Status();

 private:
  bool locked_ = false;
  std::shared_ptr<ipnstate::Status> st_ = std::make_shared<ipnstate::Status>();
};

}  // namespace halvern::ipnstate
