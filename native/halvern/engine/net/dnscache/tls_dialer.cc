/*
 * Wraps the caching dialer's connections in TLS. The returned function dials, runs the handshake
 * over the raw connection, reports the verified name and address to HookHostVerified if one is
 * set, and returns the TLS connection. A failed TLS setup or handshake closes the raw connection.
 */
#include "net/dnscache/tls_dialer.h"

#include <string>
#include <utility>

#include "net/dnscache/dialer.h"
#include "net/netio/host_port.h"
#include "net/tlsconn/conn.h"

namespace halvern::dnscache {
namespace {

constexpr Duration kHandshakeLimit = 5 * kSecond;

}  // namespace

feature::Hook<void(const std::string&, const netip::Addr&)> HookHostVerified;

netx::DialFunc TLSDialer(netx::DialFunc fwd, std::shared_ptr<Resolver> dns_cache, tlsconn::Config config) {
  // Copied before the next line moves dns_cache away.
  std::shared_ptr<qvtime::Clock> clock = dns_cache->Clock;
  netx::DialFunc dial = Dialer(std::move(fwd), std::move(dns_cache));
  return [dial = std::move(dial), config = std::move(config), clock = std::move(clock)](
             const Context& ctx, const std::string& network,
             const std::string& address) -> Result<std::shared_ptr<netio::Conn>> {
    Result<std::pair<std::string, std::string>> hp = netio::SplitHostPort(address);
    if (!hp.ok()) return hp.error();
    HV_ASSIGN_OR_RETURN(std::shared_ptr<netio::Conn> raw, dial(ctx, network, address));

    // A copy for each dial, since the name filled in below depends on the address.
    tlsconn::Config cfg = config;
    if (cfg.server_name.empty()) cfg.server_name = hp->first;
    Result<std::shared_ptr<tlsconn::Conn>> tls = tlsconn::Client(raw, cfg);
    if (!tls.ok()) {
      raw->Close();
      return tls.error();
    }
    qvtime::DefaultClock clk(clock);
    // Bounds the handshake alone, not the dial; ctx still applies if it ends sooner.
    auto [hctx, cancel] = WithTimeout(ctx, kHandshakeLimit, clk);
    Error err = (*tls)->Handshake(hctx);
    cancel();
    if (err) {
      raw->Close();
      return err;
    }
    // Without verification a finished handshake proves nothing about the name, so nothing is
    // reported.
    if (auto [verified, ok] = HookHostVerified.GetOk(); ok && !cfg.insecure_skip_verify) {
      verified(cfg.server_name, raw->RemoteAddr().ip.addr());
    }
    return std::shared_ptr<netio::Conn>(*tls);
  };
}

}  // namespace halvern::dnscache
