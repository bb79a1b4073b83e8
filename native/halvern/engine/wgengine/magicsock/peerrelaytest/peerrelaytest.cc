// File: wgengine/magicsock/peerrelaytest/peerrelaytest.cc
#include "wgengine/magicsock/peerrelaytest/peerrelaytest.h"

#include <openssl/rand.h>

#include "base/check.h"
#include "net/packet/geneve.h"

namespace halvern::magicsock::peerrelaytest {

// The bus callback holds a weak pointer, so the subscription doesn't keep the server alive, while
// the serve task can use a raw one because the destructor joins it through Close before the
// members go away. sock_ is set before either starts, since both OnAllocReq (through Addr) and
// Serve use it.
Result<std::shared_ptr<Server>> Server::Start(const std::shared_ptr<eventbus::Bus>& bus) {
  std::shared_ptr<Server> s(new Server());
  // Port 0 lets the kernel pick a free port, which Addr() then reports.
  HV_ASSIGN_OR_RETURN(s->sock_, netio::ListenUDP(netip::AddrPort(netip::MustParseAddr("127.0.0.1"), 0)));
  s->bus_client_ = bus->Client("peerrelaytest");
  s->resp_pub_ = eventbus::Publish<UDPRelayAllocResp>(s->bus_client_);
  std::weak_ptr<Server> weak = s;
  eventbus::SubscribeFunc<UDPRelayAllocReq>(s->bus_client_, [weak](const UDPRelayAllocReq& r) {
    if (auto s = weak.lock()) s->OnAllocReq(r);
  });
  Server* raw = s.get();
  s->serve_ = Go("peerrelaytest", [raw] { raw->Serve(); });
  return s;
}

void Server::Close() {
  if (bus_client_) bus_client_->Close();
  // Closing the socket makes the blocked ReadFrom in Serve fail, which ends its loop. Joining
  // before this would wait forever.
  if (sock_) (void)sock_->Close();
  serve_.Join();
}

std::vector<Server::Datagram> Server::Received() const {
  MutexLock l(mu_);
  return received_;
}

int64_t Server::Forwarded() const {
  MutexLock l(mu_);
  return forwarded_;
}

void Server::OnAllocReq(const UDPRelayAllocReq& req) {
  UDPRelayAllocResp resp{req.RxFromNodeKey, req.RxFromDiscoKey, {}};
  resp.Message.Generation = req.Message.Generation;
  disco::UDPRelayEndpoint& ep = resp.Message.Endpoint;
  {
    MutexLock l(mu_);
    // The first request gets VNI 1 and LamportID 1, the second 2 and 2. A repeated request for the
    // same pair of clients opens another session instead of finding the old one.
    ep.VNI = next_vni_++;
    ep.LamportID = ++lamport_;
    Session& s = sessions_[ep.VNI];
    s.clients[0].disco = req.Message.ClientDisco[0];
    s.clients[1].disco = req.Message.ClientDisco[1];
  }
  ep.ServerDisco = disco_.Public();
  ep.ClientDisco = req.Message.ClientDisco;
  ep.BindLifetime = 10 * kSecond;
  ep.SteadyStateLifetime = 5 * kMinute;
  ep.AddrPorts = {Addr()};
  // The session is already in the map here, so a bind sent as soon as the response arrives finds
  // its VNI.
  resp_pub_->Publish(resp);
}

void Server::Serve() {
  std::vector<uint8_t> buf(65536);
  for (;;) {
    netip::AddrPort src;
    Result<size_t> n = sock_->ReadFrom(buf, &src);
    if (!n.ok()) return;
    const std::span<const uint8_t> pkt(buf.data(), *n);
    {
      // Recorded before any header check, so datagrams that are dropped below show up in
      // Received() too.
      Datagram d{{pkt.begin(), pkt.end()}, KindOf(pkt)};
      MutexLock l(mu_);
      received_.push_back(std::move(d));
    }
    packet::GeneveHeader h;
    // A true result is a decode error.
    if (h.Decode(pkt)) continue;
    // Disco with the control bit is meant for the server itself and is handed on without its
    // Geneve header. Disco without that bit is traffic between the clients and is forwarded whole,
    // like WireGuard packets.
    if (h.Protocol == packet::GeneveProtocolDisco && h.Control) {
      HandleDisco(pkt.subspan(packet::kGeneveFixedHeaderLength), h.VNI.Get(), src);
    } else {
      Forward(pkt, h.VNI.Get(), src);
    }
  }
}

std::string Server::KindOf(std::span<const uint8_t> pkt) const {
  if (pkt.size() < size_t(packet::kGeneveFixedHeaderLength)) return "wireguard";
  const auto payload = pkt.subspan(packet::kGeneveFixedHeaderLength);
  if (!disco::LooksLikeDiscoWrapper(payload)) return "wireguard";
  std::optional<std::vector<uint8_t>> plain = disco::OpenPacket(disco_.Shared(disco::Source(payload)), payload);
  // Disco sealed for another key, as between the two clients, doesn't open here and still counts
  // as "disco".
  if (!plain) return "disco";
  Result<disco::Message> m = disco::Parse(*plain);
  if (m.ok() && std::holds_alternative<disco::BindUDPRelayEndpoint>(*m)) return "bind";
  if (m.ok() && std::holds_alternative<disco::BindUDPRelayEndpointAnswer>(*m)) return "answer";
  return "disco";
}

void Server::HandleDisco(std::span<const uint8_t> pkt, uint32_t vni, const netip::AddrPort& src) {
  if (!disco::LooksLikeDiscoWrapper(pkt)) return;
  const key::DiscoPublic sender = disco::Source(pkt);
  std::optional<std::vector<uint8_t>> plain = disco::OpenPacket(disco_.Shared(sender), pkt);
  if (!plain) return;
  Result<disco::Message> m = disco::Parse(*plain);
  if (!m.ok()) return;
  disco::BindUDPRelayEndpointChallenge challenge;
  {
    MutexLock l(mu_);
    auto it = sessions_.find(vni);
    if (it == sessions_.end()) return;
    // Finds the sender's slot by its disco key; a key that the allocation didn't name gets no
    // reply.
    const int i = it->second.clients[0].disco == sender ? 0 : it->second.clients[1].disco == sender ? 1 : -1;
    if (i < 0) return;
    Client& c = it->second.clients[i];
    if (std::holds_alternative<disco::BindUDPRelayEndpoint>(*m)) {
      // Each bind draws a new challenge, so an answer to an earlier one no longer matches.
      HV_CHECK(RAND_bytes(c.challenge.data(), int(c.challenge.size())) == 1, "no random bytes");
      challenge.VNI = vni;
      challenge.Generation = std::get<disco::BindUDPRelayEndpoint>(*m).Generation;
      // The other slot: for client 0 this is clients[1], for client 1 it is clients[0].
      challenge.RemoteKey = it->second.clients[1 - i].disco;
      challenge.Challenge = c.challenge;
    } else if (const auto* a = std::get_if<disco::BindUDPRelayEndpointAnswer>(&*m)) {
      // The address comes from the datagram that carried the matching answer, not from the bind.
      if (a->Challenge == c.challenge) c.addr = src;
      return;
    } else {
      return;
    }
  }
  SendDisco(sender, challenge, vni, true, src);
}

void Server::Forward(std::span<const uint8_t> pkt, uint32_t vni, const netip::AddrPort& src) {
  netip::AddrPort dst;
  {
    MutexLock l(mu_);
    auto it = sessions_.find(vni);
    if (it == sessions_.end()) return;
    const auto& cs = it->second.clients;
    // Nothing is forwarded until both clients have answered their challenges.
    if (!cs[0].addr.IsValid() || !cs[1].addr.IsValid()) return;
    if (src == cs[0].addr) {
      dst = cs[1].addr;
    } else if (src == cs[1].addr) {
      dst = cs[0].addr;
    } else {
      return;
    }
    // Counted before the write, whose result is ignored, so this is the number of datagrams
    // accepted for forwarding.
    ++forwarded_;
  }
  (void)sock_->WriteTo(pkt, dst);
}

void Server::SendDisco(const key::DiscoPublic& to, const disco::Message& m, uint32_t vni, bool control,
                       const netip::AddrPort& dst) {
  packet::GeneveHeader h;
  h.Protocol = packet::GeneveProtocolDisco;
  h.Control = control;
  h.VNI.Set(vni);
  std::vector<uint8_t> pkt(packet::kGeneveFixedHeaderLength);
  if (h.Encode(pkt)) return;
  std::vector<uint8_t> sealed = disco::SealPacket(disco_.Public(), disco_.Shared(to), disco::Marshal(m));
  // The Geneve header stays in clear in front of the sealed message.
  pkt.insert(pkt.end(), sealed.begin(), sealed.end());
  (void)sock_->WriteTo(pkt, dst);
}

}  // namespace halvern::magicsock::peerrelaytest
