/*
 * Turns port mapping operations into SOAP requests to a gateway and reads the answers back. A
 * fetched description yields the device, ResolveControlURL makes a service's address from it, and
 * an upnpClient built on that address sends its actions through Call. Arguments and answers both
 * travel as name and value pairs, which the action methods pack and unpack. The logging wrapper
 * has the same shape as the transport function it wraps, so callers need not know whether it is
 * there.
 */
#include "net/portmapper/upnp_client.h"

#include <atomic>
#include <charconv>

#include "base/sprintf.h"
#include "net/netio/conn.h"

namespace halvern::portmapper {
namespace {

// The first match wins. A missing name and an empty value look alike: ParseUnsigned turns both
// into an error, while text fields pass them on as an empty string.
std::string Arg(const SOAPArgs& args, std::string_view name) {
  for (const auto& [k, v] : args) {
    if (k == name) return v;
  }
  return {};
}

SOAPArgs MappingArgs(std::string_view remote_host, uint16_t external_port, std::string_view protocol,
                     uint16_t internal_port, std::string_view internal_client, bool enabled,
                     std::string_view description, uint32_t lease_sec) {
  // UPnP wants arguments in the order the action declares them, so keep this order. Both add
  // actions share the list.
  return {{"NewRemoteHost", std::string(remote_host)},
          {"NewExternalPort", std::to_string(external_port)},
          {"NewProtocol", std::string(protocol)},
          {"NewInternalPort", std::to_string(internal_port)},
          {"NewInternalClient", std::string(internal_client)},
          {"NewEnabled", enabled ? "1" : "0"},
          {"NewPortMappingDescription", std::string(description)},
          {"NewLeaseDuration", std::to_string(lease_sec)}};
}

template <typename T>
Result<T> ParseUnsigned(std::string_view s, std::string_view what) {
  T v{};
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text must be the number. "70000" overflows a uint16_t, "80 " leaves a character
  // over, and signs or leading spaces are not taken; each gives an error and not a partial value.
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return Errorf("bad %s %q", what, s);
  return v;
}

Result<IGDDevice> FetchDescriptionWithin(const Context& ctx, const RoundTripFunc& rt, const httpclient::URL& loc) {
  HV_ASSIGN_OR_RETURN(auto req, httpclient::NewRequest(ctx, "GET", loc.String()));
  HV_ASSIGN_OR_RETURN(auto res, rt(std::move(req)));
  HV_ASSIGN_OR_RETURN(std::string body, httpclient::ReadAll(*res.body, kMaxUPnPBody));
  if (res.status_code != 200) return Errorf("fetching %v: %s", loc.String(), res.status);
  return ParseDeviceDescription(body);
}

}  // namespace

httpclient::URL ResolveControlURL(const httpclient::URL& loc, std::string_view control_url) {
  httpclient::URL u;
  // Scheme and host come from the description's URL alone, which keeps every SOAP call on the host
  // that served it.
  u.scheme = loc.scheme;
  u.host = loc.host;
  std::string ref(control_url);
  if (ref.find("://") != std::string::npos) {
    auto abs = httpclient::ParseURL(ref);
    // An absolute URL that cannot be parsed falls back to the root path.
    ref = abs.ok() ? abs->RequestURI() : "/";
  } else if (ref.empty() || ref[0] != '/') {
    size_t slash = loc.path.rfind('/');
    // Relative to the description's directory: "ctl/wan" beside "/desc/root.xml" becomes
    // "/desc/ctl/wan". With no slash in the path it becomes "/ctl/wan".
    ref = (slash == std::string::npos ? "/" : loc.path.substr(0, slash + 1)) + ref;
  }
  // Path and query are separate fields, so "/ctl?id=1" is split into "/ctl" and "id=1".
  size_t q = ref.find('?');
  u.path = ref.substr(0, q);
  if (q != std::string::npos) u.raw_query = ref.substr(q + 1);
  return u;
}

RoundTripFunc LoggingRoundTrip(RoundTripFunc next, logger::Logf logf) {
  // Shared, because copies of the returned function must go on counting in one sequence; atomic,
  // because they may run at the same time.
  auto seq = std::make_shared<std::atomic<int64_t>>(0);
  return [next = std::move(next), logf = std::move(logf), seq](httpclient::Request req) -> Result<httpclient::Response> {
    const int64_t n = ++*seq;
    std::string body;
    if (req.body) {
      HV_ASSIGN_OR_RETURN(body, httpclient::ReadAll(*req.body, kMaxUPnPBody));
      // Reading used the body up, so a fresh one must be in place before the request goes on. The
      // same holds for the response below.
      req.body = httpclient::StringBody(body);
    }
    logf("request[%d]: %s %q body=%q", n, req.method, req.url.String(), body);
    auto res = next(std::move(req));
    if (!res.ok()) {
      logf("response[%d]: err=%v", n, res.error());
      return res.error();
    }
    auto got = httpclient::ReadAll(*res->body, kMaxUPnPBody);
    // A body that broke off cannot be handed on whole, so the exchange fails even though a status
    // arrived.
    if (!got.ok()) {
      logf("response[%d]: %d bodyErr=%v", n, res->status_code, got.error());
      return got.error();
    }
    logf("response[%d]: %d body=%q", n, res->status_code, *got);
    res->body = httpclient::StringBody(std::move(*got));
    return res;
  };
}

Result<IGDDevice> FetchDeviceDescription(const Context& ctx, const RoundTripFunc& rt, const httpclient::URL& loc) {
  // The timeout has to cover reading the body as well as the exchange. The work sits in a function
  // of its own so that each of its early returns still comes back to cancel().
  auto [fctx, cancel] = WithTimeout(ctx, kUPnPFetchTimeout);
  auto dev = FetchDescriptionWithin(fctx, rt, loc);
  cancel();
  return dev;
}

Result<SOAPArgs> upnpClient::Call(const Context& ctx, std::string_view action, const SOAPArgs& args) {
  std::string body = BuildSOAPRequest(type_, action, args);
  HV_ASSIGN_OR_RETURN(auto req, httpclient::NewRequest(ctx, "POST", control_.String()));
  req.header.Set("Content-Type", "text/xml; charset=\"utf-8\"");
  req.header.Set("SOAPAction", SOAPActionHeader(type_, action));
  // The length must be taken before the next line moves the body away.
  req.content_length = static_cast<int64_t>(body.size());
  req.body = httpclient::StringBody(std::move(body));
  HV_ASSIGN_OR_RETURN(auto res, rt_(std::move(req)));
  HV_ASSIGN_OR_RETURN(std::string text, httpclient::ReadAll(*res.body, kMaxUPnPBody));
  // SOAP sends its faults with status 500, so that body is parsed too. This is how a code such as
  // 725 gets into the error, where the mapper looks for it to decide on a retry.
  if (res.status_code != 200 && res.status_code != 500) return Errorf("SOAP %s: %s", action, res.status);
  auto out = ParseSOAPResponse(text, action);
  // A 500 whose body reads like a normal answer is still a failure.
  if (out.ok() && res.status_code != 200) return Errorf("SOAP %s: %s", action, res.status);
  return out;
}

Error upnpClient::AddPortMappingCtx(const Context& ctx, std::string_view remote_host, uint16_t external_port,
                                    std::string_view protocol, uint16_t internal_port,
                                    std::string_view internal_client, bool enabled, std::string_view description,
                                    uint32_t lease_sec) {
  // The answer has no values to return, so only success or the error is kept.
  return Call(ctx, "AddPortMapping",
              MappingArgs(remote_host, external_port, protocol, internal_port, internal_client, enabled,
                          description, lease_sec))
      .error();
}

Result<uint16_t> upnpClient::AddAnyPortMappingCtx(const Context& ctx, std::string_view remote_host,
                                                  uint16_t external_port, std::string_view protocol,
                                                  uint16_t internal_port, std::string_view internal_client,
                                                  bool enabled, std::string_view description, uint32_t lease_sec) {
  HV_ASSIGN_OR_RETURN(SOAPArgs out, Call(ctx, "AddAnyPortMapping",
                                         MappingArgs(remote_host, external_port, protocol, internal_port,
                                                     internal_client, enabled, description, lease_sec)));
  // The gateway may reserve another port than the one requested; an answer without a valid one is
  // an error.
  return ParseUnsigned<uint16_t>(Arg(out, "NewReservedPort"), "NewReservedPort");
}

Error upnpClient::DeletePortMappingCtx(const Context& ctx, std::string_view remote_host, uint16_t external_port,
                                       std::string_view protocol) {
  return Call(ctx, "DeletePortMapping",
              {{"NewRemoteHost", std::string(remote_host)},
               {"NewExternalPort", std::to_string(external_port)},
               {"NewProtocol", std::string(protocol)}})
      .error();
}

Result<std::string> upnpClient::GetExternalIPAddressCtx(const Context& ctx) {
  HV_ASSIGN_OR_RETURN(SOAPArgs out, Call(ctx, "GetExternalIPAddress", {}));
  // Handed on as text and possibly empty; callers parse it and reject what is no address.
  return Arg(out, "NewExternalIPAddress");
}

Result<upnpClient::StatusInfo> upnpClient::GetStatusInfoCtx(const Context& ctx) {
  HV_ASSIGN_OR_RETURN(SOAPArgs out, Call(ctx, "GetStatusInfo", {}));
  // An uptime that is missing or not a number fails the whole call, and serviceIsConnected then
  // treats the service as not connected, whatever its status says.
  HV_ASSIGN_OR_RETURN(uint32_t up, ParseUnsigned<uint32_t>(Arg(out, "NewUpTime"), "NewUpTime"));
  return StatusInfo{Arg(out, "NewConnectionStatus"), Arg(out, "NewLastConnectionError"), up};
}

}  // namespace halvern::portmapper
