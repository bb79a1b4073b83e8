// File: wgengine/magicsock/relay_manager.h
//
// The client side of peer relays. For a peer without a good direct path the
// manager asks every candidate relay server for an endpoint for the pair of
// disco keys, tells the peer about it, binds to it (bind, challenge, answer)
// and measures it with a ping and pong through it; a working path goes back
// to the peer, which decides whether to use it.
//
// One run-loop task takes every decision; callers only hand it events over
// unbuffered channels. The loop runs while work is outstanding and is
// started again by the next event. Each allocation and each handshake is a
// task with its own context; sends are handed to the host, which queues
// them. Close cancels all of them and waits for them and for the loop.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <tuple>

#include "base/mutex.h"
#include "base/time.h"
#include "disco/disco.h"
#include "net/netip/netip.h"
#include "qvtime/clock.h"
#include "runtime/chan.h"
#include "runtime/context.h"
#include "runtime/waitgroup.h"
#include "types/key/disco.h"
#include "types/key/node.h"
#include "types/logger/logger.h"
#include "wgengine/magicsock/disco_exchange.h"
#include "wgengine/magicsock/endpoint.h"
#include "wgengine/magicsock/ep_addr.h"
#include "wgengine/magicsock/relay_peer.h"

namespace halvern::magicsock {

// A node that may serve peer-relay endpoints to this node.
struct CandidatePeerRelay {
  key::NodePublic node_key;
  key::DiscoPublic disco_key;
  uint16_t zuzu_home_region_id = 0;

  bool IsValid() const { return !node_key.IsZero() && !disco_key.IsZero(); }
  friend bool operator==(const CandidatePeerRelay&, const CandidatePeerRelay&) = default;
  friend bool operator<(const CandidatePeerRelay& a, const CandidatePeerRelay& b) {
    return std::tie(a.node_key, a.disco_key, a.zuzu_home_region_id) <
           std::tie(b.node_key, b.disco_key, b.zuzu_home_region_id);
  }
};

// An endpoint a peer-relay server allocated for two clients.
using ServerEndpoint = disco::UDPRelayEndpoint;

// The wire MTU of a path through a peer relay as a bare ping measures it.
inline constexpr uint32_t kPeerRelayWireMTU = 1360;

// What the manager needs of the magic socket.
class RelayHost {
 public:
  virtual ~RelayHost() = default;
  virtual key::NodePublic RelayHostNodeKey() const = 0;
  virtual key::DiscoPublic RelayHostDiscoPublic() const = 0;
  virtual key::DiscoShared RelayHostDiscoShared(const key::DiscoPublic& peer) const = 0;
  // Queues a disco message for sending at the verbose log level; the result
  // is ignored. Never blocks nor takes the host's locks: the manager's loop
  // and works call it.
  virtual void RelayHostSendDisco(const EpAddr& dst, const key::NodePublic& dst_key,
                                  const key::DiscoPublic& dst_disco, const disco::Message& m) = 0;
  // Queues an allocation request (or one for this node's own server) as
  // RelayHostSendDisco does.
  virtual void RelayHostSendAllocRequest(const EpAddr& dst, const key::NodePublic& dst_key,
                                         const key::DiscoPublic& dst_disco,
                                         const disco::AllocateUDPRelayEndpointRequest& m) = 0;
  // Whether the socket's debug lines are on.
  virtual bool RelayHostDebug() const = 0;
};

// The peer's best path when an event was made.
struct EndpointWithLastBest {
  std::shared_ptr<RelayPeer> ep;
  AddrQuality last_best;
  bool last_best_is_trusted = false;
};

class RelayManager : public std::enable_shared_from_this<RelayManager> {
 public:
  // `host` is held weakly: the manager never keeps the socket alive.
  static std::shared_ptr<RelayManager> New(std::weak_ptr<RelayHost> host, std::shared_ptr<qvtime::Clock> clock,
                                           logger::Logf logf);
  ~RelayManager();
  RelayManager(const RelayManager&) = delete;
  RelayManager& operator=(const RelayManager&) = delete;

  // Inputs. Each blocks until the loop takes it (or the manager closes);
  // none may be called from the loop's own callbacks.
  void StartUDPRelayPathDiscoveryFor(const EndpointWithLastBest& wlb);
  void StopWork(const std::shared_ptr<RelayPeer>& ep);
  void HandleCallMeMaybeVia(const EndpointWithLastBest& wlb, const disco::CallMeMaybeVia& m);
  // A message for the manager: an allocation response (`relay_node_key` is
  // the server's node key), or a challenge, ping or pong through a relay.
  void HandleRxDiscoMsg(const disco::Message& m, const key::NodePublic& relay_node_key,
                        const key::DiscoPublic& sender, const EpAddr& src);
  void HandleRelayServersSet(std::set<CandidatePeerRelay> servers);
  void HandleRelayServerUpsert(const CandidatePeerRelay& c);
  void HandleRelayServerRemove(const key::NodePublic& node_key);
  void HandleZUZUHomeChange(const key::NodePublic& node_key, uint16_t region);
  std::set<CandidatePeerRelay> GetServers();

  // Read without any lock by the peers.
  bool HasPeerRelayServers() const { return has_peer_relay_servers_.load(); }
  // The disco record of a server while a handshake with it runs; it seals
  // what goes to the server and opens what the server sends.
  std::shared_ptr<const DiscoInfo> DiscoInfoFor(const key::DiscoPublic& server) const HV_EXCLUDES(disco_info_mu_);

  // Cancels every work and waits for them, their sends and the loop. Later
  // inputs are dropped. Call without locks the works' sends take.
  void Close() HV_EXCLUDES(mu_);

  // Test hook, before the first input: the last handshake generation used.
  void SetHandshakeGenerationForTesting(uint32_t g) { handshake_generation_ = g; }

 private:
  struct AllocWork;
  struct HandshakeWork;
  struct AllocDoneEvent {
    std::weak_ptr<AllocWork> work;
    ServerEndpoint allocated;
  };
  struct HandshakeDoneEvent {
    std::weak_ptr<HandshakeWork> work;
    netip::AddrPort pong_received_from;
    Duration latency{0};
  };
  struct NewServerEndpointEvent {
    EndpointWithLastBest wlb;
    ServerEndpoint se;
    CandidatePeerRelay server;  // zero: announced by the peer
  };
  struct RxDiscoMsgEvent {
    disco::Message msg;
    key::NodePublic relay_server_node_key;
    key::DiscoPublic disco;
    netip::AddrPort from;
    uint32_t vni = 0;
  };
  struct HomeChangeEvent {
    key::NodePublic node_key;
    uint16_t region = 0;
  };
  using ServerDiscoVNI = std::pair<key::DiscoPublic, uint32_t>;
  using AddrPortVNI = std::pair<netip::AddrPort, uint32_t>;
  using GetServersReply = Chan<std::set<CandidatePeerRelay>>;
  struct DiscoRecord {
    std::set<const HandshakeWork*> works;
    std::shared_ptr<const DiscoInfo> di;
  };

  RelayManager(std::weak_ptr<RelayHost> host, std::shared_ptr<qvtime::Clock> clock, logger::Logf logf);

  // Hands ev to the loop, starting one when none runs; false when `done`
  // (a work's context) or the manager ended first.
  template <typename T>
  bool Input(const Chan<T>& ch, const T& ev, const DoneChan& done = DoneChan());
  // Runs fn as a task Close waits for; false once closed.
  bool Spawn(std::string name, std::function<void()> fn) HV_EXCLUDES(mu_);
  std::shared_ptr<RelayHost> Host() const { return host_.lock(); }
  // Hands a message to the host for sending.
  void SendDisco(const EpAddr& dst, const key::NodePublic& dst_key, const key::DiscoPublic& dst_disco,
                 const disco::Message& m);

  // The loop and its handlers; they touch the maps below, which only the
  // loop task uses.
  void RunLoop();
  bool HasActiveWork() const;
  bool HasActiveWorkForEndpoint(const RelayPeer* ep) const;
  void AllocateAllServers(const EndpointWithLastBest& wlb);
  void HandleAllocWorkDone(const AllocDoneEvent& ev);
  void HandleHandshakeWorkDone(const HandshakeDoneEvent& ev);
  void HandleNewServerEndpoint(const NewServerEndpointEvent& ev);
  void HandleRxDiscoMsgLoop(const RxDiscoMsgEvent& ev);
  void StopWorkLoop(const RelayPeer* ep);
  void HandleServersUpdate(const std::set<CandidatePeerRelay>& servers);
  void PublishHasServers();
  // Cancels a handshake, waits for its end and handles it.
  void CancelAndReapHandshake(const std::shared_ptr<HandshakeWork>& w);
  void DeliverToHandshake(const std::shared_ptr<HandshakeWork>& w, const RxDiscoMsgEvent& ev);

  // The work tasks.
  void AllocateServerEndpoint(const std::shared_ptr<AllocWork>& w);
  void HandshakeServerEndpoint(const std::shared_ptr<HandshakeWork>& w);
  void SendCallMeMaybeVia(const std::shared_ptr<RelayPeer>& ep, const ServerEndpoint& se);
  void EnsureDiscoInfoFor(const HandshakeWork* w) HV_EXCLUDES(disco_info_mu_);
  void DerefDiscoInfoFor(const HandshakeWork* w) HV_EXCLUDES(disco_info_mu_);
  void Debug(const AllocWork& w, std::string_view msg) const;
  void Debug(const HandshakeWork& w, std::string_view msg) const;

  const std::weak_ptr<RelayHost> host_;
  const std::shared_ptr<qvtime::Clock> clock_;
  const logger::Logf logf_;

  // Every work's context derives from this one; Close ends it.
  Context root_ctx_;
  CancelFunc cancel_root_;
  WaitGroup tasks_;
  Mutex mu_;
  bool closed_ HV_GUARDED_BY(mu_) = false;

  std::atomic<bool> has_peer_relay_servers_{false};

  // Loop-owned state.
  std::map<key::NodePublic, CandidatePeerRelay> servers_by_node_key_;
  std::map<const RelayPeer*, std::map<CandidatePeerRelay, std::shared_ptr<AllocWork>>> alloc_by_endpoint_;
  std::map<key::NodePublic, std::map<std::pair<key::DiscoPublic, key::DiscoPublic>, std::shared_ptr<AllocWork>>>
      alloc_by_server_;
  std::map<const RelayPeer*, std::map<key::DiscoPublic, std::shared_ptr<HandshakeWork>>> handshake_by_endpoint_;
  std::map<ServerDiscoVNI, std::shared_ptr<HandshakeWork>> handshake_by_server_vni_;
  std::map<const HandshakeWork*, AddrPortVNI> handshake_awaiting_pong_;
  std::map<AddrPortVNI, std::shared_ptr<HandshakeWork>> handshake_by_addr_vni_;
  uint32_t handshake_generation_ = 0;
  uint32_t alloc_generation_ = 0;

  // The inputs, all unbuffered.
  const Chan<EndpointWithLastBest> start_discovery_ch_{0};
  const Chan<AllocDoneEvent> alloc_done_ch_{0};
  const Chan<HandshakeDoneEvent> handshake_done_ch_{0};
  const Chan<const RelayPeer*> cancel_work_ch_{0};
  const Chan<NewServerEndpointEvent> new_server_endpoint_ch_{0};
  const Chan<RxDiscoMsgEvent> rx_disco_msg_ch_{0};
  const Chan<std::set<CandidatePeerRelay>> servers_ch_{0};
  const Chan<CandidatePeerRelay> server_upsert_ch_{0};
  const Chan<key::NodePublic> server_remove_ch_{0};
  const Chan<GetServersReply> get_servers_ch_{0};
  const Chan<HomeChangeEvent> home_change_ch_{0};
  // Holds one token exactly while no loop runs.
  const Chan<Unit> run_loop_stopped_ch_{1};

  mutable Mutex disco_info_mu_;
  std::map<key::DiscoPublic, DiscoRecord> disco_info_by_server_ HV_GUARDED_BY(disco_info_mu_);
};

}  // namespace halvern::magicsock
