#include "ipn/serve.h"

#include "types/wire/record.h"

namespace halvern::ipn {

constexpr auto kTCPPortHandlerFields = wire::Fields(
    HV_WIRE_FIELD(TCPPortHandler, HTTPS, wire::kOmitEmpty), HV_WIRE_FIELD(TCPPortHandler, HTTP, wire::kOmitEmpty),
    HV_WIRE_FIELD(TCPPortHandler, TCPForward, wire::kOmitEmpty),
    HV_WIRE_FIELD(TCPPortHandler, TerminateTLS, wire::kOmitEmpty),
    HV_WIRE_FIELD(TCPPortHandler, ProxyProtocol, wire::kOmitEmpty));
HV_WIRE_DEFINE(TCPPortHandler, kTCPPortHandlerFields)

constexpr auto kHTTPHandlerFields = wire::Fields(
    HV_WIRE_FIELD(HTTPHandler, Path, wire::kOmitEmpty), HV_WIRE_FIELD(HTTPHandler, Proxy, wire::kOmitEmpty),
    HV_WIRE_FIELD(HTTPHandler, Text, wire::kOmitEmpty), HV_WIRE_FIELD(HTTPHandler, AcceptAppCaps, wire::kOmitEmpty),
    HV_WIRE_FIELD(HTTPHandler, Redirect, wire::kOmitEmpty));
HV_WIRE_DEFINE(HTTPHandler, kHTTPHandlerFields)

constexpr auto kWebServerConfigFields = wire::Fields(HV_WIRE_FIELD(WebServerConfig, Handlers));
HV_WIRE_DEFINE(WebServerConfig, kWebServerConfigFields)

constexpr auto kServiceConfigFields = wire::Fields(
    HV_WIRE_FIELD(ServiceConfig, TCP, wire::kOmitEmpty), HV_WIRE_FIELD(ServiceConfig, Web, wire::kOmitEmpty),
    HV_WIRE_FIELD(ServiceConfig, Tun, wire::kOmitEmpty));
HV_WIRE_DEFINE(ServiceConfig, kServiceConfigFields)

constexpr auto kServeConfigFields = wire::Fields(
    HV_WIRE_FIELD(ServeConfig, TCP, wire::kOmitEmpty), HV_WIRE_FIELD(ServeConfig, Web, wire::kOmitEmpty),
    HV_WIRE_FIELD(ServeConfig, Services, wire::kOmitEmpty), HV_WIRE_FIELD(ServeConfig, AllowFunnel, wire::kOmitEmpty),
    HV_WIRE_FIELD(ServeConfig, Foreground, wire::kOmitEmpty), HV_WIRE_FIELD(ServeConfig, ETag, wire::kNotWritten));
HV_WIRE_DEFINE(ServeConfig, kServeConfigFields)

}  // namespace halvern::ipn
