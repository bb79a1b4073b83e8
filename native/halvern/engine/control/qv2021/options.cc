/*
 * Checks client options and derives the dial ports and time limit from them. targetFor stops at
 * the first failed check and parses the URL only once the required fields are present. privateHost
 * then decides whether an http URL loses its TLS attempt.
 */
#include "control/qv2021/options.h"

#include <algorithm>
#include <cmath>

#include "base/sprintf.h"
#include "net/httpclient/url.h"
#include "net/netip/netip.h"

namespace halvern::qv2021 {
namespace {

bool privateHost(const std::string& host) {
  if (host == "localhost") return true;
  Result<netip::Addr> ip = netip::ParseAddr(host);
  return ip.ok() && (ip->IsPrivate() || ip->IsLoopback());
}

}  // namespace

Result<DialTarget> targetFor(const ClientOpts& opts, const logger::Logf& logf) {
  if (opts.ServerURL.empty()) return Error::New("ServerURL is required");
  if (opts.PrivKey.IsZero()) return Error::New("PrivKey is required");
  if (opts.ServerPubKey.IsZero()) return Error::New("ServerPubKey is required");
  if (!opts.Dialer) return Error::New("Dialer is required");
  Result<httpclient::URL> u = httpclient::ParseURL(opts.ServerURL);
  if (!u.ok()) return Errorf("invalid ClientOpts.ServerURL: %w", u.error());
  if (u->scheme != "http" && u->scheme != "https") {
    return Error::New("invalid ServerURL scheme, must be http or https");
  }
  DialTarget t{u->Hostname(), "80", "443"};
  const std::string port = u->Port();
  const bool plain_private = u->scheme == "http" && privateHost(t.host);
  if (port.empty()) {
    if (plain_private) t.https_port.clear();
  } else if (u->scheme == "https") {
    t.http_port.clear();
    t.https_port = port;
  } else {
    t.http_port = port;
    if (plain_private) {
      t.https_port.clear();
      logf("setting empty HTTPS port with http scheme and private host %s", t.host);
    }
  }
  return t;
}

Duration dialTimeout(const corvcfg::ControlDialPlan* plan) {
  double longest = 5;
  if (plan && plan->Candidates) {
    for (const corvcfg::ControlIPCandidate& c : *plan->Candidates) {
      longest = std::max(longest, c.DialStartDelaySec + c.DialTimeoutSec);
    }
  }
  // A candidate with a 2 s delay and a 10 s time-out gives 12 + 5 = 17 s; 50 s and 30 s give 85,
  // cut to 60.
  const double seconds = std::clamp(longest + 5, 5.0, 60.0);
  return Duration(static_cast<int64_t>(std::llround(seconds * 1e9)));
}

}  // namespace halvern::qv2021
