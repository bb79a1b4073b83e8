/*
 * Gives the map-stream records their JSON form and reports which parts of a peer patch are set.
 * Each record has a constexpr table that pairs members with keys and omission rules, and
 * HV_WIRE_DEFINE binds that table to the type. Keys come out in table order, and an entry without
 * a flag is written even at its zero value. kOmitZero drops a zero value but keeps a present empty
 * list, while kOmitEmpty drops that list too. PeerChangeSetFields walks the same table as the
 * PeerChange codec, so a new entry there reaches both.
 */
#include "corvcfg/map.h"

#include "types/wire/record.h"

namespace halvern::corvcfg {

using wire::kOmitEmpty;
using wire::kOmitZero;

// HV_WIRE_FIELD uses the member's own name as the JSON key, so renaming a member in the header
// changes the message. Endpoints and EndpointTypes are parallel lists, but each is omitted on its
// own when empty; whoever fills the request keeps their lengths equal.
constexpr auto kMapRequestFields = wire::Fields(                                        //
    HV_WIRE_FIELD(MapRequest, Version),                                                 //
    HV_WIRE_FIELD(MapRequest, Compress, kOmitZero),                                     //
    HV_WIRE_FIELD(MapRequest, KeepAlive, kOmitZero),                                    //
    HV_WIRE_FIELD(MapRequest, NodeKey),                                                 //
    HV_WIRE_FIELD(MapRequest, DiscoKey),                                                //
    HV_WIRE_FIELD(MapRequest, HardwareAttestationKey, kOmitZero),                       //
    HV_WIRE_FIELD(MapRequest, HardwareAttestationKeySignature, kOmitEmpty),             //
    HV_WIRE_FIELD(MapRequest, HardwareAttestationKeySignatureTimestamp, kOmitZero),     //
    HV_WIRE_FIELD(MapRequest, Stream, kOmitZero),                                       //
    HV_WIRE_FIELD(MapRequest, Hostinfo),                                                //
    HV_WIRE_FIELD(MapRequest, MapSessionHandle, kOmitZero),                             //
    HV_WIRE_FIELD(MapRequest, MapSessionSeq, kOmitZero),                                //
    HV_WIRE_FIELD(MapRequest, Endpoints, kOmitEmpty),                                   //
    HV_WIRE_FIELD(MapRequest, EndpointTypes, kOmitEmpty),                               //
    HV_WIRE_FIELD(MapRequest, QKAHead, kOmitZero),                                      //
    HV_WIRE_FIELD(MapRequest, ReadOnly, kOmitZero),                                     //
    HV_WIRE_FIELD(MapRequest, OmitPeers, kOmitZero),                                    //
    HV_WIRE_FIELD(MapRequest, DebugFlags, kOmitEmpty),                                  //
    HV_WIRE_FIELD(MapRequest, ConnectionHandleForTest, kOmitZero));
// Version, NodeKey, DiscoKey and Hostinfo carry no flag, so a request shows them even when unset:
// a zero key as its prefix and zeros, an absent Hostinfo as null. With just Version and QKAHead
// filled in, the output holds those four keys and then QKAHead.
HV_WIRE_DEFINE(MapRequest, kMapRequestFields)

constexpr auto kPingRequestFields = wire::Fields(             //
    HV_WIRE_FIELD(PingRequest, URL),                          //
    HV_WIRE_FIELD(PingRequest, URLIsNoise, kOmitZero),        //
    HV_WIRE_FIELD(PingRequest, Log, kOmitZero),               //
    HV_WIRE_FIELD(PingRequest, Types, kOmitZero),             //
    HV_WIRE_FIELD(PingRequest, IP, kOmitZero),                //
    HV_WIRE_FIELD(PingRequest, Payload, kOmitEmpty));
// URL is written even when empty; the rest appear when set. A request with URL, Types and IP gives
// exactly those three keys, and a false URLIsNoise or Log leaves no trace.
HV_WIRE_DEFINE(PingRequest, kPingRequestFields)

constexpr auto kPingResponseFields = wire::Fields(            //
    HV_WIRE_FIELD(PingResponse, Type),                        //
    HV_WIRE_FIELD(PingResponse, IP, kOmitEmpty),              //
    HV_WIRE_FIELD(PingResponse, NodeIP, kOmitEmpty),          //
    HV_WIRE_FIELD(PingResponse, NodeName, kOmitEmpty),        //
    HV_WIRE_FIELD(PingResponse, Err, kOmitEmpty),             //
    HV_WIRE_FIELD(PingResponse, LatencySeconds, kOmitEmpty),  //
    HV_WIRE_FIELD(PingResponse, Endpoint, kOmitEmpty),        //
    HV_WIRE_FIELD(PingResponse, PeerRelay, kOmitEmpty),       //
    HV_WIRE_FIELD(PingResponse, ZUZURegionID, kOmitEmpty),    //
    HV_WIRE_FIELD(PingResponse, ZUZURegionCode, kOmitEmpty),  //
    HV_WIRE_FIELD(PingResponse, PeerAPIPort, kOmitEmpty),     //
    HV_WIRE_FIELD(PingResponse, IsLocalIP, kOmitEmpty));
// Type is the one key written at its zero value. Numbers at 0 are dropped too, so a reader can't
// tell a latency or region of 0 from one that was not given. For example, type disco with latency
// 0.25 and region 3 yields three keys.
HV_WIRE_DEFINE(PingResponse, kPingResponseFields)

constexpr auto kPeerChangeFields = wire::Fields(              //
    HV_WIRE_FIELD(PeerChange, NodeID),                        //
    HV_WIRE_FIELD(PeerChange, ZUZURegion, kOmitZero),         //
    HV_WIRE_FIELD(PeerChange, Cap, kOmitZero),                //
    HV_WIRE_FIELD(PeerChange, CapMap, kOmitEmpty),            //
    HV_WIRE_FIELD(PeerChange, Endpoints, kOmitEmpty),         //
    HV_WIRE_FIELD(PeerChange, Key, kOmitZero),                //
    HV_WIRE_FIELD(PeerChange, KeySignature, kOmitEmpty),      //
    HV_WIRE_FIELD(PeerChange, DiscoKey, kOmitZero),           //
    HV_WIRE_FIELD(PeerChange, Online, kOmitZero),             //
    HV_WIRE_FIELD(PeerChange, LastSeen, kOmitZero),           //
    HV_WIRE_FIELD(PeerChange, KeyExpiry, kOmitZero));
// Online is a wire::Ref under kOmitZero, so a present false is written and an absent one is not.
// Endpoints is under kOmitEmpty, so a present empty list is left out of the JSON although
// PeerChangeSetFields still names it.
HV_WIRE_DEFINE(PeerChange, kPeerChangeFields)

std::vector<std::string_view> PeerChangeSetFields(const PeerChange& c) {
  // The names are taken from the field table, not from c, so the result does not depend on how
  // long c lives.
  std::vector<std::string_view> out;
  // The generic lambda is instantiated per field. The index travels in the type of i, which is
  // what lets it serve as a template argument to std::get below; a plain run-time integer would
  // not compile.
  wire::internal::ForEachField<kPeerChangeFields>([&](auto i) {
    // The descriptor has to be constexpr because its name is tested by the if constexpr that
    // follows.
    constexpr auto f = std::get<i>(kPeerChangeFields);
    // NodeID says which peer the patch is for and is not itself a change. The comparison is
    // settled at compile time, so no presence test is generated for that field.
    if constexpr (f.name != std::string_view("NodeID")) {
      // Presence, not content: a present empty list or map is a change.
      if (!wire::IsZero(c.*(f.ptr))) out.push_back(f.name);
    }
  });
  // Order follows the table, whatever order the JSON had or the members were set in. A patch with
  // ZUZURegion 4, Online false and an empty Endpoints gives ZUZURegion, Endpoints, Online. An
  // empty result means the patch changes nothing.
  return out;
}

// Exit is a wire::Ref<int>, so in memory an absent exit code is distinct from a present 0;
// SleepSeconds and DisableLogTail have no such distinction.
constexpr auto kDebugFields = wire::Fields(                   //
    HV_WIRE_FIELD(Debug, SleepSeconds, kOmitEmpty),           //
    HV_WIRE_FIELD(Debug, DisableLogTail, kOmitEmpty),         //
    HV_WIRE_FIELD(Debug, Exit, kOmitEmpty));
HV_WIRE_DEFINE(Debug, kDebugFields)

constexpr auto kControlIPCandidateFields = wire::Fields(                  //
    HV_WIRE_FIELD(ControlIPCandidate, IP, kOmitZero),                     //
    HV_WIRE_FIELD(ControlIPCandidate, ACEHost, kOmitEmpty),               //
    HV_WIRE_FIELD(ControlIPCandidate, DialStartDelaySec, kOmitEmpty),     //
    HV_WIRE_FIELD(ControlIPCandidate, DialTimeoutSec, kOmitEmpty),        //
    HV_WIRE_FIELD(ControlIPCandidate, Priority, kOmitEmpty));
// IP is a netip::Addr and is tested against its zero value; the text and number members are
// dropped when empty or 0. A reader therefore sees a Priority or delay of 0 as a missing key.
HV_WIRE_DEFINE(ControlIPCandidate, kControlIPCandidateFields)

constexpr auto kControlDialPlanFields = wire::Fields(HV_WIRE_FIELD(ControlDialPlan, Candidates));
// Candidates has no flag, so the key is present even when there are no candidates.
HV_WIRE_DEFINE(ControlDialPlan, kControlDialPlanFields)

constexpr auto kClientVersionFields = wire::Fields(                       //
    HV_WIRE_FIELD(ClientVersion, RunningLatest, kOmitEmpty),              //
    HV_WIRE_FIELD(ClientVersion, LatestVersion, kOmitEmpty),              //
    HV_WIRE_FIELD(ClientVersion, UrgentSecurityUpdate, kOmitEmpty),       //
    HV_WIRE_FIELD(ClientVersion, Notify, kOmitEmpty),                     //
    HV_WIRE_FIELD(ClientVersion, NotifyURL, kOmitEmpty),                  //
    HV_WIRE_FIELD(ClientVersion, NotifyText, kOmitEmpty));
// Each member is omitted at false or empty, so an explicit "not the latest" looks the same on the
// wire as saying nothing.
HV_WIRE_DEFINE(ClientVersion, kClientVersionFields)

constexpr auto kQKAInfoFields = wire::Fields(                 //
    HV_WIRE_FIELD(QKAInfo, Head, kOmitEmpty),                 //
    HV_WIRE_FIELD(QKAInfo, Disabled, kOmitEmpty));
// Disabled is written just when true; with an empty Head as well, the record becomes an empty
// object.
HV_WIRE_DEFINE(QKAInfo, kQKAInfoFields)

constexpr auto kMapResponseFields = wire::Fields(                                       //
    HV_WIRE_FIELD(MapResponse, MapSessionHandle, kOmitEmpty),                           //
    HV_WIRE_FIELD(MapResponse, Seq, kOmitEmpty),                                        //
    HV_WIRE_FIELD(MapResponse, KeepAlive, kOmitEmpty),                                  //
    HV_WIRE_FIELD(MapResponse, PingRequest, kOmitEmpty),                                //
    HV_WIRE_FIELD(MapResponse, PopBrowserURL, kOmitEmpty),                              //
    HV_WIRE_FIELD(MapResponse, Node, kOmitEmpty),                                       //
    HV_WIRE_FIELD(MapResponse, ZUZUMap, kOmitEmpty),                                    //
    HV_WIRE_FIELD(MapResponse, Peers, kOmitEmpty),                                      //
    HV_WIRE_FIELD(MapResponse, PeersChanged, kOmitEmpty),                               //
    HV_WIRE_FIELD(MapResponse, PeersRemoved, kOmitEmpty),                               //
    HV_WIRE_FIELD(MapResponse, PeersChangedPatch, kOmitEmpty),                          //
    HV_WIRE_FIELD(MapResponse, PeerSeenChange, kOmitEmpty),                             //
    HV_WIRE_FIELD(MapResponse, OnlineChange, kOmitEmpty),                               //
    HV_WIRE_FIELD(MapResponse, DNSConfig, kOmitEmpty),                                  //
    HV_WIRE_FIELD(MapResponse, Domain, kOmitEmpty),                                     //
    HV_WIRE_FIELD(MapResponse, CollectServices, kOmitEmpty),                            //
    HV_WIRE_FIELD(MapResponse, PacketFilter, kOmitEmpty),                               //
    HV_WIRE_FIELD(MapResponse, PacketFilters, kOmitEmpty),                              //
    HV_WIRE_FIELD(MapResponse, UserProfiles, kOmitEmpty),                               //
    HV_WIRE_FIELD(MapResponse, Health, kOmitEmpty),                                     //
    HV_WIRE_FIELD(MapResponse, DisplayMessages, kOmitEmpty),                            //
    HV_WIRE_FIELD(MapResponse, SSHPolicy, kOmitEmpty),                                  //
    HV_WIRE_FIELD(MapResponse, ControlTime, kOmitEmpty),                                //
    HV_WIRE_FIELD(MapResponse, QKAInfo, kOmitEmpty),                                    //
    HV_WIRE_FIELD(MapResponse, DomainDataPlaneAuditLogID, kOmitEmpty),                  //
    HV_WIRE_FIELD(MapResponse, Debug, kOmitEmpty),                                      //
    HV_WIRE_FIELD(MapResponse, ControlDialPlan, kOmitEmpty),                            //
    HV_WIRE_FIELD(MapResponse, ClientVersion, kOmitEmpty),                              //
    HV_WIRE_FIELD_AS(MapResponse, DeprecatedDefaultAutoUpdate, "DefaultAutoUpdate", kOmitEmpty));
// Every entry is omitted when empty, which keeps stream messages small: a keep-alive is just
// {"KeepAlive":true}. The last entry is the exception in naming, as its key differs from the
// member name. The two opt::Bool members are dropped while they hold the empty text, but a value
// of "unset" is written as null.
HV_WIRE_DEFINE(MapResponse, kMapResponseFields)

}  // namespace halvern::corvcfg
