// Two nodes (magicsock-node: our WireGuard device on a TUN over a magic
// socket, configured from a network-map file), each
// behind its own router that masquerades with nftables; the routers meet in
// an "internet" namespace. The network map gives each node the other's
// router address; disco pings from both sides open the two NAT mappings and
// find the direct path, and a TCP stream crosses the tunnel intact.
//
//   a 10.31.1.2 -- 10.31.1.1 ra 203.0.113.1 -- 203.0.113.254 inet
//   b 10.31.2.2 -- 10.31.2.1 rb 198.51.100.1 -- 198.51.100.254 inet
//   tunnel: a 10.99.0.1, b 10.99.0.2; both sockets on UDP 41641
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "base/sprintf.h"
#include "platform/nstest/nstest.h"
#include "platform/wireguard/wgtest/traffic.h"
#include "wgengine/magicsock/disco_test_util.h"

namespace halvern::magicsock {
namespace {

constexpr uint16_t kPort = 41641;

// A string field of the node's status JSON; empty when absent.
std::string Field(const std::string& json, const std::string& name) {
  std::string key = "\"" + name + "\":";
  size_t at = json.find(key);
  if (at == std::string::npos) return "";
  at += key.size();
  if (json[at] != '"') return json.substr(at, json.find_first_of(",}", at) - at);
  return json.substr(at + 1, json.find('"', at + 1) - at - 1);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// One magicsock-node in its namespace.
struct Node {
  std::optional<nstest::Namespace> ns;
  nstest::Process proc;
  std::string tunnel_ip, netmap, status, log;
  std::string node_key, disco_key;

  // Asks for a fresh status (bounded wait); empty when none came.
  std::string Status() {
    std::string old = Field(ReadFile(status), "Seq");
    if (!old.empty()) kill(proc.pid(), SIGUSR1);
    std::string s;
    testing::Eventually([&] {
      s = ReadFile(status);
      std::string seq = Field(s, "Seq");
      return !seq.empty() && seq != old;
    });
    return s;
  }
};

class NatInteropTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why = nstest::Unavailable({"nft", "python3", "sysctl"});
    if (!why.empty()) GTEST_SKIP() << "NAT interop tests skipped: " << why;
    sfx_ = nstest::UniqueSuffix();
    for (auto [slot, name] : {std::pair{&a_.ns, "a"}, {&b_.ns, "b"}, {&ra_, "ra"}, {&rb_, "rb"}, {&inet_, "inet"}}) {
      auto ns = nstest::Namespace::Create(std::string("nat-") + name + "-" + sfx_);
      ASSERT_TRUE(ns.ok()) << ns.error().Message();
      slot->emplace(std::move(*ns));
    }
    Link(*a_.ns, "10.31.1.2/24", *ra_, "10.31.1.1/24", "la");
    Link(*b_.ns, "10.31.2.2/24", *rb_, "10.31.2.1/24", "lb");
    Link(*ra_, "203.0.113.1/24", *inet_, "203.0.113.254/24", "wa");
    Link(*rb_, "198.51.100.1/24", *inet_, "198.51.100.254/24", "wb");
    ASSERT_FALSE(a_.ns->Exec({"ip", "route", "add", "default", "via", "10.31.1.1"}));
    ASSERT_FALSE(b_.ns->Exec({"ip", "route", "add", "default", "via", "10.31.2.1"}));
    ASSERT_FALSE(ra_->Exec({"ip", "route", "add", "default", "via", "203.0.113.254"}));
    ASSERT_FALSE(rb_->Exec({"ip", "route", "add", "default", "via", "198.51.100.254"}));
    for (auto* r : {&*ra_, &*rb_, &*inet_}) {
      ASSERT_FALSE(r->Exec({"sysctl", "-q", "-w", "net.ipv4.ip_forward=1"}));
    }
    Masquerade(*ra_, "wa" + sfx_);
    Masquerade(*rb_, "wb" + sfx_);
  }

  void TearDown() override {
    for (Node* n : {&a_, &b_}) {
      n->proc.Stop();
      for (const std::string& f : {n->netmap, n->status, n->log}) {
        if (!f.empty()) unlink(f.c_str());
      }
    }
    for (auto* ns : {&a_.ns, &b_.ns, &ra_, &rb_, &inet_}) ns->reset();
  }

  // A veth pair named <tag>x/<tag>y + suffix between x and y, addressed and up.
  void Link(const nstest::Namespace& x, const std::string& x_addr, const nstest::Namespace& y,
            const std::string& y_addr, const std::string& tag) {
    std::string xi = tag + "x" + sfx_, yi = tag + sfx_;
    if (tag[0] == 'w') std::swap(xi, yi);  // the router's WAN side is named <tag><sfx>
    ASSERT_FALSE(
        nstest::Run({"ip", "link", "add", xi, "netns", x.name(), "type", "veth", "peer", "name", yi, "netns", y.name()}));
    ASSERT_FALSE(x.Exec({"ip", "addr", "add", x_addr, "dev", xi}));
    ASSERT_FALSE(x.Exec({"ip", "link", "set", xi, "up"}));
    ASSERT_FALSE(y.Exec({"ip", "addr", "add", y_addr, "dev", yi}));
    ASSERT_FALSE(y.Exec({"ip", "link", "set", yi, "up"}));
  }

  // Masquerades outbound, and drops what arrives unasked as home routers
  // do: left to the router's own stack, an early ping from the peer would
  // hold the port the mapping needs.
  void Masquerade(const nstest::Namespace& r, const std::string& wan) {
    ASSERT_FALSE(r.Exec({"nft", "add table ip filter"}));
    ASSERT_FALSE(r.Exec({"nft", "add chain ip filter in { type filter hook input priority 0 ; }"}));
    ASSERT_FALSE(r.Exec({"nft", "add rule ip filter in iifname \"" + wan + "\" ct state new drop"}));
    ASSERT_FALSE(r.Exec({"nft", "add table ip nat"}));
    ASSERT_FALSE(r.Exec({"nft", "add chain ip nat post { type nat hook postrouting priority 100 ; }"}));
    ASSERT_FALSE(r.Exec({"nft", "add rule ip nat post oifname \"" + wan + "\" masquerade"}));
  }

  // The node program in n's namespace, with an empty network map.
  void Start(Node& n, const std::string& tunnel_ip) {
    n.tunnel_ip = tunnel_ip;
    const std::string ifname = "nt" + n.ns->name().substr(4, 1) + sfx_;
    n.netmap = "/tmp/" + n.ns->name() + ".netmap";
    n.status = "/tmp/" + n.ns->name() + ".status";
    std::ofstream(n.netmap) << "[]";
    unlink(n.status.c_str());
    nstest::RunOptions opts;
    n.log = "/tmp/" + n.ns->name() + ".log";
    opts.stdout_path = n.log;
    auto p = nstest::Process::Start(n.ns->ExecArgv({MAGICSOCK_NODE, "--tun=" + ifname, "--port=" + std::to_string(kPort),
                                                    "--netmap=" + n.netmap, "--status=" + n.status}),
                                    opts);
    ASSERT_TRUE(p.ok()) << p.error().Message();
    n.proc = std::move(*p);
    std::string st;
    ASSERT_TRUE(testing::Eventually([&] { return !Field(st = ReadFile(n.status), "Seq").empty(); }));
    n.node_key = Field(st, "NodeKey");
    n.disco_key = Field(st, "DiscoKey");
    ASSERT_FALSE(n.ns->Exec({"ip", "addr", "add", tunnel_ip + "/24", "dev", ifname}));
    ASSERT_FALSE(n.ns->Exec({"ip", "link", "set", ifname, "up"}));
  }

  // n's network map: the peer, reachable at its router's address.
  void Introduce(Node& n, const Node& peer, const std::string& peer_router) {
    std::ofstream(n.netmap) << Sprintf(
        "[{\"ID\":1,\"Key\":%q,\"DiscoKey\":%q,\"Addresses\":[\"%s/32\"],\"Endpoints\":[\"%s:%d\"]}]", peer.node_key,
        peer.disco_key, peer.tunnel_ip, peer_router, kPort);
    kill(n.proc.pid(), SIGHUP);
  }

  std::string sfx_;
  Node a_, b_;
  std::optional<nstest::Namespace> ra_, rb_, inet_;
};

TEST_F(NatInteropTest, DiscoFindsTheDirectPathThroughTwoNATs) {
  Start(a_, "10.99.0.1");
  Start(b_, "10.99.0.2");
  Introduce(a_, b_, "198.51.100.1");
  Introduce(b_, a_, "203.0.113.1");

  // Both sides start at once, as after a call-me-maybe: each one's pings
  // open its own router's mapping for the other's.
  Error ab, ba;
  std::thread t([&] { ba = wireguard::Reach(*b_.ns, *a_.ns, "10.99.0.1"); });
  ab = wireguard::Reach(*a_.ns, *b_.ns, "10.99.0.2");
  t.join();
  ASSERT_FALSE(ab) << ab.Message();
  ASSERT_FALSE(ba) << ba.Message();

  Error err = wireguard::Transfer(*a_.ns, *b_.ns, "10.99.0.2", 16, sfx_);
  ASSERT_FALSE(err) << err.Message();
  std::string st = a_.Status();
  EXPECT_NE(st.find("\"BestAddr\":\"198.51.100.1:41641\""), std::string::npos) << st;
  EXPECT_GT(std::stoll(Field(st, "outboundBytesIPv4Total")), 16 << 20);
  EXPECT_GT(std::stoll(Field(st, "magicsock_disco_recv_pong")), 0);
  EXPECT_GT(std::stoll(Field(b_.Status(), "magicsock_disco_recv_ping")), 0);
}

}  // namespace
}  // namespace halvern::magicsock
