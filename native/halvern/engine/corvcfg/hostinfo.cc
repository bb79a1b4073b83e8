#include "corvcfg/hostinfo.h"

#include "base/sprintf.h"
#include "types/wire/record.h"
#include "util/dnsname/dnsname.h"
#include "util/vizerror/vizerror.h"

namespace halvern::corvcfg {

using wire::kOmitEmpty;
using wire::kOmitZero;

constexpr auto kServiceFields = wire::Fields(  //
    HV_WIRE_FIELD(Service, Proto),             //
    HV_WIRE_FIELD(Service, Port),              //
    HV_WIRE_FIELD(Service, Description, kOmitEmpty));
HV_WIRE_DEFINE(Service, kServiceFields)

constexpr auto kNetInfoFields = wire::Fields(              //
    HV_WIRE_FIELD(NetInfo, MappingVariesByDestIP, kOmitZero),  //
    HV_WIRE_FIELD(NetInfo, WorkingIPv6, kOmitZero),        //
    HV_WIRE_FIELD(NetInfo, OSHasIPv6, kOmitZero),          //
    HV_WIRE_FIELD(NetInfo, WorkingUDP, kOmitZero),         //
    HV_WIRE_FIELD(NetInfo, WorkingICMPv4, kOmitZero),      //
    HV_WIRE_FIELD(NetInfo, HavePortMap, kOmitZero),        //
    HV_WIRE_FIELD(NetInfo, UPnP, kOmitZero),               //
    HV_WIRE_FIELD(NetInfo, PMP, kOmitZero),                //
    HV_WIRE_FIELD(NetInfo, PCP, kOmitZero),                //
    HV_WIRE_FIELD(NetInfo, PreferredZUZU, kOmitZero),      //
    HV_WIRE_FIELD(NetInfo, LinkType, kOmitZero),           //
    HV_WIRE_FIELD(NetInfo, ZUZULatency, kOmitEmpty),       //
    HV_WIRE_FIELD(NetInfo, FirewallMode, kOmitZero));
HV_WIRE_DEFINE(NetInfo, kNetInfoFields)

constexpr auto kLocationFields = wire::Fields(     //
    HV_WIRE_FIELD(Location, Country, kOmitEmpty),  //
    HV_WIRE_FIELD(Location, CountryCode, kOmitEmpty),  //
    HV_WIRE_FIELD(Location, City, kOmitEmpty),     //
    HV_WIRE_FIELD(Location, CityCode, kOmitEmpty), //
    HV_WIRE_FIELD(Location, Latitude, kOmitEmpty), //
    HV_WIRE_FIELD(Location, Longitude, kOmitEmpty),  //
    HV_WIRE_FIELD(Location, Priority, kOmitEmpty));
HV_WIRE_DEFINE(Location, kLocationFields)

constexpr auto kTPMInfoFields = wire::Fields(          //
    HV_WIRE_FIELD(TPMInfo, Manufacturer, kOmitZero),   //
    HV_WIRE_FIELD(TPMInfo, Vendor, kOmitZero),         //
    HV_WIRE_FIELD(TPMInfo, Model, kOmitZero),          //
    HV_WIRE_FIELD(TPMInfo, FirmwareVersion, kOmitZero),  //
    HV_WIRE_FIELD(TPMInfo, SpecRevision, kOmitZero),   //
    HV_WIRE_FIELD(TPMInfo, FamilyIndicator, kOmitZero));
HV_WIRE_DEFINE(TPMInfo, kTPMInfoFields)

constexpr auto kHostinfoFields = wire::Fields(               //
    HV_WIRE_FIELD(Hostinfo, IPNVersion, kOmitZero),          //
    HV_WIRE_FIELD(Hostinfo, FrontendLogID, kOmitZero),       //
    HV_WIRE_FIELD(Hostinfo, BackendLogID, kOmitZero),        //
    HV_WIRE_FIELD(Hostinfo, OS, kOmitZero),                  //
    HV_WIRE_FIELD(Hostinfo, OSVersion, kOmitZero),           //
    HV_WIRE_FIELD(Hostinfo, Container, kOmitZero),           //
    HV_WIRE_FIELD(Hostinfo, Env, kOmitZero),                 //
    HV_WIRE_FIELD(Hostinfo, Distro, kOmitZero),              //
    HV_WIRE_FIELD(Hostinfo, DistroVersion, kOmitZero),       //
    HV_WIRE_FIELD(Hostinfo, DistroCodeName, kOmitZero),      //
    HV_WIRE_FIELD(Hostinfo, App, kOmitZero),                 //
    HV_WIRE_FIELD(Hostinfo, Desktop, kOmitZero),             //
    HV_WIRE_FIELD(Hostinfo, Package, kOmitZero),             //
    HV_WIRE_FIELD(Hostinfo, DeviceModel, kOmitZero),         //
    HV_WIRE_FIELD(Hostinfo, PushDeviceToken, kOmitZero),     //
    HV_WIRE_FIELD(Hostinfo, Hostname, kOmitZero),            //
    HV_WIRE_FIELD(Hostinfo, ShieldsUp, kOmitZero),           //
    HV_WIRE_FIELD(Hostinfo, ShareeNode, kOmitZero),          //
    HV_WIRE_FIELD(Hostinfo, NoLogsNoSupport, kOmitZero),     //
    HV_WIRE_FIELD(Hostinfo, RemoteConfig, kOmitZero),        //
    HV_WIRE_FIELD(Hostinfo, WireIngress, kOmitZero),         //
    HV_WIRE_FIELD(Hostinfo, IngressEnabled, kOmitZero),      //
    HV_WIRE_FIELD(Hostinfo, AllowsUpdate, kOmitZero),        //
    HV_WIRE_FIELD(Hostinfo, Machine, kOmitZero),             //
    HV_WIRE_FIELD(Hostinfo, GoArch, kOmitZero),              //
    HV_WIRE_FIELD(Hostinfo, GoArchVar, kOmitZero),           //
    HV_WIRE_FIELD(Hostinfo, GoVersion, kOmitZero),           //
    HV_WIRE_FIELD(Hostinfo, RoutableIPs, kOmitEmpty),        //
    HV_WIRE_FIELD(Hostinfo, RequestTags, kOmitEmpty),        //
    HV_WIRE_FIELD(Hostinfo, WoLMACs, kOmitEmpty),            //
    HV_WIRE_FIELD(Hostinfo, Services, kOmitEmpty),           //
    HV_WIRE_FIELD(Hostinfo, NetInfo, kOmitZero),             //
    HV_WIRE_FIELD_AS(Hostinfo, SSH_HostKeys, "sshHostKeys", kOmitEmpty),  //
    HV_WIRE_FIELD(Hostinfo, Cloud, kOmitZero),               //
    HV_WIRE_FIELD(Hostinfo, Userspace, kOmitZero),           //
    HV_WIRE_FIELD(Hostinfo, UserspaceRouter, kOmitZero),     //
    HV_WIRE_FIELD(Hostinfo, AppConnector, kOmitZero),        //
    HV_WIRE_FIELD(Hostinfo, ServicesHash, kOmitZero),        //
    HV_WIRE_FIELD(Hostinfo, PeerRelay, kOmitZero),           //
    HV_WIRE_FIELD(Hostinfo, ExitNodeID, kOmitZero),          //
    HV_WIRE_FIELD(Hostinfo, Location, kOmitZero),            //
    HV_WIRE_FIELD(Hostinfo, TPM, kOmitZero),                 //
    HV_WIRE_FIELD(Hostinfo, StateEncrypted, kOmitZero));
HV_WIRE_DEFINE(Hostinfo, kHostinfoFields)

constexpr auto kEndpointFields = wire::Fields(HV_WIRE_FIELD(Endpoint, Addr), HV_WIRE_FIELD(Endpoint, Type));
HV_WIRE_DEFINE(Endpoint, kEndpointFields)

constexpr auto kVIPServiceFields = wire::Fields(  //
    HV_WIRE_FIELD(VIPService, Name),              //
    HV_WIRE_FIELD(VIPService, Ports),             //
    HV_WIRE_FIELD(VIPService, Active));
HV_WIRE_DEFINE(VIPService, kVIPServiceFields)

constexpr auto kServiceActionFields = wire::Fields(        //
    HV_WIRE_FIELD(ServiceAction, Type),                    //
    HV_WIRE_FIELD(ServiceAction, Port),                    //
    HV_WIRE_FIELD(ServiceAction, DisplayName, kOmitZero),  //
    HV_WIRE_FIELD(ServiceAction, Attributes, kOmitZero));
HV_WIRE_DEFINE(ServiceAction, kServiceActionFields)

constexpr auto kServiceDetailsFields = wire::Fields(         //
    HV_WIRE_FIELD(ServiceDetails, Name),                     //
    HV_WIRE_FIELD(ServiceDetails, DisplayName, kOmitZero),   //
    HV_WIRE_FIELD(ServiceDetails, Addrs, kOmitEmpty),        //
    HV_WIRE_FIELD(ServiceDetails, Ports, kOmitEmpty),        //
    HV_WIRE_FIELD(ServiceDetails, Actions, kOmitZero));
HV_WIRE_DEFINE(ServiceDetails, kServiceDetailsFields)

namespace {

// One piece of the port-mapping summary.
std::string_view PortMapPiece(const opt::Bool& b, std::string_view yes) {
  const std::string& s = b.String();
  if (s.empty()) return "_";
  if (s == "true") return yes;
  if (s == "false") return "";
  return "x";
}

std::string PortMapSummary(const NetInfo& ni) {
  if (!ni.HavePortMap && ni.UPnP.String().empty() && ni.PMP.String().empty() && ni.PCP.String().empty()) return "?";
  std::string out = ni.HavePortMap ? "active-" : "";
  out += PortMapPiece(ni.UPnP, "U");
  out += PortMapPiece(ni.PMP, "M");
  out += PortMapPiece(ni.PCP, "C");
  return out;
}

}  // namespace

std::string NetInfo::String() const {
  return Sprintf("NetInfo{varies=%v ipv6=%v ipv6os=%v udp=%v icmpv4=%v zuzu=#%v portmap=%v link=%q firewallmode=%q}",
                 MappingVariesByDestIP.String(), WorkingIPv6.String(), OSHasIPv6.String(), WorkingUDP.String(),
                 WorkingICMPv4.String(), PreferredZUZU.value(), PortMapSummary(*this), LinkType, FirewallMode);
}

bool NetInfo::BasicallyEqual(const NetInfo& o) const {
  return MappingVariesByDestIP == o.MappingVariesByDestIP && WorkingIPv6 == o.WorkingIPv6 &&
         OSHasIPv6 == o.OSHasIPv6 && WorkingUDP == o.WorkingUDP && WorkingICMPv4 == o.WorkingICMPv4 &&
         HavePortMap == o.HavePortMap && UPnP == o.UPnP && PMP == o.PMP && PCP == o.PCP &&
         PreferredZUZU == o.PreferredZUZU && LinkType == o.LinkType && FirewallMode == o.FirewallMode;
}

std::string String(const wire::Ref<NetInfo>& ni) { return ni ? ni->String() : "NetInfo(nil)"; }

bool BasicallyEqual(const wire::Ref<NetInfo>& a, const wire::Ref<NetInfo>& b) {
  if (!a || !b) return !a && !b;
  return a->BasicallyEqual(*b);
}

bool Hostinfo::Equal(const Hostinfo& other) const { return this == &other || WireEqual(*this, other); }

bool HostinfoView::Equal(const HostinfoView& other) const {
  if (!Valid() || !other.Valid()) return Valid() == other.Valid();
  return (**this).Equal(*other);
}

std::string internal::EndpointTypeTag::Format(int v) {
  switch (v) {
    case 0: return "?";
    case 1: return "local";
    case 2: return "stun";
    case 3: return "portmap";
    case 4: return "stun4localport";
    case 5: return "explicitconf";
  }
  return "other";
}

Error ServiceName::Validate() const {
  const std::string& s = str();
  if (s.size() < 4 || s.compare(0, 4, "svc:") != 0) {
    return vizerror::Errorf("%q is not a valid service name: must start with 'svc:'", s);
  }
  if (s.size() == 4) return vizerror::Errorf("%q is not a valid service name: must not be empty after the 'svc:' prefix", s);
  return dnsname::ValidLabelLike(std::string_view(s).substr(4), 63);
}

ServiceName AsServiceName(std::string_view name) {
  ServiceName n{std::string(name)};
  if (n.Validate()) return ServiceName();
  return n;
}

}  // namespace halvern::corvcfg
