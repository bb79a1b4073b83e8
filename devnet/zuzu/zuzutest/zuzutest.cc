#include "devnet/zuzu/zuzutest/zuzutest.h"

#include <stdlib.h>

#include <filesystem>

#include "base/sprintf.h"
#include "net/netio/socket.h"

namespace halvern::devzuzu {

Result<std::unique_ptr<TestRelay>> TestRelay::Start(const std::string& addr, ServerOptions opts,
                                                     std::optional<connlimit::Limiter> limiter) {
  auto r = std::make_unique<TestRelay>();
  HV_ASSIGN_OR_RETURN(r->key, LoadOrCreateNodeKey(r->dir));
  HV_ASSIGN_OR_RETURN(netip::Addr a, netip::ParseAddr(addr));
  HV_ASSIGN_OR_RETURN(r->tls, LoadOrCreateTLS(r->dir, std::string(kTestHostName), {a}, r->key.Public()));
  HV_ASSIGN_OR_RETURN(tlsconn::KeyPair pair, tlsconn::KeyPair::FromPEM(r->tls.chain_pem, r->tls.key_pem));
  r->server = std::make_unique<Server>(r->key, std::move(opts));
  HV_ASSIGN_OR_RETURN(r->service,
                      Service::Start(*r->server, {.addr = a,
                                                  .certificate = std::make_shared<tlsconn::KeyPair>(std::move(pair)),
                                                  .hosts = {{"known.test", {"192.0.2.7"}}},
                                                  .limiter = std::move(limiter)}));
  return r;
}

TestRelay::~TestRelay() {
  if (service) service->Close();
  if (server) server->Close();
}

namespace {

// Reads the HTTP response head from br; an error unless it is a 101.
Error Read101(zuzu::BufReader& br) {
  for (size_t n = 1; n <= br.Size(); n++) {
    HV_ASSIGN_OR_RETURN(std::span<const uint8_t> head, br.Peek(n));
    const std::string_view text(reinterpret_cast<const char*>(head.data()), head.size());
    if (!text.ends_with("\r\n\r\n")) continue;
    Error err;
    br.Discard(n, &err);
    if (!text.starts_with("HTTP/1.1 101 ")) return Errorf("upgrade refused: %q", text);
    return err;
  }
  return Error::New("response head too long");
}

}  // namespace

Result<TestClient> ConnectClient(const TestRelay& relay, Upgrade mode, zuzu::ClientOptions opts,
                                 key::NodePrivate priv) {
  HV_ASSIGN_OR_RETURN(auto raw, netio::DialTCP(Background(), relay.service->TLSAddr()));
  HV_ASSIGN_OR_RETURN(auto roots, tlsconn::CertPool::FromPEM(relay.tls.ca_pem));
  HV_ASSIGN_OR_RETURN(auto tls, tlsconn::Client(raw, {.root_cas = roots, .server_name = std::string(kTestHostName)}));
  HV_RETURN_IF_ERROR(tls->Handshake());

  auto br = std::make_shared<zuzu::BufReader>(tls, zuzu::kBufferSize);
  auto bw = std::make_shared<zuzu::BufWriter>(tls, zuzu::kBufferSize);
  std::string req = Sprintf("GET /zuzu HTTP/1.1\r\nHost: %s\r\nUpgrade: ZUZU\r\nConnection: Upgrade\r\n", kTestHostName);
  if (mode == Upgrade::kFastStart) {
    // The meta certificate after the leaf names the server's key; the
    // request then leaves with the client-info frame in one flush.
    const auto& certs = tls->State().peer_certificates;
    for (size_t i = 1; i < certs.size() && opts.server_pub.IsZero(); i++) {
      const std::string cn = certs[i].SubjectCommonName();
      if (!cn.starts_with(kMetaCertPrefix)) continue;
      HV_ASSIGN_OR_RETURN(opts.server_pub, key::ParseNodePublicUntyped(cn.substr(kMetaCertPrefix.size())));
    }
    if (opts.server_pub.IsZero()) return Error::New("no meta certificate");
    req += "Zuzu-Fast-Start: 1\r\n\r\n";
    HV_RETURN_IF_ERROR(bw->Write(std::span(reinterpret_cast<const uint8_t*>(req.data()), req.size())));
  } else {
    req += "\r\n";
    HV_RETURN_IF_ERROR(bw->Write(std::span(reinterpret_cast<const uint8_t*>(req.data()), req.size())));
    HV_RETURN_IF_ERROR(bw->Flush());
    HV_RETURN_IF_ERROR(Read101(*br));
  }
  HV_ASSIGN_OR_RETURN(auto c, zuzu::Client::New(priv, tls, br, bw, {}, std::move(opts)));
  return TestClient{tls, std::move(c), priv};
}

Result<zuzu::ReceivedMessage> RecvSkippingKeepAlives(zuzu::Client& c) {
  for (;;) {
    HV_ASSIGN_OR_RETURN(zuzu::ReceivedMessage m, c.Recv());
    if (!std::holds_alternative<zuzu::KeepAliveMessage>(m)) return m;
  }
}

corvcfg::ZUZURegion TestRegion(const TestRelay& relay, int id, std::string code) {
  corvcfg::ZUZUNode n;
  n.Name = Sprintf("n%d", id);
  n.RegionID = corvcfg::ZUZURegionID(id);
  n.HostName = std::string(kTestHostName);
  n.IPv4 = relay.service->TLSAddr().addr().String();
  n.IPv6 = "none";
  n.ZUZUPort = relay.service->TLSAddr().port();
  n.CertName = relay.tls.cert_name;
  corvcfg::ZUZURegion r;
  r.RegionID = n.RegionID;
  r.RegionCode = std::move(code);
  r.Nodes.emplace().emplace_back(std::move(n));
  return r;
}

std::shared_ptr<const corvcfg::ZUZUMap> TestMap(std::vector<corvcfg::ZUZURegion> regions) {
  auto m = std::make_shared<corvcfg::ZUZUMap>();
  auto& rs = m->Regions.emplace();
  for (auto& r : regions) rs[r.RegionID] = std::move(r);
  return m;
}

}  // namespace halvern::devzuzu
