// File: corvcfg/hostinfo.h
//
// How a node describes itself to the coordination server (Hostinfo, with its
// network conditions NetInfo and location), the endpoint kinds, and the
// records that name virtual-IP services.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "base/result.h"
#include "corvcfg/filter.h"
#include "corvcfg/ids.h"
#include "corvcfg/zuzu.h"
#include "net/netip/netip.h"
#include "types/opt/opt.h"
#include "types/views/record_view.h"
#include "types/wire/codec.h"

namespace halvern::corvcfg {

namespace internal {
struct ServiceProtoTag {
  static constexpr std::string_view kTypeName = "corvcfg.ServiceProto";
};
struct ServiceNameTag {
  static constexpr std::string_view kTypeName = "corvcfg.ServiceName";
};
struct ServiceActionTypeTag {
  static constexpr std::string_view kTypeName = "corvcfg.ServiceActionType";
};
struct ServiceActionAttributeTag {
  static constexpr std::string_view kTypeName = "corvcfg.ServiceActionAttribute";
};
struct EndpointTypeTag {
  static constexpr std::string_view kTypeName = "corvcfg.EndpointType";
  static std::string Format(int v);
};
}  // namespace internal

// The protocol of a service; the local backend uses "peerapi4", "peerapi6"
// and "peerapi-dns-proxy" for its own listeners.
using ServiceProto = wire::Text<internal::ServiceProtoTag>;

// One service the node offers.
struct Service {
  ServiceProto Proto;
  uint16_t Port = 0;
  std::string Description;
};
HV_WIRE_DECLARE(Service);

// The node's view of its network, from its NAT report.
struct NetInfo {
  opt::Bool MappingVariesByDestIP;
  opt::Bool WorkingIPv6;
  opt::Bool OSHasIPv6;
  opt::Bool WorkingUDP;
  opt::Bool WorkingICMPv4;
  bool HavePortMap = false;
  opt::Bool UPnP;
  opt::Bool PMP;
  opt::Bool PCP;
  ZUZURegionID PreferredZUZU;
  std::string LinkType;
  // Latency in seconds per relay region and family, keyed "%d-v4", "%d-v6".
  wire::Map<std::string, double> ZUZULatency;
  std::string FirewallMode;

  // "NetInfo{varies=... ipv6=... ipv6os=... udp=... icmpv4=... zuzu=#N
  // portmap=... link=\"...\" firewallmode=\"...\"}".
  std::string String() const;
  // Every field but ZUZULatency equal: whether a new report is worth sending.
  bool BasicallyEqual(const NetInfo& other) const;
};
HV_WIRE_DECLARE(NetInfo);

// "NetInfo(nil)" for an absent NetInfo, else its String.
std::string String(const wire::Ref<NetInfo>& ni);
// Both absent: true; one absent: false; else NetInfo::BasicallyEqual.
bool BasicallyEqual(const wire::Ref<NetInfo>& a, const wire::Ref<NetInfo>& b);

struct Location {
  std::string Country;
  std::string CountryCode;
  std::string City;
  std::string CityCode;
  double Latitude = 0;
  double Longitude = 0;
  int Priority = 0;
};
HV_WIRE_DECLARE(Location);

class LocationView : public views::RecordView<Location> {
 public:
  using RecordView::RecordView;
};

struct TPMInfo {
  std::string Manufacturer;
  std::string Vendor;
  int Model = 0;
  uint64_t FirmwareVersion = 0;
  int SpecRevision = 0;
  std::string FamilyIndicator;
};
HV_WIRE_DECLARE(TPMInfo);

struct Hostinfo {
  std::string IPNVersion;
  std::string FrontendLogID;
  std::string BackendLogID;
  std::string OS;
  std::string OSVersion;
  opt::Bool Container;
  std::string Env;
  std::string Distro;
  std::string DistroVersion;
  std::string DistroCodeName;
  std::string App;
  opt::Bool Desktop;
  std::string Package;
  std::string DeviceModel;
  std::string PushDeviceToken;
  std::string Hostname;
  bool ShieldsUp = false;
  bool ShareeNode = false;
  bool NoLogsNoSupport = false;
  bool RemoteConfig = false;
  bool WireIngress = false;
  bool IngressEnabled = false;
  bool AllowsUpdate = false;
  std::string Machine;
  std::string GoArch;
  std::string GoArchVar;
  std::string GoVersion;
  wire::List<netip::Prefix> RoutableIPs;
  wire::List<std::string> RequestTags;
  wire::List<std::string> WoLMACs;
  wire::List<Service> Services;
  wire::Ref<corvcfg::NetInfo> NetInfo;
  wire::List<std::string> SSH_HostKeys;  // JSON key "sshHostKeys"
  std::string Cloud;
  opt::Bool Userspace;
  opt::Bool UserspaceRouter;
  opt::Bool AppConnector;
  std::string ServicesHash;
  bool PeerRelay = false;
  StableNodeID ExitNodeID;
  wire::Ref<corvcfg::Location> Location;
  wire::Ref<TPMInfo> TPM;
  opt::Bool StateEncrypted;

  // Deep structural equality: an absent list differs from an empty one;
  // optional booleans compare by their stored text.
  bool Equal(const Hostinfo& other) const;
};
HV_WIRE_DECLARE(Hostinfo);

class HostinfoView : public views::RecordView<Hostinfo> {
 public:
  using RecordView::RecordView;
  // Hostinfo::Equal of the records; two empty views are equal.
  bool Equal(const HostinfoView& other) const;
};

// How an endpoint was found: "?", "local", "stun", "portmap",
// "stun4localport", "explicitconf", else "other". JSON: the number.
using EndpointType = wire::Int<internal::EndpointTypeTag, int>;
inline constexpr EndpointType EndpointUnknownType{0};
inline constexpr EndpointType EndpointLocal{1};
inline constexpr EndpointType EndpointSTUN{2};
inline constexpr EndpointType EndpointPortmapped{3};
inline constexpr EndpointType EndpointSTUN4LocalPort{4};
inline constexpr EndpointType EndpointExplicitConf{5};

struct Endpoint {
  netip::AddrPort Addr;
  EndpointType Type;
};
HV_WIRE_DECLARE(Endpoint);

// "svc:" followed by a DNS label.
class ServiceName : public wire::Text<internal::ServiceNameTag> {
 public:
  using Text::Text;
  // The errors are user-visible: "%q is not a valid service name: must start
  // with 'svc:'", "... must not be empty after the 'svc:' prefix", or the
  // label check's error.
  Error Validate() const;
};

// name when it is valid, else the empty name.
ServiceName AsServiceName(std::string_view name);

struct VIPService {
  ServiceName Name;
  wire::List<ProtoPortRange> Ports;
  bool Active = false;
};
HV_WIRE_DECLARE(VIPService);

using ServiceActionType = wire::Text<internal::ServiceActionTypeTag>;
using ServiceActionAttribute = wire::Text<internal::ServiceActionAttributeTag>;

struct ServiceAction {
  ServiceActionType Type;
  uint16_t Port = 0;
  std::string DisplayName;
  wire::Map<ServiceActionAttribute, RawMessage> Attributes;
};
HV_WIRE_DECLARE(ServiceAction);

struct ServiceDetails {
  ServiceName Name;
  std::string DisplayName;
  wire::List<netip::Addr> Addrs;
  wire::List<ProtoPortRange> Ports;
  wire::List<ServiceAction> Actions;
};
HV_WIRE_DECLARE(ServiceDetails);

// The value of the node capability "service-host".
using ServiceIPMappings = std::map<ServiceName, wire::List<netip::Addr>>;

}  // namespace halvern::corvcfg
