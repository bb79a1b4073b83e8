// The HTTPS latency check of one relay region.
#include "base/on_exit.h"
#include "base/sprintf.h"
#include "net/httpclient/http1.h"
#include "net/netcheck/counters.h"
#include "net/netcheck/netcheck.h"
#include "zuzu/zuzuhttp/client.h"

namespace halvern::netcheck {

namespace {

constexpr size_t kMaxBodyRead = 8192;
constexpr std::string_view kLatencyPath = "/zuzu/latency-check";

// "Not Found" of "404 Not Found".
std::string_view StatusText(std::string_view status) {
  const size_t sp = status.find(' ');
  return sp == std::string_view::npos ? std::string_view() : status.substr(sp + 1);
}

// Reads and drops up to `limit` bytes of body.
Error Discard(httpclient::Body& body, size_t limit) {
  uint8_t buf[1024];
  for (size_t got = 0; got < limit;) {
    auto n = body.Read(std::span<uint8_t>(buf, std::min(sizeof(buf), limit - got)));
    if (!n.ok()) return Is(n.error(), netio::ErrEOF()) ? Error() : n.error();
    got += *n;
  }
  return Error();
}

}  // namespace

Result<HTTPSLatency> Client::MeasureHTTPSLatency(const Context& ctx, const corvcfg::ZUZURegion& reg) {
  // The relay client dials as for a real connection; the latency request
  // rides on its TLS connection, so the handshake is not timed.
  auto relay = zuzuhttp::Client::NewNetcheckClient(log(), NetMon);
  relay->TLSConfig.root_cas = RelayRoots;
  HV_ASSIGN_OR_RETURN(zuzuhttp::RegionTLSConn conn, relay->DialRegionTLS(ctx, reg));
  // The connections go when the measurement ends, or earlier with ctx.
  auto stop = AfterFunc(ctx, [raw = conn.raw] { (void)raw->Close(); });
  OnExit close([&] {
    stop();
    (void)conn.tls->Close();
    (void)conn.raw->Close();
  });

  const netio::Addr remote = conn.raw->RemoteAddr();
  if (remote.network.rfind("tcp", 0) != 0 || !remote.ip.IsValid()) {
    return Errorf("no unexpected RemoteAddr %#v", remote.String());
  }
  HV_ASSIGN_OR_RETURN(httpclient::Request req,
                      httpclient::NewRequest(ctx, "GET", "https://" + conn.node.HostName + std::string(kLatencyPath)));
  const Time start = clock()->Now();
  if (Error err = httpclient::http1::WriteRequest(*conn.tls, req, kLatencyPath, {}, false)) {
    return ctx.IsDone() ? ctx.Err() : err;
  }
  auto res = httpclient::http1::ReadResponse(conn.tls, {}, [](bool) {});
  if (!res.ok()) return ctx.IsDone() ? ctx.Err() : res.error();
  const Duration latency = clock()->Since(start);
  if (res->status_code > 299) {
    (void)res->body->Close();
    return Errorf("unexpected status code: %d (%s)", res->status_code, StatusText(res->status));
  }
  Error read_err = Discard(*res->body, kMaxBodyRead);
  (void)res->body->Close();
  if (read_err) return read_err;
  return HTTPSLatency{latency, remote.ip.addr().Unmap()};
}

}  // namespace halvern::netcheck
