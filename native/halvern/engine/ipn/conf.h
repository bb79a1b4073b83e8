// File: ipn/conf.h
//
// ConfigVAlpha: the declarative configuration document of version "alpha0"
// (read by ipn/conffile), and the preference edit it stands for.
//
// Optional texts count when their key holds a text, even an empty one;
// optional booleans when their key holds true or false (null counts as
// absent); lists when present, even empty. The JSON written keeps all of
// these states.
#pragma once

#include <cstdint>
#include <string>

#include "base/result.h"
#include "ipn/prefs.h"
#include "ipn/serve.h"
#include "net/netip/netip.h"
#include "types/opt/opt.h"
#include "types/wire/codec.h"

namespace halvern::ipn {

struct ConfigVAlpha {
  std::string Version;
  // Unless explicitly false, the backend refuses preference and serve
  // changes while it uses the file.
  opt::Bool Locked;
  wire::Ref<std::string> ServerURL;
  // The key to log in with; "file:<path>" names a file holding it.
  wire::Ref<std::string> AuthKey;
  opt::Bool Enabled;
  wire::Ref<std::string> OperatorUser;
  wire::Ref<std::string> Hostname;
  opt::Bool AcceptDNS;     // "acceptDNS"
  opt::Bool AcceptRoutes;  // "acceptRoutes"
  // An IP address, or else a stable node ID ("exitNode").
  wire::Ref<std::string> ExitNode;
  opt::Bool AllowLANWhileUsingExitNode;  // "allowLANWhileUsingExitNode"
  wire::List<netip::Prefix> AdvertiseRoutes;
  opt::Bool AdvertiseExitNode;
  opt::Bool DisableSNAT;
  wire::List<std::string> AdvertiseServices;
  wire::Ref<AppConnectorPrefs> AppConnector;
  // "off", "nodivert" or "on".
  wire::Ref<std::string> NetfilterMode;
  opt::Bool NoStatefulFiltering;
  opt::Bool PostureChecking;
  opt::Bool RunSSHServer;
  opt::Bool RunWebClient;
  opt::Bool ShieldsUp;
  opt::Bool RemoteConfig;
  wire::Ref<AutoUpdatePrefs> AutoUpdate;
  // Not part of the preference edit.
  wire::Ref<ServeConfig> ServeConfigTemp;
  // Fixed endpoints of this node; not part of the preference edit.
  wire::List<netip::AddrPort> StaticEndpoints;
  wire::Ref<uint16_t> RelayServerPort;
  wire::List<netip::AddrPort> RelayServerStaticEndpoints;

  // The preference edit. Fails on advertised routes with host bits set (one
  // line per route) and on an unknown netfilter mode.
  Result<MaskedPrefs> ToPrefs() const;
};
HV_WIRE_DECLARE(ConfigVAlpha);

}  // namespace halvern::ipn
