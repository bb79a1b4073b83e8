// File: corvcfg/map.h
//
// The map request, the (streamed) map response with its incremental peer
// changes, and the records nested in map responses.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.h"
#include "corvcfg/dns.h"
#include "corvcfg/filter.h"
#include "corvcfg/hostinfo.h"
#include "corvcfg/ids.h"
#include "corvcfg/node.h"
#include "corvcfg/ssh.h"
#include "corvcfg/zuzu.h"
#include "net/netip/netip.h"
#include "types/key/disco.h"
#include "types/key/hardware_attestation.h"
#include "types/key/node.h"
#include "types/opt/opt.h"
#include "types/wire/codec.h"

namespace halvern::corvcfg {

struct MapRequest {
  // ProtocolCapabilityVersion when sent.
  CapabilityVersion Version;
  // Compression wanted for the answer ("zstd").
  std::string Compress;
  // The client accepts keep-alive messages in the stream.
  bool KeepAlive = false;
  key::NodePublic NodeKey;
  key::DiscoPublic DiscoKey;
  key::HardwareAttestationPublic HardwareAttestationKey;
  wire::Bytes HardwareAttestationKeySignature;
  Time HardwareAttestationKeySignatureTimestamp;
  // Keep the answer open and stream map responses.
  bool Stream = false;
  wire::Ref<corvcfg::Hostinfo> Hostinfo;
  std::string MapSessionHandle;
  int64_t MapSessionSeq = 0;
  wire::List<netip::AddrPort> Endpoints;
  // Parallel to Endpoints; written as numbers.
  wire::List<EndpointType> EndpointTypes;
  std::string QKAHead;
  bool ReadOnly = false;
  bool OmitPeers = false;
  wire::List<std::string> DebugFlags;
  std::string ConnectionHandleForTest;
};
HV_WIRE_DECLARE(MapRequest);

namespace internal {
struct PingTypeTag {
  static constexpr std::string_view kTypeName = "corvcfg.PingType";
};
}  // namespace internal

// The kind of a ping the engine runs.
using PingType = wire::Text<internal::PingTypeTag>;
inline const PingType PingDisco{"disco"};
inline const PingType PingQVMP{"QVMP"};
inline const PingType PingICMP{"ICMP"};

// The server asks the node to run a ping and report to URL.
struct PingRequest {
  std::string URL;
  // URL is reached over the Noise transport.
  bool URLIsNoise = false;
  bool Log = false;
  // The kinds of ping to run.
  std::string Types;
  netip::Addr IP;
  wire::Bytes Payload;
};
HV_WIRE_DECLARE(PingRequest);

struct PingResponse {
  PingType Type;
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
  bool IsLocalIP = false;
};
HV_WIRE_DECLARE(PingResponse);

// A patch to one peer; a field at its zero value means "no change".
struct PeerChange {
  corvcfg::NodeID NodeID;
  ZUZURegionID ZUZURegion;
  CapabilityVersion Cap;
  wire::Nullable<NodeCapMap> CapMap;
  wire::List<netip::AddrPort> Endpoints;
  wire::Ref<key::NodePublic> Key;
  wire::Bytes KeySignature;
  wire::Ref<key::DiscoPublic> DiscoKey;
  wire::Ref<bool> Online;
  wire::Ref<Time> LastSeen;
  wire::Ref<Time> KeyExpiry;
};
HV_WIRE_DECLARE(PeerChange);

// The names of the fields of c that hold something (a present empty list or
// map counts), in declaration order; NodeID is never named.
std::vector<std::string_view> PeerChangeSetFields(const PeerChange& c);

struct Debug {
  double SleepSeconds = 0;
  bool DisableLogTail = false;
  wire::Ref<int> Exit;
};
HV_WIRE_DECLARE(Debug);

struct ControlIPCandidate {
  netip::Addr IP;
  std::string ACEHost;
  double DialStartDelaySec = 0;
  double DialTimeoutSec = 0;
  int Priority = 0;
};
HV_WIRE_DECLARE(ControlIPCandidate);

// How to reach the coordination server next time.
struct ControlDialPlan {
  wire::List<ControlIPCandidate> Candidates;
};
HV_WIRE_DECLARE(ControlDialPlan);

// What the server knows of the newest client version.
struct ClientVersion {
  bool RunningLatest = false;
  std::string LatestVersion;
  bool UrgentSecurityUpdate = false;
  bool Notify = false;
  std::string NotifyURL;
  std::string NotifyText;
};
HV_WIRE_DECLARE(ClientVersion);

// Network-lock state.
struct QKAInfo {
  std::string Head;
  bool Disabled = false;
};
HV_WIRE_DECLARE(QKAInfo);

// One message of the map stream: a full map, or only what changed.
struct MapResponse {
  std::string MapSessionHandle;
  int64_t Seq = 0;
  bool KeepAlive = false;
  wire::Ref<corvcfg::PingRequest> PingRequest;
  std::string PopBrowserURL;
  // The node itself.
  wire::Ref<corvcfg::Node> Node;
  wire::Ref<corvcfg::ZUZUMap> ZUZUMap;
  // The complete peer list.
  wire::List<wire::Ref<corvcfg::Node>> Peers;
  wire::List<wire::Ref<corvcfg::Node>> PeersChanged;
  wire::List<corvcfg::NodeID> PeersRemoved;
  wire::List<wire::Ref<corvcfg::PeerChange>> PeersChangedPatch;
  wire::Map<corvcfg::NodeID, bool> PeerSeenChange;
  wire::Map<corvcfg::NodeID, bool> OnlineChange;
  wire::Ref<corvcfg::DNSConfig> DNSConfig;
  std::string Domain;
  opt::Bool CollectServices;
  wire::List<FilterRule> PacketFilter;
  // A null list removes the named filter.
  wire::Map<std::string, wire::List<FilterRule>> PacketFilters;
  wire::List<UserProfile> UserProfiles;
  wire::List<std::string> Health;
  // A null message removes it.
  wire::Map<DisplayMessageID, wire::Ref<DisplayMessage>> DisplayMessages;
  wire::Ref<corvcfg::SSHPolicy> SSHPolicy;
  wire::Ref<Time> ControlTime;
  wire::Ref<corvcfg::QKAInfo> QKAInfo;
  std::string DomainDataPlaneAuditLogID;
  wire::Ref<corvcfg::Debug> Debug;
  wire::Ref<corvcfg::ControlDialPlan> ControlDialPlan;
  wire::Ref<corvcfg::ClientVersion> ClientVersion;
  // JSON key "DefaultAutoUpdate".
  opt::Bool DeprecatedDefaultAutoUpdate;
};
HV_WIRE_DECLARE(MapResponse);

}  // namespace halvern::corvcfg
