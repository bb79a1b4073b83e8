#include "net/portmapper/client.h"

#include "base/check.h"
#include "envknob/envknob.h"
#include "net/portmapper/counters.h"
#include "net/netio/socket.h"
#include "net/netns/netns.h"
#include "runtime/task.h"

namespace halvern::portmapper {

std::shared_ptr<Client> Client::New(ClientConfig c) {
  if (!c.NetMon) Fatal("nil NetMon");
  if (!c.EventBus) Fatal("nil EventBus");
  return std::shared_ptr<Client>(new Client(std::move(c)));
}

Client::Client(ClientConfig c)
    : pub_client_(c.EventBus->Client("portmapper")),
      updates_(eventbus::Publish<portmappertype::Mapping>(pub_client_)),
      logf_(c.Logf ? c.Logf : logger::Discard),
      net_mon_(std::move(c.NetMon)),
      ip_and_gateway_([] {
        auto r = netmon::LikelyHomeRouterIP();
        return std::make_tuple(r.gateway, r.self, r.found);
      }),
      on_change_(std::move(c.OnChange)),
      debug_(c.DebugKnobs.value_or(DebugKnobs{})),
      clock_(c.Clock ? c.Clock : std::make_shared<qvtime::StdClock>()) {
  std::tie(life_ctx_, life_cancel_) = WithCancel(Background());
  (void)GetCounters();
}

std::shared_ptr<portmappertype::Client> NewClientForHook(logger::Logf logf, std::shared_ptr<eventbus::Bus> bus,
                                                         std::shared_ptr<netmon::Monitor> mon,
                                                         std::function<bool()> disable_upnp,
                                                         std::function<bool()> disable_all) {
  auto c = Client::New(ClientConfig{
      .EventBus = std::move(bus),
      .Logf = std::move(logf),
      .NetMon = mon,
      .DebugKnobs = DebugKnobs{.DisableUPnPFunc = std::move(disable_upnp), .DisableAll = std::move(disable_all)}});
  c->SetGatewayLookupFunc([mon] {
    netmon::HomeRouter r = mon->GatewayAndSelfIP();
    return std::make_tuple(r.gateway, r.self, r.found);
  });
  return c;
}

Client::~Client() {
  life_cancel_();
  Task creation;
  {
    MutexLock l(mu_);
    creation = std::move(create_task_);
  }
}

void Client::SetGatewayLookupFunc(GatewayLookupFunc f) { ip_and_gateway_ = std::move(f); }

void Client::SetTestPortsForTest(uint16_t pxp, uint16_t upnp, netip::AddrPort ssdp_group) {
  test_pxp_port_ = pxp;
  test_upnp_port_ = upnp;
  test_ssdp_group_ = ssdp_group;
}

netip::AddrPort Client::ssdpGroup() const {
  if (testMode()) return test_ssdp_group_;
  return netip::AddrPort(netip::MustParseAddr(kSSDPMulticastAddr), kUPnPPortDefault);
}

std::vector<uPnPDiscoResponse> Client::UPnPMetasForTest() {
  MutexLock l(mu_);
  return upnp_metas_;
}

bool Client::allDisabled() const {
  static const auto knob = envknob::RegisterBool("QV_DISABLE_PORTMAPPER");
  return knob() || disabled(debug_.DisableAll);
}

ListenPacketFunc Client::listenPacketFunc() const {
  if (testMode()) {
    return [](const Context&) { return netio::ListenUDP(netip::AddrPort(netip::Addr::IPv4Unspecified(), 0)); };
  }
  return [logf = logf_, mon = net_mon_](const Context& ctx) {
    return netns::Listener(logf, mon).ListenPacket(ctx, "udp4", ":0");
  };
}

std::function<void()> CloseOnContextDone(const Context& ctx, std::shared_ptr<netio::PacketConn> c) {
  if (!ctx.Done()) return [] {};
  auto unregister = AfterFunc(ctx, [c] { (void)c->Close(); });
  return [unregister] { unregister(); };
}

std::tuple<netip::Addr, netip::Addr, bool> Client::gatewayAndSelfIP() {
  auto [gw, my_ip, ok] = ip_and_gateway_();
  if (!ok) {
    gw = netip::Addr();
    my_ip = netip::Addr();
  }
  std::shared_ptr<mapping> release;
  {
    MutexLock l(mu_);
    if (gw != last_gw_ || my_ip != last_my_ip_ || !ok) {
      last_my_ip_ = my_ip;
      last_gw_ = gw;
      release = invalidateMappingsLocked(true);
    }
  }
  releaseUnlocked(std::move(release));
  return {gw, my_ip, ok};
}

std::shared_ptr<mapping> Client::invalidateMappingsLocked(bool release) {
  std::shared_ptr<mapping> m = std::move(mapping_);
  mapping_.reset();
  pmp_pub_ip_ = netip::Addr();
  pmp_pub_ip_time_ = Time();
  pcp_saw_time_ = Time();
  upnp_saw_time_ = Time();
  upnp_metas_.clear();
  if (!release) return nullptr;
  return m;
}

void Client::releaseUnlocked(std::shared_ptr<mapping> m) {
  if (!m) return;
  vlogf("releasing %s mapping", m->MappingType());
  auto [ctx, cancel] = WithTimeout(Background(), kReleaseTimeout);
  m->Release(ctx);
  cancel();
}

bool Client::sawPMPRecentlyLocked() {
  return pmp_pub_ip_.IsValid() && now().Sub(pmp_pub_ip_time_) < kTrustServiceStillAvailableDuration;
}
bool Client::sawPCPRecentlyLocked() {
  return !pcp_saw_time_.IsZero() && now().Sub(pcp_saw_time_) < kTrustServiceStillAvailableDuration;
}
bool Client::sawUPnPRecentlyLocked() {
  return !upnp_saw_time_.IsZero() && now().Sub(upnp_saw_time_) < kTrustServiceStillAvailableDuration;
}

void Client::maybeInvalidatePMPMappingLocked(uint32_t epoch) {
  auto* m = dynamic_cast<pmpMapping*>(mapping_.get());
  if (epoch == 0 || !m || epoch >= m->epoch) return;
  logf_("invalidating PMP mappings since returned epoch %d < stored epoch %d", epoch, m->epoch);
  mapping_.reset();
  pmp_pub_ip_ = netip::Addr();
  pmp_pub_ip_time_ = Time();
}

void Client::maybeInvalidatePCPMappingLocked(uint32_t epoch) {
  auto* m = dynamic_cast<pcpMapping*>(mapping_.get());
  if (epoch == 0 || !m || epoch >= m->epoch) return;
  logf_("invalidating PCP mappings since returned epoch %d < stored epoch %d", epoch, m->epoch);
  mapping_.reset();
  pcp_saw_time_ = Time();
}

void Client::SetLocalPort(uint16_t port) {
  std::shared_ptr<mapping> release;
  {
    MutexLock l(mu_);
    if (local_port_ == port) return;
    local_port_ = port;
    release = invalidateMappingsLocked(true);
  }
  releaseUnlocked(std::move(release));
}

void Client::NoteNetworkDown() {
  MutexLock l(mu_);
  (void)invalidateMappingsLocked(false);
}

Error Client::Close() {
  // 1. Refuse new creations and take the mapping out. 2. Cancel and join a
  // running creation (it takes mu_ at its end, so the join is unlocked).
  // 3. Release the mapping. 4. Close the publisher and the bus client.
  std::shared_ptr<mapping> release;
  Task creation;
  {
    MutexLock l(mu_);
    if (closed_) return Error();
    closed_ = true;
    release = invalidateMappingsLocked(true);
    creation = std::move(create_task_);
  }
  life_cancel_();
  creation.Join();
  {
    // A creation that finished meanwhile may have stored a mapping.
    MutexLock l(mu_);
    if (!release) release = invalidateMappingsLocked(true);
  }
  releaseUnlocked(std::move(release));
  updates_->Close();
  pub_client_->Close();
  return Error();
}

bool Client::HaveMapping() {
  MutexLock l(mu_);
  return mapping_ && mapping_->GoodUntil().After(now());
}

std::pair<netip::AddrPort, bool> Client::GetCachedMappingOrStartCreatingOne() {
  MutexLock l(mu_);
  Time t = now();
  if (mapping_ && t.Before(mapping_->GoodUntil())) {
    if (t.After(mapping_->RenewAfter())) maybeStartMappingLocked();
    return {mapping_->External(), true};
  }
  maybeStartMappingLocked();
  return {netip::AddrPort(), false};
}

void Client::maybeStartMappingLocked() {
  if (running_create_ || closed_) return;
  running_create_ = true;
  // The previous task has cleared running_create_ and only returns now;
  // the destructor joins this one before anything it touches goes.
  create_task_ = Go("portmap-create", [this] { createMapping(); });
}

void Client::createMapping() {
  auto [ctx, cancel] = WithTimeout(life_ctx_, kCreateTimeout, *clock_);
  auto res = createOrGetMapping(ctx);
  cancel();
  if (!res.ok()) {
    if (!portmappertype::IsNoMappingError(res.error())) logf_("createOrGetMapping: %v", res.error());
  } else if (res->m) {
    updates_->Publish(portmappertype::Mapping{
        .External = res->m->External(), .Type = res->m->MappingType(), .GoodUntil = res->m->GoodUntil()});
    if (on_change_) GoDetached("portmap-onchange", on_change_);
  }
  MutexLock l(mu_);
  running_create_ = false;
}

}  // namespace halvern::portmapper
