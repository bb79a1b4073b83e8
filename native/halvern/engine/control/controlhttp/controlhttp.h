// File: control/controlhttp/controlhttp.h
//
// `Dialer` opens one Noise channel to the coordination server: the Noise
// initiation rides in an HTTP/1.1 upgrade request (constants.h), raced over
// plain HTTP (port 80) and, 500 ms later or as soon as the plain attempt
// fails, TLS (port 443). A dial plan from the server may name addresses to
// try first. The TLS attempt proceeds even when the certificate does not
// verify (it is logged): the server is authenticated by the handshake
// against `ControlKey`.
//
//   controlhttp::Dialer d;
//   d.Hostname = "control.example";
//   d.MachineKey = machine_key;
//   d.ControlKey = server_noise_key;
//   d.ProtocolVersion = 148;
//   d.HealthTracker = tracker;
//   HV_ASSIGN_OR_RETURN(std::shared_ptr<controlhttp::ClientConn> c, d.Dial(ctx));
//
// A Dialer is set up, used for one Dial, and dropped. Dial blocks until the
// channel is open, every attempt failed, or ctx ends. Every attempt and
// plan candidate runs on a task of its own; each offers its result while
// also watching the dial's context, and Dial waits for them all before it
// returns (the connections of losing attempts are closed). The Dialer's
// fields are read by those tasks: leave them alone during Dial. The one
// exception to the wait is the address race of the DNS-cache dialer, which
// may still call a copy of `Dialer` after Dial returned (with an ended
// context): that function must own what it touches.
//
// Health: a failed attempt whose connection went from loopback to loopback
// although the dialled host is not itself loopback looks like an
// intercepting filter (macOS Screen Time does that); it raises the
// "macos-screen-time" warning and the error says so. Every other attempt
// clears it.
//
// Knobs: "QV_USE_CONTROL_DIAL_PLAN" (default on), "QV_FORCE_NOISE_443"
// (skip port 80), "QV_DEBUG_NOISE_DIAL" (log every attempt).
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "base/result.h"
#include "base/time.h"
#include "control/controlbase/conn.h"
#include "corvcfg/map.h"
#include "health/health.h"
#include "net/dnscache/resolver.h"
#include "net/httpclient/transport.h"
#include "net/netip/netip.h"
#include "net/netx/netx.h"
#include "net/tlsconn/certificate.h"
#include "qvtime/clock.h"
#include "runtime/context.h"
#include "types/key/machine.h"
#include "types/logger/logger.h"

namespace halvern::netmon {
class Monitor;
}

namespace halvern::controlhttp {

// The transport connection of a finished dial.
using ClientConn = controlbase::Conn;

struct Dialer {
  // The coordination server's host name, without port; required.
  std::string Hostname;
  // This node's machine key, proven in the handshake.
  key::MachinePrivate MachineKey;
  // The server's static Noise key.
  key::MachinePublic ControlKey;
  uint16_t ProtocolVersion = 0;
  // Empty means "80".
  std::string HTTPPort;
  // Empty means "443"; "none" disables the TLS attempt.
  std::string HTTPSPort;
  // How TCP connections are made; none means the system's TCP dialer.
  netx::DialFunc Dialer;
  // Resolves Hostname; none means a new cache over the shared resolver,
  // falling back to the relays' bootstrap DNS (with NetMon) and to the last
  // good answer.
  std::shared_ptr<dnscache::Resolver> DNSCache;
  // Where log lines go; none logs nothing.
  logger::Logf Logf;
  std::shared_ptr<netmon::Monitor> NetMon;
  // Gets the Screen Time warning and the time of each dial.
  health::Tracker HealthTracker;
  // Extra trusted roots for the TLS attempt.
  std::shared_ptr<const tlsconn::CertPool> ExtraRootCAs;
  // Addresses the server named for itself; none or empty: dial Hostname.
  std::shared_ptr<const corvcfg::ControlDialPlan> DialPlan;

  // Set by the Noise client and tests only.
  // The proxy for a request; none means the environment's proxy settings.
  httpclient::ProxyFunc proxyFunc;
  // Set at the start of every dial; cleared when the forced-TLS notice is
  // logged, so it is logged once a dial.
  std::atomic<bool> logPort80Failure{false};
  // Certificate verification failures are not logged.
  bool omitCertErrorLogging = false;
  // Replaces the 500 ms head start of the plain attempt when non-zero.
  Duration testFallbackDelay{0};
  // Times the TLS head start and the plan's delays and limits; none means
  // the system clock.
  std::shared_ptr<qvtime::Clock> Clock;

  // Opens the channel. Errors: "required Dialer.Hostname empty", "all
  // connection attempts failed (HTTP: %v, HTTPS: %v)" (the plain error is
  // "TLS forced: no port 80 dialed" when port 80 was skipped), "connection
  // attempts aborted by context: %w", the context's error when it ends
  // during the dial plan.
  Result<std::shared_ptr<ClientConn>> Dial(const Context& ctx);

 private:
  struct AttemptTarget;
  Result<std::shared_ptr<ClientConn>> dial(const Context& ctx);
  Result<std::shared_ptr<ClientConn>> dialHostOpt(const Context& ctx, std::optional<netip::Addr> addr,
                                                  const std::string& ace_host);
  Result<std::shared_ptr<ClientConn>> dialURL(const Context& ctx, const std::string& url,
                                              std::optional<netip::Addr> addr, const std::string& ace_host);
  Result<std::shared_ptr<netio::Conn>> tryURLUpgrade(const Context& ctx, const std::string& url,
                                                     std::optional<netip::Addr> addr, const std::string& ace_host,
                                                     std::span<const uint8_t> init);
  bool forceNoise443();
  qvtime::DefaultClock clock() const { return qvtime::DefaultClock(Clock); }
};

// The "macos-screen-time" warning, registered once per process.
const health::Warnable* ScreenTimeWarnable();

}  // namespace halvern::controlhttp
