// Two engines, each in its own network namespace over a real TUN device
// with offloads, joined by a veth pair and configured only through Reconfig
// and the peer hooks. Their magic sockets talk direct UDP over the veth, or,
// with QV_DEBUG_ALWAYS_USE_ZUZU, only through our relay server, which runs
// in A's namespace on A's veth address.
//
//   ns A: tun 100.64.0.1  veth 10.231.0.1 ---- veth 10.231.0.2  tun 100.64.0.2 :ns B
//         [relay 10.231.0.1]
//
// TCP crosses both ways (each WireGuard peer made by its first packet), the
// engine's own pings report latencies, and 100 MiB sent with nc arrive
// intact. The kernel's ping is not used: on this kernel its echo replies
// through TUN devices go missing for minutes after heavy TUN traffic, so B's
// engine answers echo requests itself. Needs root, ip, nc, ss and sha256sum.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <optional>

#include "devnet/zuzu/zuzutest/zuzutest.h"
#include "envknob/envknob.h"
#include "net/netns/netns.h"
#include "platform/nstest/nstest.h"
#include "platform/wireguard/linux_tun.h"
#include "wgengine/engine_test_util.h"

namespace halvern::wgengine {
namespace {

constexpr uint16_t kPort = 41641;
constexpr uint16_t kPeerAPIPort = 4242;
constexpr int kRelayRegion = 1;
// Hang guards, at least three times what a quiet machine takes (each test
// prints its figures).
constexpr Duration kPingBound = 30 * kSecond;  // quiet: under 20 ms
constexpr int kTransferSeconds = 300;          // quiet: 100 MiB in 0.6 s direct, 8 s relayed

enum class Path { kDirect, kRelay };

double SecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The one-region map of a relay, its STUN port included.
std::shared_ptr<const corvcfg::ZUZUMap> RelayMap(const devzuzu::TestRelay& relay) {
  corvcfg::ZUZURegion r = devzuzu::TestRegion(relay, kRelayRegion);
  (*r.Nodes)[0]->STUNPort = relay.service->STUNAddr().port();
  return devzuzu::TestMap({std::move(r)});
}

struct NsNode {
  std::optional<nstest::Namespace> ns;
  std::string ifname;
  std::string veth_addr;
  MeshNode mesh;
  std::shared_ptr<eventbus::Bus> bus = eventbus::Bus::New();

  ~NsNode() {
    if (mesh.engine) mesh.engine->Close();
    bus->Close();
  }

  // The engine is built inside the namespace, so its TUN device and
  // sockets live there.
  Error Up(const std::string& ifname_in, const std::string& addr, uint16_t port,
           std::shared_ptr<const tlsconn::CertPool> relay_ca) {
    ifname = ifname_in;
    return nstest::InNamespace(ns->name(), [&]() -> Error {
      auto tun = wireguard::LinuxTun::Create(ifname, 1280, /*offloads=*/true);
      if (!tun.ok()) return tun.error();
      Config c;
      c.Tun = *tun;
      c.NetMon = netmon::Monitor::NewStatic();
      c.Metrics = std::make_shared<usermetric::Registry>();
      c.EventBus = bus;
      c.ListenPort = port;
      c.ExtraRootCAs = std::move(relay_ca);
      c.RespondToPing = true;
      auto e = NewUserspaceEngine(logger::Discard, c);
      if (!e.ok()) return e.error();
      mesh.engine = std::dynamic_pointer_cast<UserspaceEngine>(*e);
      HV_RETURN_IF_ERROR(ns->Exec({"ip", "addr", "add", addr + "/32", "dev", ifname}));
      HV_RETURN_IF_ERROR(ns->Exec({"ip", "link", "set", ifname, "up"}));
      return ns->Exec({"ip", "route", "add", "100.64.0.0/10", "dev", ifname});
    });
  }

  // Inside the namespace too: the relay connections the socket opens from
  // here must dial from it.
  void Link(const NsNode& peer, const devzuzu::TestRelay* relay) {
    ASSERT_FALSE(nstest::InNamespace(ns->name(), [&]() -> Error {
      if (relay != nullptr) return mesh.LinkRelayed(peer.mesh, RelayMap(*relay), kRelayRegion);
      return mesh.LinkDirect(peer.mesh, netip::AddrPort(netip::MustParseAddr(peer.veth_addr), kPort));
    }));
  }
};

class EngineInteropTest : public testing::TestWithParam<Path> {
 protected:
  void TearDown() override { envknob::Setenv("QV_DEBUG_ALWAYS_USE_ZUZU", ""); }

  void SetUp() override {
    const std::string why = nstest::Unavailable({"ip", "nc", "ss", "sha256sum"});
    if (!why.empty()) GTEST_SKIP() << "engine interop tests skipped: " << why;
    netns::SetDisableBindConnToInterface(logger::Discard, true);
    const std::string sfx = nstest::UniqueSuffix();
    a_.mesh.id = 1;
    a_.mesh.addrs = {netip::MustParsePrefix("100.64.0.1/32")};
    a_.veth_addr = "10.231.0.1";
    b_.mesh.id = 2;
    b_.mesh.addrs = {netip::MustParsePrefix("100.64.0.2/32")};
    b_.veth_addr = "10.231.0.2";
    for (auto [n, tag] : {std::pair{&a_, "a"}, std::pair{&b_, "b"}}) {
      auto ns = nstest::Namespace::Create(std::string("wge-") + tag + "-" + sfx);
      ASSERT_TRUE(ns.ok()) << ns.error().Message();
      n->ns.emplace(std::move(*ns));
    }
    const std::string va = "wgeva" + sfx, vb = "wgevb" + sfx;
    ASSERT_FALSE(nstest::Run({"ip", "link", "add", va, "netns", a_.ns->name(), "type", "veth", "peer", "name", vb,
                              "netns", b_.ns->name()}));
    for (auto [n, dev] : {std::pair{&a_, va}, std::pair{&b_, vb}}) {
      ASSERT_FALSE(n->ns->Exec({"ip", "addr", "add", n->veth_addr + "/24", "dev", dev}));
      ASSERT_FALSE(n->ns->Exec({"ip", "link", "set", dev, "up"}));
    }
    // Each engine reads its network state once at start: a veth without
    // carrier yet would leave that engine's network down.
    for (auto [n, dev] : {std::pair{&a_, va}, std::pair{&b_, vb}}) ASSERT_FALSE(nstest::WaitLinkUp(*n->ns, dev));
    std::shared_ptr<const tlsconn::CertPool> relay_ca;
    // Without UDP sockets a fixed port could never match the socket's.
    uint16_t port = kPort;
    if (GetParam() == Path::kRelay) {
      envknob::Setenv("QV_DEBUG_ALWAYS_USE_ZUZU", "true");
      ASSERT_FALSE(nstest::InNamespace(a_.ns->name(), [&]() -> Error {
        HV_ASSIGN_OR_RETURN(relay_, devzuzu::TestRelay::Start(a_.veth_addr));
        return Error();
      }));
      auto ca = tlsconn::CertPool::FromPEM(relay_->tls.ca_pem);
      ASSERT_TRUE(ca.ok());
      relay_ca = *ca;
      port = 0;
    }
    ASSERT_FALSE(a_.Up("wgea" + sfx, "100.64.0.1", port, relay_ca));
    ASSERT_FALSE(b_.Up("wgeb" + sfx, "100.64.0.2", port, relay_ca));
    b_.mesh.engine->tundev()->PeerAPIPort = [](const netip::Addr&) { return std::make_pair(kPeerAPIPort, true); };
    a_.Link(b_, relay_.get());
    b_.Link(a_, relay_.get());
  }

  std::optional<ipnstate::PingResult> EnginePing(NsNode& from, const char* ip, std::string_view type) {
    Chan<ipnstate::PingResult> ch(1);
    const auto start = std::chrono::steady_clock::now();
    from.mesh.engine->Ping(netip::MustParseAddr(ip), type, 0, [ch](const ipnstate::PingResult& r) { ch.TrySend(r); });
    ipnstate::PingResult r;
    auto [ctx, cancel] = WithTimeout(Background(), kPingBound);
    const bool got = Select(Recv(ch, &r), Recv(ctx.Done())) == 0;
    cancel();
    if (!got) return std::nullopt;
    printf("%.*s ping answered after %.3f s\n", int(type.size()), type.data(), SecondsSince(start));
    return r;
  }

  Status StatusOf(NsNode& n) {
    Chan<Status> ch(1);
    n.mesh.engine->SetStatusCallback([ch](const Status* s, const Error&) {
      if (s != nullptr) ch.TrySend(*s);
    });
    n.mesh.engine->RequestStatus();
    Status st;
    EXPECT_TRUE(ch.TryRecv(&st));
    return st;
  }

  // Members in this order: the relay outlives the engines using it, and the
  // namespaces go after the engines in them.
  std::unique_ptr<devzuzu::TestRelay> relay_;
  NsNode a_, b_;
};

// Sends `size` random bytes with nc from `from` to `to` port 5001; an
// empty text when they arrived intact.
std::string Transfer(NsNode& from, NsNode& to, const std::string& to_addr, int size) {
  char dir[] = "/tmp/wgengine-interop-XXXXXX";
  if (mkdtemp(dir) == nullptr) return "mkdtemp failed";
  struct Cleanup {
    std::string dir;
    ~Cleanup() { (void)nstest::Run({"rm", "-rf", dir}); }
  } cleanup{dir};
  const std::string src = std::string(dir) + "/src", dst = std::string(dir) + "/dst";
  if (Error e = nstest::Run({"head", "-c", std::to_string(size), "/dev/urandom"}, nullptr,
                            nstest::RunOptions{"", src})) {
    return e.Message();
  }
  nstest::RunOptions listen_opts;
  listen_opts.stdout_path = dst;
  listen_opts.timeout_seconds = kTransferSeconds;
  auto listener = nstest::Process::Start(to.ns->ExecArgv({"nc", "-l", to_addr, "5001"}), listen_opts);
  if (!listener.ok()) return listener.error().Message();
  // The listener is there once ss lists it (bounded by count, not time).
  bool ready = false;
  for (int i = 0; i < 1000 && !ready; i++) {
    std::string out;
    (void)to.ns->Exec({"ss", "-ltn"}, &out);
    ready = out.find(to_addr + ":5001") != std::string::npos;
  }
  if (!ready) return "listener did not come up";
  nstest::RunOptions send_opts;
  send_opts.stdin_path = src;
  send_opts.timeout_seconds = kTransferSeconds;
  const auto start = std::chrono::steady_clock::now();
  if (Error e = from.ns->Exec({"nc", "-N", to_addr, "5001"}, nullptr, send_opts)) return e.Message();
  if (listener->Wait(60) != 0) return "listener failed";
  printf("%d bytes sent in %.1f s\n", size, SecondsSince(start));
  std::string sums;
  if (Error e = nstest::Run({"sha256sum", src, dst}, &sums)) return e.Message();
  if (sums.substr(0, 64) != sums.substr(sums.find('\n') + 1, 64)) return "different contents: " + sums;
  return std::string();
}

TEST_P(EngineInteropTest, PingsAndABulkTransfer) {
  EXPECT_FALSE(a_.mesh.engine->PeerByKey(b_.mesh.priv.Public()));
  EXPECT_FALSE(b_.mesh.engine->PeerByKey(a_.mesh.priv.Public()));
  EXPECT_EQ(Transfer(b_, a_, "100.64.0.1", 4096), "");
  EXPECT_TRUE(a_.mesh.engine->PeerByKey(b_.mesh.priv.Public()));
  EXPECT_TRUE(b_.mesh.engine->PeerByKey(a_.mesh.priv.Public()));

  const Status before = StatusOf(a_);
  for (std::string_view type : {kPingICMP, kPingQVMP, kPingDisco}) {
    auto r = EnginePing(a_, "100.64.0.2", type);
    ASSERT_TRUE(r) << type;
    EXPECT_EQ(r->Err, "") << type;
    EXPECT_GT(r->LatencySeconds, 0) << type;
    EXPECT_EQ(r->NodeName, "node2");
    if (type == kPingQVMP) {
      EXPECT_EQ(r->PeerAPIPort, kPeerAPIPort);
    } else if (type == kPingDisco && GetParam() == Path::kDirect) {
      EXPECT_EQ(r->Endpoint, Sprintf("%s:%d", b_.veth_addr, kPort));
    } else if (type == kPingDisco) {
      EXPECT_EQ(r->Endpoint, "");
      EXPECT_EQ(r->ZUZURegionID, corvcfg::ZUZURegionID(kRelayRegion));
    }
  }
  const Status after = StatusOf(a_);
  ASSERT_EQ(before.Peers.size(), 1u);
  ASSERT_EQ(after.Peers.size(), 1u);
  EXPECT_EQ(after.Peers[0].NodeKey, b_.mesh.priv.Public());
  EXPECT_GT(after.Peers[0].TxBytes, before.Peers[0].TxBytes);
  EXPECT_GT(after.Peers[0].RxBytes, before.Peers[0].RxBytes);
  EXPECT_TRUE(Is(a_.mesh.Reconfig(), ErrNoChanges()));

  EXPECT_EQ(Transfer(a_, b_, "100.64.0.2", 100 << 20), "");

  for (NsNode* n : {&a_, &b_}) {
    const magicsock::Metrics& m = n->mesh.engine->magicConn()->metrics();
    const int64_t direct = m.inbound_packets.ipv4.load() + m.inbound_packets.ipv6.load() +
                           m.outbound_packets.ipv4.load() + m.outbound_packets.ipv6.load();
    const int64_t relayed = m.inbound_packets.zuzu.load() + m.outbound_packets.zuzu.load();
    if (GetParam() == Path::kRelay) {
      EXPECT_EQ(direct, 0);
      EXPECT_GT(relayed, 0);
    } else {
      EXPECT_GT(direct, 0);
      EXPECT_EQ(relayed, 0);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Paths, EngineInteropTest, testing::Values(Path::kDirect, Path::kRelay),
                         [](const testing::TestParamInfo<Path>& p) {
                           return p.param == Path::kDirect ? "DirectUDP" : "Relay";
                         });

}  // namespace
}  // namespace halvern::wgengine
