// File: net/portmapper/upnp_client.h
//
// Our small UPnP IGD client: fetching a device description and driving one
// WAN connection service over SOAP. Every request goes through the HTTP
// transport it is given (the mapper's, bound to the uplink) and only to the
// host of the description's URL, whatever the description names. Bodies
// are read up to kMaxUPnPBody.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/result.h"
#include "net/httpclient/transport.h"
#include "net/httpclient/url.h"
#include "net/portmapper/igd_device.h"
#include "net/portmapper/igd_soap.h"
#include "runtime/context.h"
#include "types/logger/logger.h"

namespace halvern::portmapper {

inline constexpr size_t kMaxUPnPBody = 1 << 20;
inline constexpr Duration kUPnPFetchTimeout = 1 * kSecond;

inline constexpr std::string_view kWANIPConnection2 = "urn:schemas-upnp-org:service:WANIPConnection:2";
inline constexpr std::string_view kWANIPConnection1 = "urn:schemas-upnp-org:service:WANIPConnection:1";
inline constexpr std::string_view kWANPPPConnection1 = "urn:schemas-upnp-org:service:WANPPPConnection:1";
inline constexpr std::string_view kLegacyWANPPPConnection1 = "urn:dslforum-org:service:WANPPPConnection:1";
inline constexpr std::string_view kLegacyWANIPConnection1 = "urn:dslforum-org:service:WANIPConnection:1";

// One HTTP exchange; the mapper's is its bound transport's RoundTrip.
using RoundTripFunc = std::function<Result<httpclient::Response>(httpclient::Request)>;

// Logs every exchange through `next`: "request[%d]: %s %q body=%q", then
// "response[%d]: %d body=%q" (or the error forms). Bodies are read in full
// (responses up to kMaxUPnPBody) and put back.
RoundTripFunc LoggingRoundTrip(RoundTripFunc next, logger::Logf logf);

// Fetches and parses the description at `loc`, within kUPnPFetchTimeout.
Result<IGDDevice> FetchDeviceDescription(const Context& ctx, const RoundTripFunc& rt, const httpclient::URL& loc);

// A control URL as the description writes it, taken against the
// description's URL; an absolute one keeps only its path and query.
httpclient::URL ResolveControlURL(const httpclient::URL& loc, std::string_view control_url);

// One WAN connection service. The five service types share the actions'
// shapes, so one client serves them all.
class upnpClient {
 public:
  upnpClient(RoundTripFunc rt, httpclient::URL control, std::string service_type, std::string kind)
      : rt_(std::move(rt)), control_(std::move(control)), type_(std::move(service_type)), kind_(std::move(kind)) {}

  // For log lines: "WANIPConnection2", ..., "legacyWANIPConnection1".
  const std::string& kind() const { return kind_; }
  const std::string& service_type() const { return type_; }
  const httpclient::URL& control_url() const { return control_; }

  Error AddPortMappingCtx(const Context& ctx, std::string_view remote_host, uint16_t external_port,
                          std::string_view protocol, uint16_t internal_port, std::string_view internal_client,
                          bool enabled, std::string_view description, uint32_t lease_sec);
  // WANIPConnection:2 only: the port the gateway chose.
  Result<uint16_t> AddAnyPortMappingCtx(const Context& ctx, std::string_view remote_host, uint16_t external_port,
                                        std::string_view protocol, uint16_t internal_port,
                                        std::string_view internal_client, bool enabled, std::string_view description,
                                        uint32_t lease_sec);
  Error DeletePortMappingCtx(const Context& ctx, std::string_view remote_host, uint16_t external_port,
                             std::string_view protocol);
  Result<std::string> GetExternalIPAddressCtx(const Context& ctx);
  struct StatusInfo {
    std::string connection_status;
    std::string last_connection_error;
    uint32_t uptime = 0;
  };
  Result<StatusInfo> GetStatusInfoCtx(const Context& ctx);

 private:
  Result<SOAPArgs> Call(const Context& ctx, std::string_view action, const SOAPArgs& args);

  RoundTripFunc rt_;
  httpclient::URL control_;
  std::string type_;
  std::string kind_;
};

}  // namespace halvern::portmapper
