// File: net/dns/manager.h
//
// Manager owns the node's DNS: it compiles each Config into the in-network
// resolver's configuration and an OSConfig, applies both, answers the
// queries addressed to the in-network resolver over UDP and TCP with at most
// 256 in flight, re-applies the last configuration when the OS settings are
// reported overwritten, and reports DNS trouble through health warnables.
//
//   auto m = Manager::New(logf, std::make_shared<noopManager>(), tracker, dialer, nullptr, nullptr, bus, "");
//   Error err = m->Set(cfg);
//   Result<std::vector<uint8_t>> answer = m->Query(ctx, query, "udp", from);
//   m->Down();
//
// Concurrency: every method may be called from any task. `mu_` serialises
// Set, the trample handler and the empty-base retry; it is held while the
// resolver's SetConfig and the configurator run, so the manager's lock comes
// before the resolver's. Query takes no lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "base/result.h"
#include "base/time.h"
#include "health/health.h"
#include "net/dns/config.h"
#include "net/dns/osconfig.h"
#include "net/dns/resolver/resolver.h"
#include "net/netio/conn.h"
#include "net/netip/netip.h"
#include "runtime/context.h"
#include "runtime/task.h"
#include "types/logger/logger.h"
#include "util/eventbus/eventbus.h"

namespace halvern::dns {

// The coordination server's switches the manager reads; an absent switch,
// like absent knobs, reads as off.
struct Knobs {
  std::function<bool()> ForceRegisterZividEZUIPv4Only;
  std::function<bool()> DisableSplitDNSWhenNoCustomResolvers;
  std::function<bool()> ScopeQuad100OnMacOS;
  std::function<bool()> DisableDNSForwarderTCPRetries;
};

// Queries in flight across the manager.
inline constexpr int32_t kMaxActiveQueries = 256;
// DNS over TCP: the largest request, the time every read or write may take,
// and the queries one connection may have in flight (the reader waits for
// one to finish before reading on, so one client cannot take every slot).
inline constexpr size_t kMaxTCPRequest = 4096;
inline constexpr Duration kTCPIOTimeout = 45 * kSecond;
inline constexpr int kMaxTCPQueriesPerConn = 16;

class Manager : public std::enable_shared_from_this<Manager> {
 public:
  // Stops the process with "nil Dialer" or "Dialer has nil NetMon". `goos`
  // empty means this engine's own (`version::OS`); `knobs`, `linkSel` may be null.
  static std::shared_ptr<Manager> New(logger::Logf logf, std::shared_ptr<OSConfigurator> os, health::Tracker health,
                                      std::shared_ptr<const resolver::Dialer> dialer,
                                      std::shared_ptr<resolver::ForwardLinkSelector> linkSel,
                                      std::shared_ptr<const Knobs> knobs, std::shared_ptr<eventbus::Bus> bus,
                                      std::string goos);
  ~Manager();

  // Compiles and applies cfg. On a compile failure cfg stays stored so that
  // a trample or the empty-base retry can apply it later; on an apply
  // failure the stored config is cleared.
  Error Set(const Config& cfg) HV_EXCLUDES(mu_);
  // The configurator's answer, unchanged.
  Result<OSConfig> GetBaseConfig();
  const std::shared_ptr<resolver::Resolver>& Resolver() const { return resolver_; }
  // The upstreams the in-network resolver's forwarder would ask for name.
  std::vector<dnstype::Resolver> GetUpstreamResolvers(const dnsname::FQDN& name) {
    return resolver_->GetUpstreamResolvers(name);
  }

  // Answers one query addressed to the in-network resolver. Fails with the
  // closed-connection error after Down, "request queue full" beyond 256 in
  // flight, or the resolver's error.
  Result<std::vector<uint8_t>> Query(const Context& ctx, std::span<const uint8_t> query, std::string_view family,
                                     const netip::AddrPort& from);

  // Serves DNS over one TCP connection (2-byte length framing) until it
  // ends; blocks the calling task. Closes the connection.
  void HandleTCPConn(std::shared_ptr<netio::Conn> conn, netip::AddrPort src);

  // Cancels queries and sessions, closes the configurator (its error is
  // returned and the rest left open), the bus client and the resolver.
  Error Down();
  // Returns once `mu_` and then the resolver's locks were free.
  void ProbeLocks() HV_EXCLUDES(mu_);

  // Shortens the TCP session read limit.
  void SetTCPReadTimeoutForTest(Duration d) { tcpReadTimeout_ = d; }

  struct Private;
  Manager(Private p);

 private:
  struct Compiled;

  Error setLocked(const Config& cfg) HV_REQUIRES(mu_);
  Result<Compiled> compileConfig(const Config& cfg) HV_REQUIRES(mu_);
  void retryEmptyBaseConfigLocked() HV_REQUIRES(mu_);
  Error reapplyConfig() HV_EXCLUDES(mu_);
  void onTrample() HV_EXCLUDES(mu_);
  bool knob(std::function<bool()> Knobs::*k) const;

  const logger::Logf logf_;
  const health::Tracker health_;
  std::shared_ptr<eventbus::Client> eventClient_;  // set once by New
  std::atomic<int32_t> activeQueries_{0};
  std::atomic<bool> down_{false};
  Context ctx_;
  CancelFunc ctxCancel_;
  const std::shared_ptr<resolver::Resolver> resolver_;
  const std::shared_ptr<OSConfigurator> os_;
  const std::shared_ptr<const Knobs> knobs_;
  const std::string goos_;
  Duration tcpReadTimeout_ = kTCPIOTimeout;

  Mutex mu_;
  std::optional<Config> config_ HV_GUARDED_BY(mu_);
  bool waitingForBaseCfg_ HV_GUARDED_BY(mu_) = false;
  Task retryTask_ HV_GUARDED_BY(mu_);
};

}  // namespace halvern::dns
