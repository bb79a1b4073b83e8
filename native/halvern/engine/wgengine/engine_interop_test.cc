// Two engines, each in its own network namespace over a real TUN device
// with offloads, joined by a veth pair and configured only through Reconfig
// and the peer hooks; their magic sockets talk direct UDP over the veth.
//
//   ns A: tun 100.64.0.1  veth 10.231.0.1 ---- veth 10.231.0.2  tun 100.64.0.2 :ns B
//
// TCP crosses both ways (each WireGuard peer made by its first packet), the
// engine's own pings report latencies, and 100 MiB sent with nc arrive
// intact. The kernel's ping is not used: on this kernel its echo replies
// through TUN devices go missing for minutes after heavy TUN traffic, so B's
// engine answers echo requests itself. Needs root, ip, nc, ss and sha256sum.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <thread>

#include "net/netns/netns.h"
#include "platform/nstest/nstest.h"
#include "platform/wireguard/linux_tun.h"
#include "wgengine/engine_test_util.h"

namespace halvern::wgengine {
namespace {

constexpr uint16_t kPort = 41641;
constexpr uint16_t kPeerAPIPort = 4242;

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
  Error Up(const std::string& ifname_in, const std::string& addr) {
    ifname = ifname_in;
    return nstest::InNamespace(ns->name(), [&]() -> Error {
      auto tun = wireguard::LinuxTun::Create(ifname, 1280, /*offloads=*/true);
      if (!tun.ok()) return tun.error();
      Config c;
      c.Tun = *tun;
      c.NetMon = netmon::Monitor::NewStatic();
      c.Metrics = std::make_shared<usermetric::Registry>();
      c.EventBus = bus;
      c.ListenPort = kPort;
      c.RespondToPing = true;
      auto e = NewUserspaceEngine(logger::Discard, c);
      if (!e.ok()) return e.error();
      mesh.engine = std::dynamic_pointer_cast<UserspaceEngine>(*e);
      HV_RETURN_IF_ERROR(ns->Exec({"ip", "addr", "add", addr + "/32", "dev", ifname}));
      HV_RETURN_IF_ERROR(ns->Exec({"ip", "link", "set", ifname, "up"}));
      return ns->Exec({"ip", "route", "add", "100.64.0.0/10", "dev", ifname});
    });
  }

  void Link(const NsNode& peer) {
    ASSERT_FALSE(mesh.LinkDirect(peer.mesh, netip::AddrPort(netip::MustParseAddr(peer.veth_addr), kPort)));
  }
};

class EngineInteropTest : public testing::Test {
 protected:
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
    for (auto [n, dev] : {std::pair{&a_, va}, std::pair{&b_, vb}}) {
      std::string out;
      for (int i = 0; i < 200 && out.find("state UP") == std::string::npos; i++) {
        if (i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        out.clear();
        ASSERT_FALSE(n->ns->Exec({"ip", "-o", "link", "show", "dev", dev}, &out));
      }
      ASSERT_NE(out.find("state UP"), std::string::npos) << out;
    }
    ASSERT_FALSE(a_.Up("wgea" + sfx, "100.64.0.1"));
    ASSERT_FALSE(b_.Up("wgeb" + sfx, "100.64.0.2"));
    b_.mesh.engine->tundev()->PeerAPIPort = [](const netip::Addr&) { return std::make_pair(kPeerAPIPort, true); };
    a_.Link(b_);
    b_.Link(a_);
  }

  std::optional<ipnstate::PingResult> EnginePing(NsNode& from, const char* ip, std::string_view type) {
    Chan<ipnstate::PingResult> ch(1);
    from.mesh.engine->Ping(netip::MustParseAddr(ip), type, 0, [ch](const ipnstate::PingResult& r) { ch.TrySend(r); });
    ipnstate::PingResult r;
    auto [ctx, cancel] = WithTimeout(Background(), 30 * kSecond);
    const bool got = Select(Recv(ch, &r), Recv(ctx.Done())) == 0;
    cancel();
    if (!got) return std::nullopt;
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

  // Members in this order: the namespaces go after the engines in them.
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
  listen_opts.timeout_seconds = 300;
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
  send_opts.timeout_seconds = 300;
  if (Error e = from.ns->Exec({"nc", "-N", to_addr, "5001"}, nullptr, send_opts)) return e.Message();
  if (listener->Wait(60) != 0) return "listener failed";
  std::string sums;
  if (Error e = nstest::Run({"sha256sum", src, dst}, &sums)) return e.Message();
  if (sums.substr(0, 64) != sums.substr(sums.find('\n') + 1, 64)) return "different contents: " + sums;
  return std::string();
}

TEST_F(EngineInteropTest, PingsAndABulkTransferOverDirectUDP) {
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
    } else if (type == kPingDisco) {
      EXPECT_EQ(r->Endpoint, Sprintf("%s:%d", b_.veth_addr, kPort));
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
}

}  // namespace
}  // namespace halvern::wgengine
