// File: net/portmapper/upnp.h
//
// The UPnP side of the mapper: the mapping held through a gateway's WAN
// connection service, and the steps of making one (fetching the device,
// choosing its service, adding the port).
#pragma once

#include <memory>
#include <string>

#include "net/httpclient/url.h"
#include "net/portmapper/client.h"
#include "net/portmapper/mapping.h"
#include "net/portmapper/upnp_client.h"
#include "net/portmapper/upnp_disco.h"

namespace halvern::portmapper {

inline constexpr std::string_view kUPnPDescription = "corvane-portmap";

struct upnpMapping final : mapping {
  netip::Addr gw;
  netip::AddrPort external;
  netip::AddrPort internal;
  Time goodUntil, renewAfter;
  std::shared_ptr<const IGDDevice> rootDev;
  httpclient::URL loc;
  std::shared_ptr<upnpClient> client;

  netip::AddrPort External() const override { return external; }
  Time GoodUntil() const override { return goodUntil; }
  std::string MappingDebug() const override;
  std::string MappingType() const override { return "upnp"; }
  void Release(const Context& ctx) override;
  Time RenewAfter() const override { return renewAfter; }
};

// The description's URL, repointed at the gateway when it names another
// address; an error when its host is not an address with a port.
Result<httpclient::URL> UPnPDescriptionURL(const logger::Logf& logf, const netip::Addr& gw, std::string_view location);

// The service to map through, and the external address learned on the way
// (invalid when none); no service when the device offers none.
struct SelectedService {
  std::shared_ptr<upnpClient> client;
  netip::Addr external;
};
SelectedService selectBestService(const Context& ctx, const logger::Logf& logf, const IGDDevice& dev,
                                  const httpclient::URL& loc, const RoundTripFunc& rt);

// Adds the mapping; the port granted.
Result<uint16_t> addAnyPortMapping(const Context& ctx, upnpClient& c, uint16_t external_port, uint16_t internal_port,
                                   std::string_view internal_client, Duration lease);

}  // namespace halvern::portmapper
