// File: net/netcheck/netcheck.h
//
// `Client` measures what the node's network allows: whether UDP gets out,
// the public address and port, whether the NAT maps per destination, the
// latency to each relay region, which region should be home, and which
// port-mapping protocols the home router speaks. One run at a time
// (`GetReport`), bounded to 5 seconds; STUN replies reach it through
// `ReceiveSTUNPacket` from the socket the requests left from.
//
//   netcheck::Client c;
//   c.NetMon = mon;
//   c.SendPacket = [&](auto b, auto& to) { return sock->WriteTo(b, to); };
//   auto r = c.GetReport(ctx, relay_map, nullptr);
//
// Set the public fields before the first call and leave them alone after.
// GetReport blocks; every other method may be called from any task at any
// time. Nothing of a run outlives its GetReport: pending probes are
// disarmed and running ones waited for before it returns.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/mutex.h"
#include "base/result.h"
#include "corvcfg/zuzu.h"
#include "feature/feature.h"
#include "net/dnscache/resolver.h"
#include "net/netcheck/history.h"
#include "net/netcheck/report.h"
#include "net/netcheck/run_state.h"
#include "net/netip/netip.h"
#include "net/netmon/monitor.h"
#include "net/portmapper/portmappertype/portmappertype.h"
#include "net/ping/ping.h"
#include "net/tlsconn/certificate.h"
#include "qvtime/clock.h"
#include "runtime/context.h"
#include "types/logger/logger.h"

namespace halvern::netcheck {

using ReportPtr = std::shared_ptr<const Report>;
using MapPtr = std::shared_ptr<const corvcfg::ZUZUMap>;

// Sends one UDP datagram from the peer transport's socket.
using SendPacketFunc = std::function<Result<size_t>(std::span<const uint8_t>, const netip::AddrPort&)>;

// What one region's HTTPS latency check found.
struct HTTPSLatency {
  Duration latency{0};
  netip::Addr ip;  // the relay's address
};
using MeasureHTTPSFunc = std::function<Result<HTTPSLatency>(const Context&, const corvcfg::ZUZURegion&)>;

class Client {
 public:
  Client() = default;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  std::shared_ptr<netmon::Monitor> NetMon;  // required
  bool Verbose = false;
  logger::Logf Logf;                        // absent: standard error
  std::shared_ptr<qvtime::Clock> Clock;     // absent: the system clock
  SendPacketFunc SendPacket;                // absent: probes are planned, not sent
  bool SkipExternalNetwork = false;         // no port-mapping probe
  std::shared_ptr<portmappertype::Client> PortMapper;  // may be absent
  bool UseDNSCache = false;                 // resolve relay names through a cache
  int TestEnoughRegions = 0;                // 0: the default
  // Roots that relay certificates must chain to; none: the system's.
  std::shared_ptr<const tlsconn::CertPool> RelayRoots;
  // The HTTPS latency check of one region; absent: over TLS to the relay.
  MeasureHTTPSFunc MeasureHTTPS;

  // One run. Errors: "netcheck: only one of OnlySTUN or OnlyTCP443 may be
  // set in opts", "netcheck: GetReport: ZUZU map is nil", "netcheck:
  // GetReport: Client.NetMon is nil", "invalid concurrent call to
  // GetReport". A run cut short by time or ctx returns what it has.
  Result<ReportPtr> GetReport(const Context& ctx, const MapPtr& map, const GetReportOpts* opts) HV_EXCLUDES(mu_);

  // Feeds a STUN packet to the run in progress, if any.
  void ReceiveSTUNPacket(std::span<const uint8_t> pkt, const netip::AddrPort& src) HV_EXCLUDES(mu_);

  // 0 clears; applies from the next run's choice of home.
  void SetForcePreferredZUZU(RegionID id) HV_EXCLUDES(mu_);
  // Per region, the lowest latency of the last five minutes.
  RegionLatency RecentRegionLatency() HV_EXCLUDES(mu_);

 private:
  // Clock, or the system clock without one.
  const std::shared_ptr<qvtime::Clock>& clock() const;
  // Logf, or standard error without one.
  logger::Logf log() const;
  template <typename... A>
  void vlogf(std::string_view format, const A&... args) const {
    if (VerboseLogs()) log()(format, args...);
  }
  bool VerboseLogs() const;

  Result<ReportPtr> Measure(const Context& ctx, const MapPtr& map, const std::shared_ptr<ReportState>& rs,
                            const ReportPtr& last, RegionID preferred);
  void StartProbes(const Context& ctx, const MapPtr& map, const ProbePlan& plan, const std::shared_ptr<ReportState>& rs,
                   const std::shared_ptr<ProbeSets>& sets);
  void RunProbe(const Context& ctx, const Probe& p, const corvcfg::ZUZUNode& n, const std::shared_ptr<ReportState>& rs,
                const std::shared_ptr<ProbeSets>& sets, size_t set);
  void ProbePortMapServices(const std::shared_ptr<ReportState>& rs);
  // The installed detector's signal and stop function, or a raised signal
  // and a no-op when this run does not detect.
  std::pair<DoneChan, std::function<void()>> StartCaptivePortalDetection(const Context& ctx, const MapPtr& map,
                                                                         const std::shared_ptr<ReportState>& rs,
                                                                         RegionID preferred);
  void MeasureFallback(const Context& ctx, const MapPtr& map, const std::shared_ptr<ReportState>& rs);
  void MeasureAllICMPLatency(const Context& ctx, const std::shared_ptr<ReportState>& rs,
                             const std::vector<const corvcfg::ZUZURegion*>& regions);
  // The round-trip time to the region's first node; none without the right
  // to open raw sockets or when the node has STUN turned off.
  Result<std::optional<Duration>> MeasureICMPLatency(const Context& ctx, const corvcfg::ZUZURegion& reg,
                                                     ping::Pinger& pinger);
  Result<HTTPSLatency> MeasureHTTPSLatency(const Context& ctx, const corvcfg::ZUZURegion& reg);
  ReportPtr FinishAndStoreReport(const MapPtr& map, const std::shared_ptr<ReportState>& rs) HV_EXCLUDES(mu_);

  // The address a probe of `proto` sends to: the node's test IP, its
  // literal address, or its host name looked up; none when the port is out
  // of range (a negative STUN port turns STUN off).
  std::optional<netip::AddrPort> NodeAddrPort(const Context& ctx, const corvcfg::ZUZUNode& n, int port,
                                              ProbeProto proto) HV_EXCLUDES(mu_);

  Mutex mu_;
  RegionID force_preferred_ HV_GUARDED_BY(mu_);
  ReportHistory history_ HV_GUARDED_BY(mu_);
  Time last_full_ HV_GUARDED_BY(mu_);
  std::shared_ptr<ReportState> cur_state_ HV_GUARDED_BY(mu_);
  std::shared_ptr<dnscache::Resolver> resolver_ HV_GUARDED_BY(mu_);
};

// An optional captive-portal detector for one full run, given the run's
// context, the client, the relay map, the preferred region and a function
// that records its finding into the report's CaptivePortal. It returns a
// signal raised when detection is over and a function that stops it. The
// run starts it unless the run is incremental or only STUN was asked, stops
// it once enough regions answered or all probe sets ended with a STUN reply,
// and waits for the signal before it finishes. Nothing sets it in this build.
using StartCaptivePortalDetectionFunc = std::pair<DoneChan, std::function<void()>>(
    const Context& ctx, Client& c, const MapPtr& map, RegionID preferred, std::function<void(bool)> set_found);
extern feature::Hook<StartCaptivePortalDetectionFunc> HookStartCaptivePortalDetection;

}  // namespace halvern::netcheck
