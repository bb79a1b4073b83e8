// File: wgengine/magicsock/conn_peer_relay.cc
//
// The magic socket's side of peer relays: it serves the relay manager as its
// host, tells it which nodes are relay servers, and carries allocation
// requests and responses between the disco protocol and the event bus.
#include <set>
#include <vector>

#include "base/sprintf.h"
#include "wgengine/magicsock/client_metrics.h"
#include "wgengine/magicsock/knobs.h"
#include "wgengine/magicsock/magicsock.h"
#include "wgengine/magicsock/relay_candidates.h"

namespace halvern::magicsock {

void Conn::StartPeerRelays() {
  std::shared_ptr<Conn> self = shared_from_this();
  const std::shared_ptr<RelayHost> host(self, static_cast<RelayHost*>(this));
  relay_manager_ = RelayManager::New(host, clock_, logf_);
  alloc_req_pub_ = eventbus::Publish<UDPRelayAllocReq>(event_client_);
  std::weak_ptr<Conn> weak = weak_from_this();
  eventbus::SubscribeFunc<UDPRelayAllocResp>(event_client_, [weak](const UDPRelayAllocResp& r) {
    if (auto c = weak.lock()) c->OnUDPRelayAllocResp(r);
  });
}

key::DiscoShared Conn::RelayHostDiscoShared(const key::DiscoPublic& peer) const {
  return disco_atomic_.Load()->priv.Shared(peer);
}

void Conn::RelayHostSendDisco(const EpAddr& dst, const key::NodePublic& dst_key, const key::DiscoPublic& dst_disco,
                              const disco::Message& m) {
  QueueDisco("peer relay message", [dst, dst_key, dst_disco, m](const std::shared_ptr<Conn>& c) {
    c->SendDiscoMessage(dst, dst_key, dst_disco, m, kDiscoLogVerbose);
  });
}

void Conn::RelayHostSendAllocRequest(const EpAddr& dst, const key::NodePublic& dst_key,
                                     const key::DiscoPublic& dst_disco,
                                     const disco::AllocateUDPRelayEndpointRequest& m) {
  QueueDisco("allocation request", [dst, dst_key, dst_disco, m](const std::shared_ptr<Conn>& c) {
    // A request to this node's own server never leaves the process.
    if (IsZuzuPath(dst.ap) && dst_key == c->NodeKeyForDisco()) {
      c->alloc_req_pub_->Publish(UDPRelayAllocReq{dst_key, c->DiscoPublicKey(), m});
      Client().disco_local_alloc_udp_relay_endpoint_request->Add(1);
      return;
    }
    c->SendDiscoMessage(dst, dst_key, dst_disco, m, kDiscoLogVerbose);
  });
}

std::set<netip::Addr> Conn::PeerRelays() {
  // Asks the manager's loop first: it may be waiting to send under mu_.
  const std::set<CandidatePeerRelay> servers = relay_manager_->GetServers();
  std::set<netip::Addr> out;
  MutexLock l(mu_);
  for (const CandidatePeerRelay& s : servers) {
    if (auto ep = peer_map_.EndpointForNodeKey(s.node_key)) {
      if (ep->node_addr().IsValid()) out.insert(ep->node_addr());
    } else if (self_.Valid() && s.node_key == self_->Key && self_->Addresses && !self_->Addresses->empty()) {
      out.insert((*self_->Addresses)[0].addr());
    }
  }
  return out;
}

bool Conn::RelayHostDebug() const { return Knobs().debug_disco(); }

void Conn::UpdateRelayServersSetLocked() {
  std::vector<corvcfg::NodeView> peers;
  peers.reserve(peers_by_id_.size());
  for (const auto& [_, n] : peers_by_id_) peers.push_back(n);
  relay_manager_->HandleRelayServersSet(RelayServersSet(filt_.get(), self_, peers));
}

void Conn::UpsertRelayServerLocked(const corvcfg::NodeView& n) {
  if (auto c = RelayCandidate(filt_.get(), n, self_)) {
    relay_manager_->HandleRelayServerUpsert(*c);
  } else {
    relay_manager_->HandleRelayServerRemove(n->Key);
  }
}

void Conn::HandleRelayHandshakeMessageLocked(std::span<const uint8_t> msg, const EpAddr& src, const DiscoInfo& di) {
  std::optional<std::vector<uint8_t>> plain = disco::OpenPacket(di.shared_key, msg);
  if (!plain) {
    Bump(disco_metrics_.recv_bad_key, Client().disco_recv_bad_key);
    return;
  }
  Result<disco::Message> parsed = disco::Parse(*plain);
  if (!parsed.ok()) {
    Bump(disco_metrics_.recv_bad_parse, Client().disco_recv_bad_parse);
    return;
  }
  Bump(disco_metrics_.recv_udp, Client().disco_recv_udp);
  if (!std::holds_alternative<disco::BindUDPRelayEndpointChallenge>(*parsed)) {
    logf_("[unexpected] %s packets should not come from a relay server with Geneve control bit set",
          disco::MessageSummary(*parsed));
    return;
  }
  Bump(disco_metrics_.recv_bind_challenge, Client().disco_recv_bind_udp_relay_endpoint_challenge);
  relay_manager_->HandleRxDiscoMsg(*parsed, key::NodePublic(), di.disco_key, src);
}

void Conn::HandleAllocMessageLocked(const disco::Message& m, const DiscoInfo& di, const EpAddr& src,
                                    const key::NodePublic& relay_node_key) {
  const auto* req = std::get_if<disco::AllocateUDPRelayEndpointRequest>(&m);
  const char* name = req ? "AllocateUDPRelayEndpointRequest" : "AllocateUDPRelayEndpointResponse";
  std::shared_ptr<Endpoint> ep = peer_map_.EndpointForNodeKey(relay_node_key);
  if (!ep) {
    logf_("magicsock: disco: ignoring %s from %v; %v is unknown", name, di.disco_short, relay_node_key.ShortString());
    return;
  }
  bool switched = false;
  auto [d, ok] = ep->disco().CheckAndUpdate(di.disco_key, &switched);
  if (!d) return;
  if (!ok) {
    if (req) {
      Bump(disco_metrics_.recv_alloc_request_bad_disco, Client().disco_recv_alloc_udp_relay_endpoint_request_bad_disco);
    } else {
      Bump(disco_metrics_.recv_alloc_response_bad_disco,
           Client().disco_recv_alloc_udp_relay_endpoint_response_bad_disco);
    }
    logf_("[unexpected] %s from peer via ZUZU whose netmap discokey != disco source", name);
    return;
  }
  if (!req) {
    relay_manager_->HandleRxDiscoMsg(m, relay_node_key, di.disco_key, src);
    return;
  }
  if (req->ClientDisco[0] != di.disco_key && req->ClientDisco[1] != di.disco_key) {
    logf_("magicsock: disco: %s from %v; %v does not contain sender's disco key", name, di.disco_short,
          relay_node_key.ShortString());
    return;
  }
  auto it = peers_by_id_.find(ep->node_id().value());
  if (it == peers_by_id_.end() || !NodeHasCap(filt_.get(), self_, it->second, PeerCapabilityRelayTarget())) return;
  QueueDisco("allocation request", [ev = UDPRelayAllocReq{relay_node_key, di.disco_key, *req}](
                                        const std::shared_ptr<Conn>& c) { c->alloc_req_pub_->Publish(ev); });
}

void Conn::OnUDPRelayAllocResp(const UDPRelayAllocResp& r) {
  MutexLock l(mu_);
  if (closed_) return;
  if (!r.ReqRxFromNodeKey.IsZero()) {
    if (std::shared_ptr<Endpoint> ep = peer_map_.EndpointForNodeKey(r.ReqRxFromNodeKey)) {
      EndpointDiscoPtr d = ep->disco().Load();
      if (!d || d->Key() != r.ReqRxFromDiscoKey) return;
      const netip::AddrPort zuzu = ep->ZUZUAddr();
      if (!zuzu.IsValid()) return;
      QueueDisco("allocation response", [to = EpAddr{zuzu, {}}, nk = ep->public_key(), dk = d->Key(),
                             m = r.Message](const std::shared_ptr<Conn>& c) {
        c->SendDiscoMessage(to, nk, dk, m, kDiscoLogVerbose);
      });
      return;
    }
  }
  if (r.ReqRxFromNodeKey == NodeKeyForDisco() && r.ReqRxFromDiscoKey == DiscoPublicKey()) {
    relay_manager_->HandleRxDiscoMsg(r.Message, r.ReqRxFromNodeKey, r.ReqRxFromDiscoKey, EpAddr{});
    Client().disco_local_alloc_udp_relay_endpoint_response->Add(1);
  }
}

}  // namespace halvern::magicsock
