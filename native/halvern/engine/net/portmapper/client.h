// File: net/portmapper/client.h
//
// The port mapper: asks the home router to forward a UDP port of its public
// address to the engine's socket, over NAT-PMP, PCP or UPnP.
//
// Two jobs. `Probe` (run by the NAT report, in its caller's task, at most
// 250 ms) learns which protocols the gateway answers. The mapping life cycle
// answers `GetCachedMappingOrStartCreatingOne` from the cache at once and
// runs at most one background task that creates or renews the mapping and
// publishes it as a `portmappertype::Mapping` event.
//
// Locking: `mu_` guards the mutable state and is held for bookkeeping only.
// No network I/O happens under it: a mapping dropped by invalidation is
// taken out under the lock and released after unlocking, within 2 s, so a
// gateway that never answers cannot stall cache lookups. The gateway lookup
// runs before the lock is taken.
//
// Lifetime: `Close` cancels a running creation and waits for it. The change
// callback runs on a task of its own that nobody waits for.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <tuple>
#include <vector>

#include "base/mutex.h"
#include "net/netio/conn.h"
#include "net/netmon/monitor.h"
#include "net/portmapper/mapping.h"
#include "net/portmapper/portmappertype/portmappertype.h"
#include "net/portmapper/upnp_client.h"
#include "net/portmapper/upnp_disco.h"
#include "qvtime/clock.h"
#include "runtime/task.h"
#include "types/logger/logger.h"
#include "util/eventbus/eventbus.h"

namespace halvern::portmapper {

using portmappertype::ErrGatewayIPv6;
using portmappertype::ErrGatewayRange;
using portmappertype::ErrNoPortMappingServices;
using portmappertype::ErrPortMappingDisabled;
using portmappertype::ProbeResult;

// Knowledge from a probe counts for this long.
inline constexpr Duration kTrustServiceStillAvailableDuration = 10 * kMinute;
inline constexpr Duration kProbeWindow = 250 * kMillisecond;
inline constexpr Duration kProbeGrace = 50 * kMillisecond;
inline constexpr Duration kCreateTimeout = 5 * kSecond;
inline constexpr Duration kCreateReadWindow = 250 * kMillisecond;
inline constexpr Duration kReleaseTimeout = 2 * kSecond;
// Creation goes straight to UPnP this soon after a probe that saw neither
// NAT-PMP nor PCP.
inline constexpr Duration kRecentProbe = 5 * kSecond;

struct DebugKnobs {
  bool VerboseLogs = false;
  bool LogHTTP = false;
  // Absent functions count as false.
  std::function<bool()> DisableUPnPFunc;
  std::function<bool()> DisablePMPFunc;
  std::function<bool()> DisablePCPFunc;
  std::function<bool()> DisableAll;
};

struct ClientConfig {
  std::shared_ptr<eventbus::Bus> EventBus;   // required
  logger::Logf Logf;                         // absent: discard
  std::shared_ptr<netmon::Monitor> NetMon;   // required
  std::optional<portmapper::DebugKnobs> DebugKnobs;
  std::function<void()> OnChange;            // run on a task of its own after each published mapping
  std::shared_ptr<qvtime::Clock> Clock;      // absent: the system clock
};

using GatewayLookupFunc = std::function<std::tuple<netip::Addr, netip::Addr, bool>()>;

class Client final : public portmappertype::Client, public std::enable_shared_from_this<Client> {
 public:
  // A missing monitor or bus stops the process ("nil NetMon", "nil EventBus").
  static std::shared_ptr<Client> New(ClientConfig c);
  ~Client() override;

  // portmappertype::Client implementation.
  Error Close() override HV_EXCLUDES(mu_);
  std::pair<netip::AddrPort, bool> GetCachedMappingOrStartCreatingOne() override HV_EXCLUDES(mu_);
  bool HaveMapping() override HV_EXCLUDES(mu_);
  void NoteNetworkDown() override HV_EXCLUDES(mu_);
  std::pair<ProbeResult, Error> Probe(const Context& ctx) override HV_EXCLUDES(mu_);
  void SetGatewayLookupFunc(GatewayLookupFunc f) override;
  void SetLocalPort(uint16_t port) override HV_EXCLUDES(mu_);

  // Replaces the gateway ports 5351 and 1900 (zero keeps them); sockets are
  // then opened without interface binding, and the multicast searches go to
  // `ssdp_group` instead of the SSDP group (nowhere when it is unset), so a
  // test's datagrams stay on the machine. Call before first use.
  void SetTestPortsForTest(uint16_t pxp, uint16_t upnp, netip::AddrPort ssdp_group = {});
  std::vector<uPnPDiscoResponse> UPnPMetasForTest() HV_EXCLUDES(mu_);

  // Creates or renews the mapping in the caller's task.
  struct CreateResult {
    std::shared_ptr<mapping> m;
    netip::AddrPort external;
  };
  Result<CreateResult> createOrGetMapping(const Context& ctx) HV_EXCLUDES(mu_);

 private:
  explicit Client(ClientConfig c);

  bool disabled(const std::function<bool()>& f) const { return f && f(); }
  bool allDisabled() const;
  void vlogf(std::string_view format, const auto&... args) const {
    if (debug_.VerboseLogs) logf_(format, args...);
  }
  Time now() { return clock_->Now(); }
  uint16_t pxpPort() const { return test_pxp_port_ ? test_pxp_port_ : kPxPPortDefault; }
  uint16_t upnpPort() const { return test_upnp_port_ ? test_upnp_port_ : kUPnPPortDefault; }
  bool testMode() const { return test_pxp_port_ || test_upnp_port_; }
  // Where the multicast searches go; unset: nowhere.
  netip::AddrPort ssdpGroup() const;
  ListenPacketFunc listenPacketFunc() const;

  // The gateway lookup; a change (or a failed lookup) invalidates.
  std::tuple<netip::Addr, netip::Addr, bool> gatewayAndSelfIP() HV_EXCLUDES(mu_);
  // Clears what probes learned and drops the held mapping; returns it when
  // it is to be released (by the caller, after unlocking).
  [[nodiscard]] std::shared_ptr<mapping> invalidateMappingsLocked(bool release) HV_REQUIRES(mu_);
  void releaseUnlocked(std::shared_ptr<mapping> m) HV_EXCLUDES(mu_);

  bool sawPMPRecentlyLocked() HV_REQUIRES(mu_);
  bool sawPCPRecentlyLocked() HV_REQUIRES(mu_);
  bool sawUPnPRecentlyLocked() HV_REQUIRES(mu_);
  void maybeInvalidatePMPMappingLocked(uint32_t epoch) HV_REQUIRES(mu_);
  void maybeInvalidatePCPMappingLocked(uint32_t epoch) HV_REQUIRES(mu_);

  void maybeStartMappingLocked() HV_REQUIRES(mu_);
  void createMapping() HV_EXCLUDES(mu_);

  // Probe pieces.
  void handleProbeDatagram(std::span<const uint8_t> b, const netip::AddrPort& from, const netip::Addr& gw,
                           ProbeResult& res, bool& heard_pcp, std::vector<uPnPDiscoResponse>& metas)
      HV_EXCLUDES(mu_);
  void handleUPnPDiscoResponse(std::span<const uint8_t> b, const netip::AddrPort& from, const netip::Addr& gw,
                               ProbeResult& res, std::vector<uPnPDiscoResponse>& metas);
  void storeUPnPMetas(std::vector<uPnPDiscoResponse> metas) HV_EXCLUDES(mu_);

  // The HTTP transport for UPnP, made on first use and bound to the uplink.
  RoundTripFunc upnpHTTPClientLocked() HV_REQUIRES(mu_);
  Result<std::pair<netip::AddrPort, std::shared_ptr<upnpClient>>> tryUPnPPortmapWithDevice(
      const Context& ctx, const netip::AddrPort& internal, uint16_t prev_port, const IGDDevice& dev,
      const httpclient::URL& loc, const RoundTripFunc& rt);
  // UPnP mapping; false when no mapping was made.
  std::pair<netip::AddrPort, bool> getUPnPPortMapping(const Context& ctx, const netip::Addr& gw,
                                                      const netip::AddrPort& internal, uint16_t prev_port)
      HV_EXCLUDES(mu_);

  static constexpr uint16_t kPxPPortDefault = 5351;
  static constexpr uint16_t kUPnPPortDefault = 1900;

  std::shared_ptr<eventbus::Client> pub_client_;
  std::shared_ptr<eventbus::Publisher<portmappertype::Mapping>> updates_;
  logger::Logf logf_;
  std::shared_ptr<netmon::Monitor> net_mon_;
  GatewayLookupFunc ip_and_gateway_;
  std::function<void()> on_change_;
  DebugKnobs debug_;
  std::shared_ptr<qvtime::Clock> clock_;
  uint16_t test_pxp_port_ = 0;
  uint16_t test_upnp_port_ = 0;
  netip::AddrPort test_ssdp_group_;

  Mutex mu_;
  bool running_create_ HV_GUARDED_BY(mu_) = false;
  netip::Addr last_my_ip_ HV_GUARDED_BY(mu_);
  netip::Addr last_gw_ HV_GUARDED_BY(mu_);
  bool closed_ HV_GUARDED_BY(mu_) = false;
  Time last_probe_ HV_GUARDED_BY(mu_);
  netip::Addr pmp_pub_ip_ HV_GUARDED_BY(mu_);
  Time pmp_pub_ip_time_ HV_GUARDED_BY(mu_);
  Time pcp_saw_time_ HV_GUARDED_BY(mu_);
  Time upnp_saw_time_ HV_GUARDED_BY(mu_);
  std::vector<uPnPDiscoResponse> upnp_metas_ HV_GUARDED_BY(mu_);
  uint16_t local_port_ HV_GUARDED_BY(mu_) = 0;
  std::shared_ptr<mapping> mapping_ HV_GUARDED_BY(mu_);
  RoundTripFunc upnp_http_ HV_GUARDED_BY(mu_);
  Context life_ctx_;
  CancelFunc life_cancel_;
  // The creation task; joined by Close and the destructor, after life_ctx_
  // is cancelled.
  Task create_task_ HV_GUARDED_BY(mu_);
};

// The client the port-mapping feature installs in HookNewPortMapper: its
// knobs take the two functions as DisableUPnPFunc and DisableAll, and the
// monitor's GatewayAndSelfIP is its gateway lookup.
std::shared_ptr<portmappertype::Client> NewClientForHook(logger::Logf logf, std::shared_ptr<eventbus::Bus> bus,
                                                         std::shared_ptr<netmon::Monitor> mon,
                                                         std::function<bool()> disable_upnp,
                                                         std::function<bool()> disable_all);

// Closes c when ctx ends; the returned function stops watching.
std::function<void()> CloseOnContextDone(const Context& ctx, std::shared_ptr<netio::PacketConn> c);

}  // namespace halvern::portmapper
