// File: wgengine/magicsock/peerrelaytest/peerrelaytest.h
//
// Test support: a peer-relay server on loopback, as far as the tests need
// one. It answers each allocation request on a node's event bus with an
// endpoint of its own, answers each bind with a challenge, checks the
// answer, and once both clients are bound forwards datagrams between them
// by VNI. It keeps every datagram that reached its port.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "net/netio/socket.h"
#include "runtime/task.h"
#include "types/key/disco.h"
#include "util/eventbus/eventbus.h"
#include "wgengine/magicsock/relay_peer.h"

namespace halvern::magicsock::peerrelaytest {

class Server : public std::enable_shared_from_this<Server> {
 public:
  // A datagram that reached the server, and what its payload (after the
  // first 8 bytes) is: "bind", "answer" (opened with the server's key),
  // "disco" (another disco message) or "wireguard".
  struct Datagram {
    std::vector<uint8_t> bytes;
    std::string kind;
  };

  // Serves the allocation requests published on `bus`.
  static Result<std::shared_ptr<Server>> Start(const std::shared_ptr<eventbus::Bus>& bus);
  ~Server() { Close(); }
  // Stops serving; idempotent.
  void Close();

  netip::AddrPort Addr() const { return sock_->LocalAddr().ip; }
  key::DiscoPublic DiscoPublic() const { return disco_.Public(); }
  // Every datagram received so far, in order.
  std::vector<Datagram> Received() const HV_EXCLUDES(mu_);
  // Datagrams forwarded between bound clients.
  int64_t Forwarded() const HV_EXCLUDES(mu_);

 private:
  struct Client {
    key::DiscoPublic disco;
    std::array<uint8_t, 32> challenge{};
    netip::AddrPort addr;  // set once the answer checked out
  };
  struct Session {
    std::array<Client, 2> clients;
  };

  Server() = default;
  void OnAllocReq(const UDPRelayAllocReq& req) HV_EXCLUDES(mu_);
  void Serve();
  void HandleDisco(std::span<const uint8_t> pkt, uint32_t vni, const netip::AddrPort& src) HV_EXCLUDES(mu_);
  void Forward(std::span<const uint8_t> pkt, uint32_t vni, const netip::AddrPort& src) HV_EXCLUDES(mu_);
  void SendDisco(const key::DiscoPublic& to, const disco::Message& m, uint32_t vni, bool control,
                 const netip::AddrPort& dst);

  key::DiscoPrivate disco_ = key::NewDisco();
  std::shared_ptr<netio::PacketConn> sock_;
  std::shared_ptr<eventbus::Client> bus_client_;
  std::shared_ptr<eventbus::Publisher<UDPRelayAllocResp>> resp_pub_;
  Task serve_;
  mutable Mutex mu_;
  uint32_t next_vni_ HV_GUARDED_BY(mu_) = 1;
  uint64_t lamport_ HV_GUARDED_BY(mu_) = 0;
  std::map<uint32_t, Session> sessions_ HV_GUARDED_BY(mu_);
  std::string KindOf(std::span<const uint8_t> pkt) const;

  std::vector<Datagram> received_ HV_GUARDED_BY(mu_);
  int64_t forwarded_ HV_GUARDED_BY(mu_) = 0;
};

}  // namespace halvern::magicsock::peerrelaytest
