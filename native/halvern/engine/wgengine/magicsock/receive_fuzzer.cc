// Arbitrary datagrams from a few sources through classification and the
// per-datagram routing, against a peer map of a direct peer, a peer behind a
// peer relay and a WireGuard-only peer. A datagram handed on must lie within
// what was read and come with an endpoint.
#include <cstdlib>
#include <vector>

#include "wgengine/magicsock/conn_test_util.h"
#include "wgengine/magicsock/magicsock.h"

namespace halvern::magicsock {
namespace {

struct World {
  World() {
    auto c = Conn::New(testutil::LoopbackOptions(eventbus::Bus::New()));
    if (!c.ok()) abort();
    conn = *c;
    conn->SetPrivateKey(key::NewNode());
    std::vector<corvcfg::NodeView> peers;
    for (int i = 0; i < 3; i++) {
      corvcfg::Node n;
      n.ID = i + 1;
      n.Key = key::NewNode().Public();
      n.Addresses = wire::List<netip::Prefix>{netip::MustParsePrefix("100.64.0." + std::to_string(i + 1) + "/32")};
      if (i == 2) {
        n.IsWireGuardOnly = true;
        n.Endpoints = wire::List<netip::AddrPort>{sources[2]};
      } else {
        n.DiscoKey = key::NewDisco().Public();
      }
      keys.push_back(n.Key);
      peers.emplace_back(std::move(n));
    }
    conn->SetNetworkMap({}, peers);
    conn->SetBestAddrForTesting(keys[0], EpAddr{sources[0], {}});
    EpAddr relayed{sources[1], {}};
    relayed.vni.Set(7);
    conn->SetBestAddrForTesting(keys[1], relayed);
  }
  std::shared_ptr<Conn> conn;
  std::vector<key::NodePublic> keys;
  const netip::AddrPort sources[4] = {
      netip::MustParseAddrPort("192.0.2.1:1"), netip::MustParseAddrPort("192.0.2.2:2"),
      netip::MustParseAddrPort("192.0.2.3:3"), netip::MustParseAddrPort("[2001:db8::4]:4")};
};

}  // namespace
}  // namespace halvern::magicsock

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace halvern::magicsock;
  static World* w = new World();
  if (size == 0) return 0;
  const halvern::netip::AddrPort& src = w->sources[data[0] % 4];
  std::vector<uint8_t> datagram(data + 1, data + size);
  halvern::wireguard::RecvPacket p = w->conn->ReceiveForTesting(datagram, src);
  if (p.size == 0) return 0;
  if (!p.endpoint || p.data != datagram.data() || p.offset + p.size != datagram.size()) abort();
  return 0;
}
