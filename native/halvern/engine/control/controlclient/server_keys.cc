/*
 * Fetches the control server's public keys and decides whether an address belongs to this machine.
 * loadServerPubKeys builds the URL, applies the plain-HTTP rule, bounds the body and passes it to
 * parseServerKeys. The loopback tests serve both that rule and the dial wrapper, which shares one
 * atomic flag with its caller.
 */
#include "control/controlclient/server_keys.h"

#include "base/sprintf.h"
#include "corvcfg/ids.h"
#include "net/netip/netip.h"
#include "types/wire/codec.h"

namespace halvern::controlclient {

bool isLoopbackHost(std::string_view host) {
  if (host == "localhost") return true;
  Result<netip::Addr> ip = netip::ParseAddr(host);
  return ip.ok() && ip->IsLoopback();
}

// Matching the prefix at position 0 accepts "tcp4" and "tcp6" as well as "tcp". Validity is tested
// before addr() is used.
bool isTCPLoopback(const netio::Addr& a) {
  return a.network.rfind("tcp", 0) == 0 && a.ip.IsValid() && a.ip.addr().IsLoopback();
}

Result<corvcfg::OverTLSPublicKeyResponse> parseServerKeys(std::string_view body) {
  corvcfg::OverTLSPublicKeyResponse keys;
  Error json_err = wire::Unmarshal(body, &keys);
  if (!json_err) return keys;
  Result<key::MachinePublic> legacy = key::ParseMachinePublicUntyped(body);
  if (!legacy.ok()) return Error::Join({json_err, legacy.error()});
  // The failed JSON decode may have filled some fields, so they are cleared before the legacy key
  // is set.
  keys = {};
  keys.LegacyPublicKey = *legacy;
  return keys;
}

Result<corvcfg::OverTLSPublicKeyResponse> loadServerPubKeys(const Context& ctx, httpclient::Transport& httpc,
                                                            const std::string& server_url) {
  const std::string url = Sprintf("%v/key?v=%d", server_url, static_cast<int>(corvcfg::ProtocolCapabilityVersion.value()));
  Result<httpclient::Request> req = httpclient::NewRequest(ctx, "GET", url);
  if (!req.ok()) return Errorf("create control key request: %v", req.error());
  // This must stay ahead of RoundTrip, so that a refused URL sends no request.
  if (req->url.scheme == "http" && !isLoopbackHost(req->url.Hostname())) {
    return Errorf("refusing to fetch control key over plain HTTP from %q", server_url);
  }
  Result<httpclient::Response> res = httpc.RoundTrip(std::move(*req));
  if (!res.ok()) return Errorf("fetch control key: %v", res.error());
  Result<std::string> body = httpclient::ReadAll(*res->body, kMaxKeyAnswerBytes);
  if (!body.ok()) return Errorf("fetch control key response: %v", body.error());
  // The status is checked after the body is read, so a 404 with an oversized body reports the read
  // error, not the status.
  if (res->status_code != 200) return Errorf("fetch control key: %v", res->status);
  return parseServerKeys(*body);
}

std::pair<netx::DialFunc, std::shared_ptr<std::atomic<bool>>> makeScreenTimeDetectingDialFunc(
    netx::DialFunc dial, std::string server_host) {
  auto intercepted = std::make_shared<std::atomic<bool>>(false);
  const bool dials_loopback = isLoopbackHost(server_host);
  netx::DialFunc wrapped = [dial = std::move(dial), intercepted, dials_loopback](
                               const Context& ctx, const std::string& network,
                               const std::string& address) -> Result<std::shared_ptr<netio::Conn>> {
    Result<std::shared_ptr<netio::Conn>> c = dial(ctx, network, address);
    if (!c.ok()) return c;
    // Each successful dial overwrites the flag, so a later ordinary connection clears an earlier
    // true.
    intercepted->store(!dials_loopback && isTCPLoopback((*c)->LocalAddr()) && isTCPLoopback((*c)->RemoteAddr()));
    return c;
  };
  return {std::move(wrapped), intercepted};
}

}  // namespace halvern::controlclient
