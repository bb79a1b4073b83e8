// Our WireGuard device over the magic socket in one namespace, wireguard-go
// (configured with `wg`) in another as a WireGuard-only peer with one
// endpoint, joined by a veth pair.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "net/netns/netns.h"
#include "platform/nstest/nstest.h"
#include "platform/wireguard/crypto.h"
#include "platform/wireguard/device.h"
#include "platform/wireguard/linux_tun.h"
#include "platform/wireguard/wgtest/key_text.h"
#include "platform/wireguard/wgtest/traffic.h"
#include "wgengine/magicsock/magicsock.h"

namespace halvern::magicsock {
namespace {

class MagicsockInteropTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why = nstest::Unavailable({"wireguard-go", "wg", "python3", "nc"});
    if (!why.empty()) GTEST_SKIP() << "magic socket interop tests skipped: " << why;
    sfx_ = nstest::UniqueSuffix();
    auto a = nstest::Namespace::Create("msi-a-" + sfx_);
    ASSERT_TRUE(a.ok()) << a.error().Message();
    ns_a_.emplace(std::move(*a));
    auto b = nstest::Namespace::Create("msi-b-" + sfx_);
    ASSERT_TRUE(b.ok()) << b.error().Message();
    ns_b_.emplace(std::move(*b));
    std::string va = "msva" + sfx_, vb = "msvb" + sfx_;
    // Both ends are placed in their namespaces as the pair is created, so neither has to be moved
    // there afterwards. Exec and Run return an error value, so ASSERT_FALSE means the command
    // succeeded.
    ASSERT_FALSE(nstest::Run({"ip", "link", "add", va, "netns", ns_a_->name(), "type", "veth", "peer", "name", vb,
                             "netns", ns_b_->name()}));
    ASSERT_FALSE(ns_a_->Exec({"ip", "addr", "add", "10.211.0.1/24", "dev", va}));
    ASSERT_FALSE(ns_a_->Exec({"ip", "link", "set", va, "up"}));
    ASSERT_FALSE(ns_b_->Exec({"ip", "addr", "add", "10.211.0.2/24", "dev", vb}));
    ASSERT_FALSE(ns_b_->Exec({"ip", "link", "set", vb, "up"}));
    key_file_ = "/tmp/msi-key-" + sfx_;
    {
      // The inner scope closes the stream, which flushes the key to disk before `wg` reads the
      // file by path.
      std::ofstream f(key_file_);
      f << wireguard::KeyBase64(their_priv_) << "\n";
    }
    chmod(key_file_.c_str(), 0600);
  }

  // gtest calls this even when SetUp skipped or failed partway, hence the checks for members that
  // were never set. The device closes before the connection whose Bind() it uses, and wireguard-go
  // stops before its namespace goes.
  void TearDown() override {
    if (dev_) dev_->Close();
    if (conn_) conn_->Close();
    wggo_.Stop();
    ns_a_.reset();
    ns_b_.reset();
    if (!key_file_.empty()) unlink(key_file_.c_str());
  }

  // wireguard-go in b at 10.212.0.2, knowing our endpoint.
  void StartTheirs() {
    std::string ifname = "msib" + sfx_;
    nstest::RunOptions opts;
    // Without this wireguard-go forks into the background, and wggo_ would no longer hold the
    // process that serves the interface.
    opts.env = {"WG_PROCESS_FOREGROUND=1"};
    auto p = nstest::Process::Start(ns_b_->ExecArgv({"wireguard-go", ifname}), opts);
    ASSERT_TRUE(p.ok()) << p.error().Message();
    wggo_ = std::move(*p);
    bool up = false;
    // The interface appears some time after the process starts, so poll for it: 200 tries with 25
    // ms sleeps give about 5 seconds, plus the time the commands take.
    for (int i = 0; i < 200 && !up; i++) {
      up = !ns_b_->Exec({"ip", "link", "show", ifname});
      if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    ASSERT_TRUE(up) << "wireguard-go did not create " << ifname;
    ASSERT_FALSE(ns_b_->Exec({"wg", "set", ifname, "private-key", key_file_, "listen-port", "51820", "peer",
                              wireguard::KeyBase64(our_priv_.Public().Raw32()), "allowed-ips", "10.212.0.1/32",
                              "endpoint", "10.211.0.1:" + std::to_string(port_)}));
    ASSERT_FALSE(ns_b_->Exec({"ip", "addr", "add", "10.212.0.2/24", "dev", ifname}));
    ASSERT_FALSE(ns_b_->Exec({"ip", "link", "set", ifname, "up"}));
  }

  // Our device over the magic socket in a at 10.212.0.1; wireguard-go is a
  // WireGuard-only peer of the network map with one endpoint.
  void StartOurs() {
    std::string ifname = "msia" + sfx_;
    // A socket or TUN device belongs to the namespace it is created in, so all of this setup runs
    // inside a. The lambda returns an Error because gtest's ASSERT macros need a void function;
    // the check comes after it.
    Error err = nstest::InNamespace(ns_a_->name(), [&]() -> Error {
      netns::SetDisableBindConnToInterface(logger::Discard, true);
      Options o;
      o.EventBus = eventbus::Bus::New();
      o.Logf = logger::Discard;
      o.NetMon = netmon::Monitor::NewStatic();
      HV_ASSIGN_OR_RETURN(conn_, Conn::New(o));
      port_ = conn_->LocalPort();
      conn_->SetPrivateKey(our_priv_);
      corvcfg::Node n;
      n.ID = 1;
      // The node key is derived from the same private key that SetUp wrote to the file, so both
      // ends agree on the identity.
      n.Key = key::NodePublicFromRaw32(wireguard::PublicKeyOf(their_priv_));
      n.IsWireGuardOnly = true;
      n.Addresses = wire::List<netip::Prefix>{netip::MustParsePrefix("10.212.0.2/32")};
      n.Endpoints = wire::List<netip::AddrPort>{netip::MustParseAddrPort("10.211.0.2:51820")};
      std::vector<corvcfg::NodeView> peers = {corvcfg::NodeView(n)};
      conn_->SetNetworkMap({}, peers);
      HV_ASSIGN_OR_RETURN(auto tun, wireguard::LinuxTun::Create(ifname, 1420));
      dev_ = wireguard::Device::New(tun, conn_->Bind(), wireguard::DeviceLogger{}, {});
      HV_RETURN_IF_ERROR(dev_->SetPrivateKey(our_priv_.Raw32()));
      HV_ASSIGN_OR_RETURN(auto peer, dev_->NewPeer(n.Key.Raw32()));
      peer->SetAllowedIPs({netip::MustParsePrefix("10.212.0.2/32")});
      HV_ASSIGN_OR_RETURN(auto ep, conn_->ParseEndpoint(n.Key.UntypedHexString()));
      peer->SetEndpoint(ep);
      return dev_->Up();
    });
    ASSERT_FALSE(err) << err.Message();
    ASSERT_FALSE(ns_a_->Exec({"ip", "addr", "add", "10.212.0.1/24", "dev", ifname}));
    ASSERT_FALSE(ns_a_->Exec({"ip", "link", "set", ifname, "up"}));
  }

  std::string sfx_, key_file_;
  std::optional<nstest::Namespace> ns_a_, ns_b_;
  key::NodePrivate our_priv_ = key::NewNode();
  wireguard::Key their_priv_ = wireguard::NewPrivateKey();
  uint16_t port_ = 0;
  nstest::Process wggo_;
  std::shared_ptr<Conn> conn_;
  std::shared_ptr<wireguard::Device> dev_;
};

TEST_F(MagicsockInteropTest, WireGuardOnlyPeerTrafficBothWaysAndBulk) {
  StartOurs();
  StartTheirs();
  // Check reachability each way first, so a broken tunnel fails here and not during the bulk
  // transfers.
  Error err = wireguard::Reach(*ns_a_, *ns_b_, "10.212.0.2");
  ASSERT_FALSE(err) << err.Message();
  err = wireguard::Reach(*ns_b_, *ns_a_, "10.212.0.1");
  ASSERT_FALSE(err) << err.Message();
  err = wireguard::Transfer(*ns_a_, *ns_b_, "10.212.0.2", 100, sfx_);
  ASSERT_FALSE(err) << err.Message();
  err = wireguard::Transfer(*ns_b_, *ns_a_, "10.212.0.1", 100, sfx_);
  ASSERT_FALSE(err) << err.Message();
  // 100 << 20 is 104,857,600, and each counter must exceed it. The ipv4 counters apply because the
  // veth addresses are IPv4.
  EXPECT_GT(conn_->metrics().outbound_bytes.ipv4.load(), 100 << 20);
  EXPECT_GT(conn_->metrics().inbound_bytes.ipv4.load(), 100 << 20);
}

}  // namespace
}  // namespace halvern::magicsock
