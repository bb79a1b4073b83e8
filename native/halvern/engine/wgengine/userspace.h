// File: wgengine/userspace.h
//
// The userspace engine: the one implementation of Engine.
//
// Locks: `wg_lock_` serialises every change of the WireGuard device and of
// the last-applied configurations; `mu_` guards the state below it. `mu_`
// may be taken while `wg_lock_` is held, never the other way round. Packet
// paths read the membership tests and peer hooks from atomic cells without
// either lock.
//
// Tasks: a TUN up/down watcher and a device-closed watcher (each ends when
// the engine closes; they hold the engine weakly), the link-change queue's
// worker, and one short task per completed ping.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "net/dns/resolver/forwarder.h"
#include "net/ipset/ipset.h"
#include "net/netmon/change_delta.h"
#include "net/qvtun/wrapper.h"
#include "syncs/atomic_value.h"
#include "types/logger/logger.h"
#include "util/execqueue/execqueue.h"
#include "net/dns/manager.h"
#include "wgengine/engine.h"
#include "wgengine/magicsock/magicsock.h"
#include "wgengine/netlogger.h"
#include "wgengine/pendopen.h"
#include "wgengine/wglog/wglog.h"

namespace halvern::wgengine {

// Builds and starts the engine. Fails without conf.Metrics, with a
// BIRDSocket, or when a part cannot be created or brought up; nothing the
// engine created stays open then.
Result<std::shared_ptr<Engine>> NewUserspaceEngine(logger::Logf logf, Config conf);

class UserspaceEngine;

// The DNS forwarder's choice of interface for an upstream address.
class FwdDNSLinkSelector final : public resolver::ForwardLinkSelector {
 public:
  FwdDNSLinkSelector(std::weak_ptr<UserspaceEngine> ue, std::string tun_name)
      : ue_(std::move(ue)), tun_name_(std::move(tun_name)) {}
  // "lo" for loopback, the TUN name for resolvers reached through the mesh,
  // otherwise empty (the system chooses).
  std::string PickLink(const netip::Addr& ip) override;

 private:
  const std::weak_ptr<UserspaceEngine> ue_;
  const std::string tun_name_;
};

// The resolvers of dns_cfg that the router sends through the mesh (inside
// a route, outside every local route), once each as a full-length prefix.
std::vector<netip::Prefix> DNSIPsOverCorvane(const dns::Config& dns_cfg, const router::Config& router_cfg);

class UserspaceEngine final : public Engine, public std::enable_shared_from_this<UserspaceEngine> {
 public:
  ~UserspaceEngine() override;
  UserspaceEngine(const UserspaceEngine&) = delete;
  UserspaceEngine& operator=(const UserspaceEngine&) = delete;

  void Close() override HV_EXCLUDES(mu_, wg_lock_);
  DoneChan Done() const override { return wait_ch_; }
  std::shared_ptr<const filter::Filter> GetFilter() const override { return tundev_->GetFilter(); }
  std::shared_ptr<const filter::Filter> GetJailedFilter() const override { return tundev_->GetJailedFilter(); }
  void InstallCaptureHook(packet::CaptureCallback cb) override;
  void MarkDevicePeerForHandshake(const key::NodePublic& k) override HV_EXCLUDES(wg_lock_);
  std::shared_ptr<wireguard::Peer> PeerByKey(const key::NodePublic& k) const override;
  void Ping(const netip::Addr& ip, std::string_view type, int size, PingCallback cb) override HV_EXCLUDES(mu_);
  void ProbeLocks() override HV_EXCLUDES(mu_, wg_lock_);
  Error Reconfig(const wgcfg::Config& cfg, const router::Config* router_cfg, const dns::Config* dns_cfg) override
      HV_EXCLUDES(wg_lock_, mu_);
  void RequestStatus() override HV_EXCLUDES(mu_);
  Result<Status> ResetAndStop() override;
  void SetFilter(std::shared_ptr<const filter::Filter> f) override { tundev_->SetFilter(std::move(f)); }
  void SetJailedFilter(std::shared_ptr<const filter::Filter> f) override { tundev_->SetJailedFilter(std::move(f)); }
  void SetNetLogSource(std::shared_ptr<NetLogSource> s) override { net_log_source_.Store(std::move(s)); }
  void SetPeerByIPPacketFunc(PeerByIPPacketFunc fn) override;
  void SetPeerConfigFunc(PeerConfigFunc fn) override;
  void SetPeerForIPFunc(PeerForIPFunc fn) override { peer_for_ip_fn_.Store(std::move(fn)); }
  void SetPeerPriorityMessageOnEstablishmentFunc(PeerPriorityMessageFunc fn) override;
  void SetPeerRoutes(const netip::Addr& addr4, const netip::Addr& addr6, qvtun::PeerRouteTablePtr routes) override {
    tundev_->SetPeerRoutes(addr4, addr6, std::move(routes));
  }
  void SetPeerSessionStateFunc(PeerSessionStateFunc fn) override;
  void SetSelfNode(corvcfg::NodeView self) override HV_EXCLUDES(mu_);
  void SetStatusCallback(StatusCallback cb) override HV_EXCLUDES(mu_);
  void SetWGPeerLookup(WGPeerLookupFunc fn) override { wg_peer_lookup_.Store(std::move(fn)); }
  void SyncDevicePeer(const key::NodePublic& k) override HV_EXCLUDES(wg_lock_);
  void UpdateStatus(ipnstate::StatusBuilder& sb) override HV_EXCLUDES(mu_);

  // The selector handed to the DNS manager.
  std::shared_ptr<FwdDNSLinkSelector> LinkSelector() const { return link_sel_; }
  // Which node owns ip; none for the zero address or without a hook.
  std::optional<PeerForIP> peerForIP(const netip::Addr& ip) const;
  bool IsDNSIPOverCorvane(const netip::Addr& ip) const;
  const std::shared_ptr<qvtun::Wrapper>& tundev() const { return tundev_; }
  const std::shared_ptr<wireguard::Device>& wgdev() const { return wgdev_; }
  const std::shared_ptr<magicsock::Conn>& magicConn() const { return magic_conn_; }

 private:
  friend Result<std::shared_ptr<Engine>> NewUserspaceEngine(logger::Logf logf, Config conf);
  using PongCallback = std::function<void(const packet::QVMPPongReply&)>;
  using EchoCallback = std::function<void()>;

  UserspaceEngine(logger::Logf logf, const Config& conf);

  // Construction (userspace.cc).
  void InstallWrapperHooks(bool respond_to_ping);
  void StartWatchers();
  void OnLinkChange(const netmon::ChangeDelta& delta);
  void LinkChange(const netmon::ChangeDelta& delta) HV_EXCLUDES(wg_lock_);
  void OnDiscoKeyAdvertisement(const events::DiscoKeyAdvertisement& ad);
  void SetEndpoints(const std::vector<corvcfg::Endpoint>& eps) HV_EXCLUDES(mu_);

  // Reconfiguration (reconfig.cc).
  // The private key to the magic socket and the device; their errors.
  Error SetPrivateKeyLocked(const key::NodePrivate& k) HV_REQUIRES(wg_lock_);
  Error ApplyRouterLocked(const router::Config& router_cfg) HV_REQUIRES(wg_lock_);
  Error ApplyDNSLocked(const router::Config& router_cfg, const dns::Config& dns_cfg) HV_REQUIRES(wg_lock_);

  // Status and pings (status.cc).
  Result<Status> getStatus() HV_EXCLUDES(mu_);
  Result<netip::Addr> mySelfIPMatchingFamily(const netip::Addr& dst) HV_EXCLUDES(mu_);
  void SendICMPEchoRequest(const netip::Addr& dst, const corvcfg::NodeView& peer, ipnstate::PingResult res,
                           PingCallback cb) HV_EXCLUDES(mu_);
  void SendQVMPPing(const netip::Addr& dst, const corvcfg::NodeView& peer, ipnstate::PingResult res,
                    PingCallback cb) HV_EXCLUDES(mu_);
  void HandleQVMPPong(const packet::QVMPPongReply& pong) HV_EXCLUDES(mu_);
  bool HandleICMPEchoResponse(const packet::Parsed& p) HV_EXCLUDES(mu_);
  filter::Response HandleLocalPackets(packet::Parsed& p, qvtun::Wrapper& w);
  filter::Response EchoRespondToAll(packet::Parsed& p, qvtun::Wrapper& w);
  // Injects pkt towards WireGuard when it is not empty and not too large.
  void InjectOutboundChecked(std::vector<uint8_t> pkt);

  const logger::Logf logf_;
  const std::shared_ptr<eventbus::Bus> event_bus_;
  const std::shared_ptr<qvtime::Clock> clock_;
  const std::shared_ptr<router::Router> router_;
  const std::shared_ptr<qvdial::Dialer> dialer_;
  const uint16_t conf_listen_port_;
  const std::shared_ptr<const controlknobs::Knobs> control_knobs_;
  const health::Tracker health_;
  const std::function<Error()> reconfigure_vpn_;
  // Set during construction, then only read.
  std::shared_ptr<qvtun::Wrapper> tundev_;
  std::shared_ptr<netmon::Monitor> net_mon_;
  bool net_mon_owned_ = false;
  std::string tun_name_;
  std::shared_ptr<FwdDNSLinkSelector> link_sel_;
  std::shared_ptr<dns::Manager> dns_;
  std::shared_ptr<magicsock::Conn> magic_conn_;
  std::shared_ptr<wglog::Logger> wg_logger_;
  std::shared_ptr<wireguard::Device> wgdev_;
  std::shared_ptr<PendingOpenTracker> conn_reject_;
  std::shared_ptr<eventbus::Client> event_client_;
  std::shared_ptr<NetLogger> netlogger_;  // from HookNewNetLogger; may be absent

  Chan<Unit> req_ch_{1};
  DoneChan wait_ch_{0};
  execqueue::ExecQueue link_change_queue_;
  std::atomic<bool> close_started_{false};

  syncs::AtomicValue<ipset::ContainsIPFunc> is_local_addr_;
  syncs::AtomicValue<ipset::ContainsIPFunc> is_dns_ip_over_corvane_;
  syncs::AtomicValue<PeerForIPFunc> peer_for_ip_fn_;
  syncs::AtomicValue<PeerConfigFunc> peer_config_fn_;
  syncs::AtomicValue<std::shared_ptr<NetLogSource>> net_log_source_;
  syncs::AtomicValue<WGPeerLookupFunc> wg_peer_lookup_;

  mutable Mutex wg_lock_ HV_ACQUIRED_BEFORE(mu_);
  wgcfg::Config last_cfg_ HV_GUARDED_BY(wg_lock_);
  std::shared_ptr<router::Config> last_router_ HV_GUARDED_BY(wg_lock_);
  std::optional<dns::Config> last_dns_config_ HV_GUARDED_BY(wg_lock_);

  mutable Mutex mu_;
  corvcfg::NodeView self_node_ HV_GUARDED_BY(mu_);
  bool closing_ HV_GUARDED_BY(mu_) = false;
  StatusCallback status_callback_ HV_GUARDED_BY(mu_);
  std::vector<corvcfg::Endpoint> endpoints_ HV_GUARDED_BY(mu_);
  std::map<std::array<uint8_t, 8>, PongCallback> pong_callback_ HV_GUARDED_BY(mu_);
  std::map<uint32_t, EchoCallback> icmp_echo_response_callback_ HV_GUARDED_BY(mu_);
};

}  // namespace halvern::wgengine
