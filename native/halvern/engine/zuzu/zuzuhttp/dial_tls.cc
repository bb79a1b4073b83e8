// A bare TLS connection to a region's node, for callers that speak their
// own protocol over it.
#include "zuzu/zuzuhttp/client.h"

namespace halvern::zuzuhttp {

Result<RegionTLSConn> Client::DialRegionTLS(const Context& ctx, const corvcfg::ZUZURegion& region) {
  Result<Dialed> d = DialRegion(ctx, region);
  if (!d.ok()) return Errorf("dialRegion(%d): %w", region.RegionID.value(), d.error());
  std::shared_ptr<netio::Conn> raw = d->conn;
  // The handshake is bounded by ctx: when it ends the TCP connection closes
  // under it.
  auto stop_closer = AfterFunc(ctx, [raw] { raw->Close(); });
  Result<std::shared_ptr<tlsconn::Conn>> tls = tlsconn::Client(raw, TLSConfigFor(d->node));
  Error err = tls.ok() ? (*tls)->Handshake() : tls.error();
  if (!stop_closer() && ctx.IsDone()) {
    // The closer ran or is running: what the handshake got is not handed on.
    raw->Close();
    return ctx.Err();
  }
  if (err) {
    raw->Close();
    return err;
  }
  return RegionTLSConn{*tls, raw, d->node};
}

}  // namespace halvern::zuzuhttp
