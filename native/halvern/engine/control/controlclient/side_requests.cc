#include "control/controlclient/side_requests.h"

#include "base/ascii.h"
#include "base/check.h"
#include "base/sprintf.h"
#include "control/controlclient/direct.h"
#include "control/qv2021/client.h"
#include "types/wire/codec.h"

namespace halvern::controlclient {
namespace {

// The URL of path on the coordination server, always over https (the Noise
// channel carries it).
std::string NoiseURL(std::string server_url, std::string_view path) {
  if (size_t at = server_url.find("http:"); at != std::string::npos) server_url.replace(at, 5, "https:");
  return server_url + std::string(path);
}

Result<httpclient::Request> JSONRequest(const Context& ctx, const std::string& method, const std::string& url,
                                        std::string body, const key::NodePublic& node_key) {
  HV_ASSIGN_OR_RETURN(httpclient::Request req, httpclient::NewRequest(ctx, method, url));
  req.header.Set("Content-Type", "application/json");
  qv2021::AddLBHeader(req, node_key);
  req.content_length = static_cast<int64_t>(body.size());
  req.body = httpclient::StringBody(std::move(body));
  return req;
}

}  // namespace

const Error& errNoNoiseClient() {
  static const Error& e = *new Error(MakeError<apiResponseError>(Error::New("no noise client")));
  return e;
}

const Error& errNoNodeKey() {
  static const Error& e = *new Error(MakeError<apiResponseError>(Error::New("no node key")));
  return e;
}

Error Direct::SetDNS(const Context& ctx, const corvcfg::SetDNSRequest& req) {
  metrics().SetDNS->Add(1);
  Error err = setDNSNoise(ctx, req);
  if (err) metrics().SetDNSError->Add(1);
  return err;
}

Error Direct::setDNSNoise(const Context& ctx, const corvcfg::SetDNSRequest& req) {
  corvcfg::SetDNSRequest copy = req;
  copy.Version = corvcfg::ProtocolCapabilityVersion;
  HV_ASSIGN_OR_RETURN(std::shared_ptr<NoiseClient> nc, getNoiseClient());
  HV_ASSIGN_OR_RETURN(std::string body, wire::Marshal(copy));
  HV_ASSIGN_OR_RETURN(httpclient::Request hreq,
                      JSONRequest(ctx, "POST", NoiseURL(server_url_, "/machine/set-dns"), std::move(body), copy.NodeKey));
  HV_ASSIGN_OR_RETURN(httpclient::Response res, nc->Do(std::move(hreq)));
  if (res.status_code != 200) {
    Result<std::string> text = httpclient::ReadAll(*res.body, kMaxResponseBytes);
    (void)res.body->Close();
    const std::string msg = text.ok() ? std::string(ascii::TrimSpace(*text)) : std::string();
    return Errorf("set-dns response: %v, %.200s", res.status, msg);
  }
  corvcfg::SetDNSResponse out;
  Error err = decode(res, &out);
  (void)res.body->Close();
  if (err) {
    logf_("error decoding SetDNSResponse: %v", err);
    return Errorf("set-dns-response: %w", err);
  }
  return Error();
}

Result<httpclient::Response> Direct::DoNoiseRequest(httpclient::Request req) {
  if (panic_on_use_) Fatal("tainted client");
  HV_ASSIGN_OR_RETURN(std::shared_ptr<NoiseClient> nc, getNoiseClient());
  return nc->Do(std::move(req));
}

Error Direct::SetDeviceAttrs(const Context& ctx, const corvcfg::AttrUpdate& attrs) {
  Result<std::shared_ptr<NoiseClient>> nc = getNoiseClient();
  if (!nc.ok()) return Errorf("%w: %w", errNoNoiseClient(), nc.error());
  const persist::PersistView p = GetPersist();
  if (!p.Valid() || p->PrivateNodeKey.IsZero()) return errNoNodeKey();
  const key::NodePublic node_key = p->PrivateNodeKey.Public();
  if (panic_on_use_) Fatal("tainted client");

  auto [tctx, cancel] = WithTimeout(ctx, kSetDeviceAttrsTimeout);
  struct Cancel {
    CancelFunc f;
    ~Cancel() { f(); }
  } on_return{cancel};
  corvcfg::SetDeviceAttributesRequest req;
  req.Version = corvcfg::ProtocolCapabilityVersion;
  req.NodeKey = node_key;
  req.Update = attrs;
  HV_ASSIGN_OR_RETURN(std::string body, wire::Marshal(req));
  HV_ASSIGN_OR_RETURN(httpclient::Request hreq, JSONRequest(tctx, "PATCH", NoiseURL(server_url_, "/machine/set-device-attr"),
                                                            std::move(body), node_key));
  HV_ASSIGN_OR_RETURN(httpclient::Response res, (*nc)->Do(std::move(hreq)));
  Result<std::string> text = httpclient::ReadAll(*res.body, kMaxResponseBytes);
  (void)res.body->Close();
  if (res.status_code == 200) return Error();
  return Errorf("HTTP error from control plane: %v: %s", res.status, text.ok() ? *text : text.error().Message());
}

}  // namespace halvern::controlclient
