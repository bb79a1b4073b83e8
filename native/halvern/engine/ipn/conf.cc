#include "ipn/conf.h"

#include <vector>

#include "base/sprintf.h"
#include "net/qvaddr/qvaddr.h"
#include "types/preftype/preftype.h"
#include "types/wire/record.h"

namespace halvern::ipn {

constexpr auto kConfigVAlphaFields = wire::Fields(
    HV_WIRE_FIELD(ConfigVAlpha, Version), HV_WIRE_FIELD(ConfigVAlpha, Locked, wire::kOmitZero),
    HV_WIRE_FIELD(ConfigVAlpha, ServerURL, wire::kOmitZero), HV_WIRE_FIELD(ConfigVAlpha, AuthKey, wire::kOmitZero),
    HV_WIRE_FIELD(ConfigVAlpha, Enabled, wire::kOmitZero), HV_WIRE_FIELD(ConfigVAlpha, OperatorUser, wire::kOmitZero),
    HV_WIRE_FIELD(ConfigVAlpha, Hostname, wire::kOmitZero),
    HV_WIRE_FIELD_AS(ConfigVAlpha, AcceptDNS, "acceptDNS", wire::kOmitZero),
    HV_WIRE_FIELD_AS(ConfigVAlpha, AcceptRoutes, "acceptRoutes", wire::kOmitZero),
    HV_WIRE_FIELD_AS(ConfigVAlpha, ExitNode, "exitNode", wire::kOmitZero),
    HV_WIRE_FIELD_AS(ConfigVAlpha, AllowLANWhileUsingExitNode, "allowLANWhileUsingExitNode", wire::kOmitZero),
    HV_WIRE_FIELD(ConfigVAlpha, AdvertiseRoutes, wire::kOmitZero),
    HV_WIRE_FIELD(ConfigVAlpha, AdvertiseExitNode, wire::kOmitZero),
    HV_WIRE_FIELD(ConfigVAlpha, DisableSNAT, wire::kOmitZero),
    HV_WIRE_FIELD(ConfigVAlpha, AdvertiseServices, wire::kOmitZero),
    HV_WIRE_FIELD(ConfigVAlpha, AppConnector, wire::kOmitZero),
    HV_WIRE_FIELD(ConfigVAlpha, NetfilterMode, wire::kOmitZero),
    HV_WIRE_FIELD(ConfigVAlpha, NoStatefulFiltering, wire::kOmitZero),
    HV_WIRE_FIELD(ConfigVAlpha, PostureChecking, wire::kOmitZero),
    HV_WIRE_FIELD(ConfigVAlpha, RunSSHServer, wire::kOmitZero),
    HV_WIRE_FIELD(ConfigVAlpha, RunWebClient, wire::kOmitZero), HV_WIRE_FIELD(ConfigVAlpha, ShieldsUp, wire::kOmitZero),
    HV_WIRE_FIELD(ConfigVAlpha, RemoteConfig, wire::kOmitZero),
    HV_WIRE_FIELD(ConfigVAlpha, AutoUpdate, wire::kOmitZero),
    HV_WIRE_FIELD(ConfigVAlpha, ServeConfigTemp, wire::kOmitZero),
    HV_WIRE_FIELD(ConfigVAlpha, StaticEndpoints, wire::kOmitZero),
    HV_WIRE_FIELD(ConfigVAlpha, RelayServerPort, wire::kOmitZero),
    HV_WIRE_FIELD(ConfigVAlpha, RelayServerStaticEndpoints, wire::kOmitZero));
HV_WIRE_DEFINE(ConfigVAlpha, kConfigVAlphaFields)

namespace {

// Copies an optional boolean that holds true or false into dst.
void SetBool(const opt::Bool& b, bool* dst, bool* set) {
  const auto [v, ok] = b.Get();
  if (!ok) return;
  *dst = v;
  *set = true;
}

template <typename T>
void SetIfPresent(const wire::Ref<T>& v, T* dst, bool* set) {
  if (!v) return;
  *dst = *v;
  *set = true;
}

}  // namespace

Result<MaskedPrefs> ConfigVAlpha::ToPrefs() const {
  MaskedPrefs m;
  Prefs& p = m.Prefs;
  SetIfPresent(ServerURL, &p.ControlURL, &m.ControlURLSet);
  if (AuthKey && !AuthKey->empty()) {
    p.LoggedOut = false;
    m.LoggedOutSet = true;
  }
  p.WantRunning = !Enabled.EqualBool(false);
  m.WantRunningSet = true;
  SetIfPresent(OperatorUser, &p.OperatorUser, &m.OperatorUserSet);
  SetIfPresent(Hostname, &p.Hostname, &m.HostnameSet);
  SetBool(AcceptDNS, &p.CorpDNS, &m.CorpDNSSet);
  SetBool(AcceptRoutes, &p.RouteAll, &m.RouteAllSet);
  if (ExitNode) {
    if (Result<netip::Addr> ip = netip::ParseAddr(*ExitNode); ip.ok()) {
      p.ExitNodeIP = *ip;
      m.ExitNodeIPSet = true;
    } else {
      p.ExitNodeID = *ExitNode;
      m.ExitNodeIDSet = true;
    }
  }
  SetBool(AllowLANWhileUsingExitNode, &p.ExitNodeAllowLANAccess, &m.ExitNodeAllowLANAccessSet);
  if (AdvertiseRoutes) {
    std::vector<Error> errs;
    for (const netip::Prefix& route : *AdvertiseRoutes) {
      const netip::Prefix masked = route.Masked();
      if (masked != route) {
        errs.push_back(Errorf("route %s has non-address bits set; expected %s", route.String(), masked.String()));
      }
    }
    if (!errs.empty()) return Error::Join(std::move(errs));
    p.AdvertiseRoutes = *AdvertiseRoutes;
    m.AdvertiseRoutesSet = true;
  }
  if (AdvertiseExitNode.EqualBool(true)) {
    auto& routes = p.AdvertiseRoutes ? *p.AdvertiseRoutes : p.AdvertiseRoutes.emplace();
    routes.push_back(qvaddr::DefaultRouteV4());
    routes.push_back(qvaddr::DefaultRouteV6());
    m.AdvertiseRoutesSet = true;
  }
  SetBool(DisableSNAT, &p.NoSNAT, &m.NoSNATSet);
  p.AdvertiseServices = AdvertiseServices;
  m.AdvertiseServicesSet = true;
  SetIfPresent(AppConnector, &p.AppConnector, &m.AppConnectorSet);
  if (NetfilterMode) {
    HV_ASSIGN_OR_RETURN(p.NetfilterMode, preftype::ParseNetfilterMode(*NetfilterMode));
    m.NetfilterModeSet = true;
  }
  if (NoStatefulFiltering.Get().second) {
    p.NoStatefulFiltering = NoStatefulFiltering;
    m.NoStatefulFilteringSet = true;
  }
  SetBool(PostureChecking, &p.PostureChecking, &m.PostureCheckingSet);
  SetBool(RunSSHServer, &p.RunSSH, &m.RunSSHSet);
  SetBool(RunWebClient, &p.RunWebClient, &m.RunWebClientSet);
  SetBool(ShieldsUp, &p.ShieldsUp, &m.ShieldsUpSet);
  SetBool(RemoteConfig, &p.RemoteConfig, &m.RemoteConfigSet);
  if (AutoUpdate) {
    p.AutoUpdate = *AutoUpdate;
    m.AutoUpdateSet = {true, true};
  }
  p.RelayServerPort = RelayServerPort;
  m.RelayServerPortSet = true;
  p.RelayServerStaticEndpoints = RelayServerStaticEndpoints;
  m.RelayServerStaticEndpointsSet = true;
  return m;
}

}  // namespace halvern::ipn
