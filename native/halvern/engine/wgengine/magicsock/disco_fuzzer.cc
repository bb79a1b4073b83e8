// Arbitrary disco plaintexts, sealed under a known peer's key so that they
// open and reach the dispatch, arriving directly, over a relay from that
// peer or a stranger, or through a peer relay; or, with the Geneve control
// bit, sealed by a peer-relay server while a handshake with it runs. Each
// input moves the fake clock on a little: handshakes the fuzzed messages
// start time out (with their timers and tasks) as they would, the peer's
// call-me-maybe allowance refills, and the relay server's endpoint is
// announced again before its handshake would time out. The network is
// down: answers (to fuzzed addresses too) never leave the process.
#include <openssl/crypto.h>

#include <cstdlib>
#include <vector>

#include "wgengine/magicsock/conn_test_util.h"
#include "qvtime/fake_clock.h"
#include "wgengine/magicsock/magicsock.h"

namespace halvern::magicsock {
namespace {

// Time per input, and inputs between two announcements of the relay
// server's endpoint (well within its 30 s bind lifetime).
constexpr Duration kStep = 200 * kMillisecond;
constexpr int kAnnounceEvery = 100;

struct World {
  World() {
    Options o = testutil::LoopbackOptions(eventbus::Bus::New());
    o.Clock = clock;
    auto c = Conn::New(std::move(o));
    if (!c.ok()) abort();
    conn = *c;
    conn->SetPrivateKey(key::NewNode());
    conn->SetNetworkUp(false);
    corvcfg::Node n;
    n.ID = 1;
    n.Key = peer_node;
    n.DiscoKey = peer_disco.Public();
    n.Cap = 130;  // relay capable
    n.Addresses = wire::List<netip::Prefix>{netip::MustParsePrefix("100.64.0.1/32")};
    n.Endpoints = wire::List<netip::AddrPort>{sources[0].ap};
    std::vector<corvcfg::NodeView> peers = {corvcfg::NodeView(std::move(n))};
    conn->SetNetworkMap({}, peers);
    conn->EndpointForNodeKey(peer_node)->SetZUZUHome(corvcfg::ZUZURegionID(1));
    shared = peer_disco.Shared(conn->DiscoPublicKey());
    relay_shared = relay_disco.Shared(conn->DiscoPublicKey());
    sources[2].vni.Set(7);
    AnnounceRelayEndpoint();
  }
  // The peer announces an endpoint on the relay server at sources[2]; while
  // its handshake runs, the same announcement changes nothing.
  void AnnounceRelayEndpoint() {
    disco::CallMeMaybeVia via;
    via.ServerDisco = relay_disco.Public();
    via.ClientDisco = {peer_disco.Public(), conn->DiscoPublicKey()};
    via.LamportID = 1;
    via.VNI = 7;
    via.BindLifetime = 30 * kSecond;
    via.AddrPorts = {sources[2].ap};
    conn->HandleDiscoMessage(disco::SealPacket(peer_disco.Public(), shared, disco::Marshal(via)), sources[1], false,
                             peer_node, kRxPathZuzu);
  }
  void Tick() {
    clock->Advance(kStep);
    if (++inputs % kAnnounceEvery == 0) AnnounceRelayEndpoint();
  }
  std::shared_ptr<qvtime::FakeClock> clock = qvtime::FakeClock::New();
  int inputs = 0;
  std::shared_ptr<Conn> conn;
  key::DiscoPrivate peer_disco = key::NewDisco();
  key::NodePublic peer_node = key::NewNode().Public();
  key::NodePublic stranger = key::NewNode().Public();
  key::DiscoShared shared;
  key::DiscoPrivate relay_disco = key::NewDisco();
  key::DiscoShared relay_shared;
  EpAddr sources[3] = {{netip::MustParseAddrPort("127.0.0.1:1"), {}},
                       {netip::MustParseAddrPort("127.3.3.40:1"), {}},
                       {netip::MustParseAddrPort("127.0.0.2:2"), {}}};
};

}  // namespace
}  // namespace halvern::magicsock

// The socket lives until exit, and disco tasks it started may still run
// then: OpenSSL must not tear down its random source under them.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace halvern::magicsock;
  static World* w = new World();
  if (size == 0) return 0;
  w->Tick();
  const uint8_t sel = data[0];
  const bool control = (sel & 0x20) != 0;
  const bool from_relay_server = control && (sel & 0x40) != 0;
  const EpAddr& src = from_relay_server ? w->sources[2] : w->sources[sel % 3];
  const bool relayed = IsZuzuPath(src.ap);
  halvern::key::NodePublic relay_key;
  if (relayed) relay_key = (sel & 0x10) ? w->stranger : w->peer_node;
  std::vector<uint8_t> pkt =
      halvern::disco::SealPacket(from_relay_server ? w->relay_disco.Public() : w->peer_disco.Public(),
                                 from_relay_server ? w->relay_shared : w->shared,
                                 std::span<const uint8_t>(data + 1, size - 1));
  w->conn->HandleDiscoMessage(pkt, src, control, relay_key, relayed ? kRxPathZuzu : kRxPathUDP);
  return 0;
}
