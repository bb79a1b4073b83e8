#include "logpolicy/transport.h"

#include "envknob/envknob.h"
#include "net/dnscache/dialer.h"
#include "net/dnsfallback/dnsfallback.h"
#include "net/httpclient/transport.h"
#include "net/netns/netns.h"
#include "net/qvhttpproxy/qvhttpproxy.h"
#include "net/tlsdial/tlsdial.h"
#include "qvtime/clock.h"

namespace halvern::logpolicy {
namespace {

// Set on the OS dialer, so it bounds one bound dial, not the first dial and the bootstrap retry
// together.
constexpr Duration kDialTimeout = 30 * kSecond;
constexpr Duration kKeepAlive = 30 * kSecond;
constexpr Duration kIdleConnTimeout = kHour;
constexpr size_t kMaxIdleConns = 2;

class NoopTransport final : public logtail::RoundTripper {
 public:
  // Reading stops at the end of the body or at a read error alike, and both are answered with 200.
  Result<httpclient::Response> RoundTrip(httpclient::Request req) override {
    if (req.body) {
      uint8_t buf[4096];
      while (req.body->Read(buf).ok()) {
      }
      (void)req.body->Close();
    }
    httpclient::Response res;
    res.status_code = 200;
    res.status = "200 OK";
    res.content_length = 0;
    // An empty body rather than none, so callers can read and close it as usual.
    res.body = httpclient::StringBody("");
    return res;
  }
};

// Gives a function that can be called without a check, as the dial function does. Applying it
// twice, as New and then MakeDialFunc do, changes nothing.
logger::Logf OrStdLog(logger::Logf logf) {
  if (logf) return logf;
  return logger::FromLines(logger::StdLog);
}

}  // namespace

std::shared_ptr<logtail::RoundTripper> NoopPretendSuccessTransport() { return std::make_shared<NoopTransport>(); }

netx::DialFunc MakeDialFuncFrom(DialParts parts, logger::Logf logf) {
  auto resolver = std::make_shared<dnscache::Resolver>();
  resolver->Forward = std::move(parts.forward);
  resolver->UseLastGood = true;
  resolver->LookupIPFallback = std::move(parts.bootstrap);
  // Must come before parts.bound is moved into the lambda below; otherwise the bootstrap dialer
  // would be handed a moved-from function.
  netx::DialFunc bootstrap_dial = dnscache::Dialer(parts.bound, resolver);
  return [bound = std::move(parts.bound), bootstrap_dial, logf](const Context& ctx, const std::string& network,
                                                                const std::string& address)
             -> Result<std::shared_ptr<netio::Conn>> {
    const Time start = Time::Now();
    Result<std::shared_ptr<netio::Conn>> c = bound(ctx, network, address);
    if (c.ok()) return c;
    // Rounds to the nearest millisecond for the log: 1.6 ms becomes 2.1 after adding half, and the
    // division cuts it to 2 ms.
    const Duration took = (Since(start) + kMillisecond / 2) / kMillisecond * kMillisecond;
    logf("logtail: dial %q failed: %v (in %v), trying bootstrap...", address, c.error(), took);
    // Runs under the same ctx, so a deadline covers both attempts. If this fails too, the caller
    // gets this error; the first one appears just in the log.
    c = bootstrap_dial(ctx, network, address);
    if (c.ok()) logf("logtail: bootstrap dial succeeded");
    return c;
  };
}

netx::DialFunc MakeDialFunc(std::shared_ptr<netmon::Monitor> mon, logger::Logf logf) {
  if (!mon) mon = netmon::Monitor::NewStatic();
  logf = OrStdLog(std::move(logf));
  auto net_dialer = std::make_shared<netns::NetDialer>();
  net_dialer->os.timeout = kDialTimeout;
  net_dialer->os.keep_alive = kKeepAlive;
  std::shared_ptr<netns::Dialer> dialer = netns::FromDialer(logf, mon, net_dialer);
  DialParts parts;
  // Holding the shared pointer keeps the dialer alive as long as the dial function.
  parts.bound = [dialer](const Context& ctx, const std::string& network, const std::string& address) {
    return dialer->DialContext(ctx, network, address);
  };
  parts.forward = dnscache::Single()->Forward;
  parts.bootstrap = dnsfallback::MakeLookupFunc(logf, mon);
  return MakeDialFuncFrom(std::move(parts), logf);
}

std::shared_ptr<logtail::RoundTripper> TransportOptions::New() const {
  if (envknob::boolOr("QV_NO_LOGS_NO_SUPPORT", false)) return NoopPretendSuccessTransport();
  const std::shared_ptr<netmon::Monitor> mon = NetMon ? NetMon : netmon::Monitor::NewStatic();
  auto t = std::make_shared<httpclient::Transport>();
  // Our transport speaks HTTP/1.1 only, so QV_DEBUG_FORCE_H1_LOGS changes
  // nothing beyond dropping the TLS settings given.
  const bool force_h1 = envknob::boolOr("QV_DEBUG_FORCE_H1_LOGS", false);
  // Works on a copy, so the caller's shared configuration is not changed by the steps below.
  tlsconn::Config base = TLSClientConfig && !force_h1 ? *TLSClientConfig : tlsconn::Config{};
  t->proxy = qvhttpproxy::ProxyFromEnvironment;
  // The dial function is built once per transport, so its dials share one bootstrap resolver. The
  // wrapper turns the views into the strings that function takes.
  t->dial_context = [dial = MakeDialFunc(mon, OrStdLog(Logf))](const Context& ctx, std::string_view network,
                                                               std::string_view address) {
    return dial(ctx, std::string(network), std::string(address));
  };
  t->idle_conn_timeout = kIdleConnTimeout;
  t->max_idle_conns = kMaxIdleConns;
  tlsconn::Config tls = tlsdial::Config(Health, std::move(base));
  // Set after tlsdial::Config, so a lower minimum in the caller's settings cannot survive.
  tls.min_version = tlsconn::kVersionTLS13;
  t->tls_client_config = std::make_shared<const tlsconn::Config>(std::move(tls));
  return logtail::TransportRoundTripper(std::move(t));
}

}  // namespace halvern::logpolicy
