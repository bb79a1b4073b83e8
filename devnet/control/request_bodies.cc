/*
 * Decodes the two request bodies and refuses those that lack a node key or exceed the limits, so
 * handlers get either a checked request or an error that names the request kind.
 */
#include "devnet/control/request_bodies.h"

#include "base/sprintf.h"
#include "types/wire/codec.h"

namespace halvern::devcontrol {
namespace {

// Every peer's map carries it, and each change of it goes to every peer.
Error CheckHostinfoSize(const std::optional<corvcfg::Hostinfo>& hi) {
  if (!hi) return Error();
  // Measures the Hostinfo encoded again, not the text received, so spaces in the body do not
  // count. 32768 bytes pass, 32769 do not.
  const size_t n = wire::Marshal(*hi).value_or("").size();
  if (n > kMaxHostinfoBytes) return Errorf("Hostinfo of %d bytes, at most %d", n, kMaxHostinfoBytes);
  return Error();
}

}  // namespace

Result<corvcfg::RegisterRequest> ParseRegisterBody(std::string_view body) {
  corvcfg::RegisterRequest req;
  if (Error err = wire::Unmarshal(body, &req)) return Errorf("bad register request: %v", err);
  if (req.NodeKey.IsZero()) return Error::New("bad register request: no node key");
  if (Error err = CheckHostinfoSize(req.Hostinfo)) return Errorf("bad register request: %v", err);
  return req;
}

Result<corvcfg::MapRequest> ParseMapBody(std::string_view body) {
  corvcfg::MapRequest req;
  if (Error err = wire::Unmarshal(body, &req)) return Errorf("bad map request: %v", err);
  if (req.NodeKey.IsZero()) return Error::New("bad map request: no node key");
  // A missing list counts as no endpoints, so three types without endpoints are refused as a
  // mismatch. An empty type list passes like one not sent.
  const size_t eps = req.Endpoints ? req.Endpoints->size() : 0;
  if (eps > kMaxEndpoints) return Errorf("bad map request: %d endpoints, at most %d", eps, kMaxEndpoints);
  if (req.EndpointTypes && !req.EndpointTypes->empty() && req.EndpointTypes->size() != eps) {
    return Error::New("bad map request: endpoint types do not match the endpoints");
  }
  if (Error err = CheckHostinfoSize(req.Hostinfo)) return Errorf("bad map request: %v", err);
  return req;
}

}  // namespace halvern::devcontrol
