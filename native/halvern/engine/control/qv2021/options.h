// File: control/qv2021/options.h
//
// `ClientOpts`, what the Noise HTTP/2 client is made from, and the settings
// derived from them before any dial: which ports the upgrade dialer tries
// and how long one dial may take.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/result.h"
#include "base/time.h"
#include "corvcfg/map.h"
#include "health/health.h"
#include "net/dnscache/resolver.h"
#include "net/qvdial/qvdial.h"
#include "net/tlsconn/certificate.h"
#include "types/key/machine.h"
#include "types/logger/logger.h"

namespace halvern::netmon {
class Monitor;
}

namespace halvern::qv2021 {

// The Noise protocol version a zero ClientOpts::ProtocolVersion stands for.
inline constexpr uint16_t kProtocolVersion = 148;

struct ClientOpts {
  std::string ServerURL;             // "http" or "https"; required
  key::MachinePrivate PrivKey;       // required
  key::MachinePublic ServerPubKey;   // the server's Noise key; required
  std::shared_ptr<qvdial::Dialer> Dialer;  // every TCP connection; required
  logger::Logf Logf;                 // none: the standard logger
  std::shared_ptr<netmon::Monitor> NetMon;
  std::shared_ptr<dnscache::Resolver> DNSCache;
  health::Tracker HealthTracker;
  std::shared_ptr<const tlsconn::CertPool> ExtraRootCAs;
  // Asked at every dial; none: no plan.
  std::function<std::shared_ptr<const corvcfg::ControlDialPlan>()> DialPlan;
  uint16_t ProtocolVersion = 0;  // 0: kProtocolVersion
};

// Where the upgrade dialer knocks.
struct DialTarget {
  std::string host;        // without port
  std::string http_port;   // the plain attempt; empty means "80"
  std::string https_port;  // the TLS attempt; empty means none
};

// Checks the options in order ("ServerURL is required", "PrivKey is
// required", "ServerPubKey is required", "Dialer is required", "invalid
// ClientOpts.ServerURL: %w", "invalid ServerURL scheme, must be http or
// https") and picks the ports: a public host gets a TLS attempt on 443
// unless an "https" URL names its own port; a private or loopback host (or
// "localhost") named by an "http" URL gets none.
Result<DialTarget> targetFor(const ClientOpts& opts, const logger::Logf& logf);

// How long one dial may take under `plan`: 5 s more than the longest of 5 s
// and each candidate's start delay plus time-out, within 5 s to 60 s.
Duration dialTimeout(const corvcfg::ControlDialPlan* plan);

}  // namespace halvern::qv2021
