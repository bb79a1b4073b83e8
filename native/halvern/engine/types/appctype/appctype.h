// File: types/appctype/appctype.h
//
// The value type of the node capability that makes a node an app
// connector (one record per capability value), and the route records an
// app connector publishes and stores.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "net/netip/netip.h"
#include "types/wire/codec.h"

namespace halvern::appctype {

struct AppConnectorAttr {
  // Display name.
  std::string Name;
  // Domains the app covers; "*.example.com" covers the subdomains.
  wire::List<std::string> Domains;
  // Routes always advertised.
  wire::List<netip::Prefix> Routes;
  // Node tags that act as connector, or "*" for every node.
  wire::List<std::string> Connectors;
};
HV_WIRE_DECLARE(AppConnectorAttr);

// What an app connector keeps of its routes: the prefixes the coordination
// server configured, the addresses learned per domain, and the wildcard
// domain patterns.
struct RouteInfo {
  wire::List<netip::Prefix> Control;
  std::map<std::string, std::vector<netip::Addr>> Domains;
  wire::List<std::string> Wildcards;
};
HV_WIRE_DECLARE(RouteInfo);

// Routes an app connector wants advertised and withdrawn, published on the
// engine's event bus.
struct RouteUpdate {
  wire::List<netip::Prefix> Advertise;
  wire::List<netip::Prefix> Unadvertise;
};
HV_WIRE_DECLARE(RouteUpdate);

}  // namespace halvern::appctype
