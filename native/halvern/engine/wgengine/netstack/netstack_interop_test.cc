// The glue between real kernels, in three network namespaces made per test:
//
//   peer  kernel = the mesh peer 100.64.0.9; its TUN feeds the wrapper's
//         inbound hook as if WireGuard had decrypted the packets, and what
//         the glue sends toward the mesh is written back into it
//   node  this test's threads: the glue and its host sockets (threads take
//         their creator's namespace); the wrapper's device is a kernel TUN
//         holding 100.64.0.5 and the route to 100.100.100.100; lan0 is
//         192.168.1.1/24
//   lan   192.168.1.10/24 behind a veth: socat, dnsmasq, an echo responder
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <optional>
#include <thread>

#include "net/netio/socket.h"
#include "net/ping/echo_responder_test_util.h"
#include "platform/tcpip/interop_test_util.h"
#include "platform/wireguard/linux_tun.h"
#include "wgengine/netstack/netstack_test_util.h"

namespace halvern::netstack {
namespace {

using tcpip::interop::NetnsPeer;
namespace interop = tcpip::interop;

const netip::Addr kLanHost = netip::MustParseAddr("192.168.1.10");
const netip::Addr kDeadHost = netip::MustParseAddr("192.168.1.11");

// The TUN's checksum offload leaves the kernel's TCP and UDP checksums
// partial; WireGuard would carry complete ones, which the glue verifies.
void FillTransportChecksum(std::vector<uint8_t>& b) {
  if (b.size() < 20 || (b[0] >> 4) != 4) return;
  const size_t ihl = size_t{b[0] & 0xfu} * 4;
  const uint8_t proto = b[9];
  const size_t total = size_t{b[2]} << 8 | b[3];
  if (total > b.size() || ihl >= total || (proto != tcpip::kProtoTCP && proto != tcpip::kProtoUDP)) return;
  const size_t off = ihl + (proto == tcpip::kProtoTCP ? 16 : 6);
  if (off + 2 > total) return;
  b[off] = b[off + 1] = 0;
  const uint32_t len = static_cast<uint32_t>(total - ihl);
  uint32_t sum = tcpip::PseudoHeaderSum(tcpip::IpAddress::V4(&b[12]), tcpip::IpAddress::V4(&b[16]), proto, len);
  for (size_t i = ihl; i < total; i += 2) sum += uint32_t(b[i]) << 8 | (i + 1 < total ? b[i + 1] : 0);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  uint16_t ck = static_cast<uint16_t>(~sum);
  if (ck == 0 && proto == tcpip::kProtoUDP) ck = 0xffff;
  b[off] = uint8_t(ck >> 8), b[off + 1] = uint8_t(ck);
}

// IPv4 echo requests from the peer and echo replies toward it.
struct EchoSeen {
  netip::Addr src, dst;
  uint16_t ip_id = 0;
};
class EchoLog {
 public:
  void Note(std::span<const uint8_t> b) {
    if (b.size() < 28 || (b[0] >> 4) != 4 || b[9] != 1) return;
    const uint8_t type = b[size_t{b[0] & 0xfu} * 4];
    if (type != 0 && type != 8) return;
    EchoSeen e{netip::Addr::FromSlice(b.subspan(12, 4)), netip::Addr::FromSlice(b.subspan(16, 4)),
               uint16_t(b[4] << 8 | b[5])};
    MutexLock lk(mu_);
    (type == 8 ? requests_ : replies_).push_back(e);
  }
  std::vector<EchoSeen> Requests() {
    MutexLock lk(mu_);
    return requests_;
  }
  std::vector<EchoSeen> Replies() {
    MutexLock lk(mu_);
    return replies_;
  }

 private:
  Mutex mu_;
  std::vector<EchoSeen> requests_ HV_GUARDED_BY(mu_), replies_ HV_GUARDED_BY(mu_);
};

// What the kernel of namespace "peer" sends through its TUN enters the
// wrapper's inbound hook, as if WireGuard had decrypted it.
class KernelSide final : public tcpip::NetworkDispatcher {
 public:
  KernelSide(nstest::Harness* h, EchoLog* echoes) : h_(h), echoes_(echoes) {}
  void DeliverNetworkPacket(uint16_t, const tcpip::PacketBufferPtr& pkt) override {
    std::vector<uint8_t> b(pkt->bytes().begin(), pkt->bytes().end());
    FillTransportChecksum(b);
    echoes_->Note(b);
    packet::Parsed p;
    p.Decode(b);
    const filter::Response v = h_->In(p);
    delivered++;
    if (v == filter::Response::kAccept) accepted++;
  }
  std::atomic<int> delivered{0}, accepted{0};

 private:
  nstest::Harness* h_;
  EchoLog* echoes_;
};

// Waits until something in `ns` listens on `port` ("-ltn" TCP, "-lun" UDP).
bool WaitListening(const halvern::nstest::Namespace& ns, const std::string& kind, int port) {
  for (int i = 0; i < 1500; i++) {
    std::string out;
    if (!ns.Exec({"ss", "-Hn", kind, "sport", "=", ":" + std::to_string(port)}, &out) &&
        out.find(":" + std::to_string(port)) != std::string::npos) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// tcpdump on the peer's TUN, printing one line per packet.
class Tcpdump {
 public:
  Tcpdump(const NetnsPeer& peer, const std::string& dev, std::vector<std::string> filter)
      : out_(peer.tmp() + "/tcpdump.txt") {
    // Its notes on stderr go to the same file.
    std::vector<std::string> argv = {"sh", "-c", "exec \"$@\" 2>&1", "sh", "tcpdump", "-i", dev, "-n", "-l",
                                     "--immediate-mode"};
    argv.insert(argv.end(), filter.begin(), filter.end());
    proc_ = interop::Spawn(peer.In(argv), "", out_);
    // Ready once it says it listens: its packet socket exists earlier, but
    // setting the filter drops what that socket took before.
    for (int i = 0; i < 1500 && !ready_; i++) {
      ready_ = interop::ReadFile(out_).find("listening on") != std::string::npos;
      if (!ready_) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  bool ready() const { return ready_; }
  // Its lines so far; it stops.
  std::string Stop() {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    proc_.Stop();
    return interop::ReadFile(out_);
  }

 private:
  const std::string out_;
  halvern::nstest::Process proc_;
  bool ready_ = false;
};

class NetstackInterop : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why = interop::SkipReason();
    if (why.empty()) {
      why = halvern::nstest::Unavailable({"curl", "python3", "socat", "tcpdump", "dnsmasq", "dig", "ping", "ss", "sysctl"});
    }
    if (!why.empty()) GTEST_SKIP() << why;
    static std::atomic<int> seq{0};
    const std::string sfx = halvern::nstest::UniqueSuffix() + "_" + std::to_string(seq.fetch_add(1));
    auto node = halvern::nstest::Namespace::Create("nsgnode" + sfx);
    ASSERT_TRUE(node.ok()) << node.error().Message();
    node_.emplace(std::move(*node));
    auto lan = halvern::nstest::Namespace::Create("nsglan" + sfx);
    ASSERT_TRUE(lan.ok()) << lan.error().Message();
    lan_.emplace(std::move(*lan));
    for (Error e : {node_->Exec({"ip", "link", "add", "lan0", "type", "veth", "peer", "name", "eth0", "netns",
                                 lan_->name()}),
                    node_->Exec({"ip", "addr", "add", "192.168.1.1/24", "dev", "lan0"}),
                    node_->Exec({"ip", "link", "set", "lan0", "up"}),
                    lan_->Exec({"ip", "addr", "add", "192.168.1.10/24", "dev", "eth0"}),
                    lan_->Exec({"ip", "link", "set", "eth0", "up"}),
                    lan_->Exec({"sysctl", "-q", "-w", "net.ipv4.icmp_echo_ignore_all=1"}),
                    responder_.Start(lan_->name())}) {
      ASSERT_FALSE(e) << e.Message();
    }
  }

  // Runs body on a thread inside "node", with the peer and the glue set up
  // (not started) around it.
  void InNode(const std::function<void()>& body) {
    Error e = halvern::nstest::InNamespace(node_->name(), [&]() -> Error {
      Up();
      if (!HasFatalFailure()) body();
      Down();
      return Error();
    });
    ASSERT_FALSE(e) << e.Message();
  }

  void Up() {
    peer_ = std::make_unique<NetnsPeer>(nullptr, 1280);
    ASSERT_TRUE(peer_->ok()) << peer_->error();
    tun_ = TunName();
    auto host = wireguard::LinuxTun::Create("ghost0", 1280, /*offloads=*/false);
    ASSERT_TRUE(host.ok()) << host.error().Message();
    for (Error e : {halvern::nstest::Run({"ip", "-n", peer_->ns(), "addr", "add", "100.64.0.9/32", "dev", tun_}),
                    halvern::nstest::Run({"ip", "-n", peer_->ns(), "route", "add", "100.64.0.0/10", "dev", tun_, "src",
                                 "100.64.0.9"}),
                    halvern::nstest::Run({"ip", "-n", peer_->ns(), "route", "add", "192.168.1.0/24", "dev", tun_, "src",
                                 "100.64.0.9"}),
                    node_->Exec({"ip", "addr", "add", "100.64.0.5/32", "dev", "ghost0"}),
                    node_->Exec({"ip", "link", "set", "ghost0", "up"}),
                    node_->Exec({"ip", "route", "add", "100.100.100.100/32", "dev", "ghost0", "src", "100.64.0.5"})}) {
      ASSERT_FALSE(e) << e.Message();
    }
    auto tun = peer_->tun;
    nstest::HarnessOptions o;
    o.with_peer = false;
    o.with_dns = true;
    o.device = *host;
    o.mesh_sink = [tun, this](std::span<const uint8_t> b) {
      echoes_.Note(b);
      (void)tun->WritePackets(std::vector<tcpip::PacketBufferPtr>{tcpip::NewPacketBufferFrom(b)});
    };
    h_ = std::make_unique<nstest::Harness>(o);
    h_->ns->ForwardTCPDialTimeout = 2 * kSecond;
    kernel_ = std::make_unique<KernelSide>(h_.get(), &echoes_);
  }
  void Down() {
    if (peer_ && peer_->tun) peer_->tun->Attach(nullptr);
    h_.reset();
    kernel_.reset();
    peer_.reset();
  }
  std::string TunName() {
    // The namespace holds lo and the TUN only.
    const std::string out = peer_->tmp() + "/links";
    (void)interop::Run({"ip", "-n", peer_->ns(), "-o", "link", "show"}, "", out);
    const std::string text = interop::ReadFile(out);
    for (size_t at = 0; (at = text.find(": ", at)) != std::string::npos;) {
      const size_t end = text.find_first_of(":@", at + 2);
      const std::string name = text.substr(at + 2, end - at - 2);
      if (name != "lo") return name;
      at = text.find('\n', at);
      if (at == std::string::npos) break;
    }
    return "";
  }
  void StartGlue() {
    h_->SetSelf({"192.168.1.0/24"});
    h_->Start(nullptr);
    peer_->tun->Attach(kernel_.get());
  }
  // argv run in the peer's namespace; its exit status as 0 or 1.
  int InPeer(std::vector<std::string> argv, const std::string& out = "") {
    return interop::Run(peer_->In(std::move(argv)), "", out);
  }
  // How curl from the peer ended: "exit status N", or "" on success.
  std::string CurlExit(const std::string& url) {
    Error e = halvern::nstest::Run(peer_->In({"curl", "-sS", "--max-time", "30", "-o", "/dev/null", url}));
    if (!e) return "";
    const std::string m = e.Message();
    const size_t at = m.find("exit status ");
    return at == std::string::npos ? m : m.substr(at, m.find_first_not_of("0123456789", at + 12) - at);
  }
  std::string Diagnostics() {
    return Sprintf("from kernel %d (passed %d), to kernel %d\n%s", kernel_->delivered.load(),
                   kernel_->accepted.load(), h_->mesh_out.load(), h_->logs.All());
  }

  std::optional<halvern::nstest::Namespace> node_, lan_;
  ping::EchoResponder responder_;
  EchoLog echoes_;
  std::unique_ptr<NetnsPeer> peer_;
  std::string tun_;
  std::unique_ptr<nstest::Harness> h_;
  std::unique_ptr<KernelSide> kernel_;
};

TEST_F(NetstackInterop, CurlReachesAllowedLoopbackPortsOnlyAndTheServerLearnsThePeer) {
  InNode([&] {
    auto pick = netio::ListenTCP(netip::MustParseAddrPort("127.0.0.1:0"));
    ASSERT_TRUE(pick.ok());
    const uint16_t port = (*pick)->LocalAddr().ip.port();
    (void)(*pick)->Close();
    const std::string dir = peer_->tmp() + "/www";
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    {
      std::ofstream f(dir + "/hello.txt");
      f << "hello from loopback\n";
    }
    halvern::nstest::Process http = interop::Spawn(
        {"python3", "-m", "http.server", std::to_string(port), "--bind", "127.0.0.1", "--directory", dir});
    ASSERT_TRUE(WaitListening(*node_, "-ltn", port)) << "http.server did not start";

    // A loopback server that asks the proxy map who stands behind each
    // connection it accepts, and answers with that.
    auto who = netio::ListenTCP(netip::MustParseAddrPort("127.0.0.1:0"));
    ASSERT_TRUE(who.ok());
    const uint16_t who_port = (*who)->LocalAddr().ip.port();
    Mutex mu;
    std::vector<netip::AddrPort> seen;
    Task server = Go("whois-server", [&, l = *who] {
      for (;;) {
        auto c = l->Accept();
        if (!c.ok()) return;
        const netip::AddrPort remote = (*c)->RemoteAddr().ip;
        {
          MutexLock lk(mu);
          seen.push_back(remote);
        }
        std::string req;
        std::vector<uint8_t> buf(4096);
        while (req.find("\r\n\r\n") == std::string::npos) {
          auto n = (*c)->Read(buf);
          if (!n.ok()) break;
          req.append(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
        }
        auto [mesh, ok] = h_->pm->WhoIsIPPort("tcp", remote);
        const std::string body = ok ? mesh.String() : "unknown";
        const std::string resp = Sprintf("HTTP/1.0 200 OK\r\nContent-Length: %d\r\n\r\n%s", body.size(), body);
        (void)(*c)->Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(resp.data()), resp.size()));
        (void)(*c)->Close();
      }
    });

    h_->ns->loopback_forward_ports = {port, who_port};
    StartGlue();
    const std::string out = peer_->tmp() + "/body";
    EXPECT_EQ(InPeer({"curl", "-sS", "--max-time", "30", "-o", out,
                      "http://100.64.0.5:" + std::to_string(port) + "/hello.txt"}),
              0);
    EXPECT_EQ(interop::ReadFile(out), "hello from loopback\n") << Diagnostics();

    EXPECT_EQ(InPeer({"curl", "-sS", "--max-time", "30", "-o", out,
                      "http://100.64.0.5:" + std::to_string(who_port) + "/"}),
              0);
    EXPECT_EQ(interop::ReadFile(out), "100.64.0.9") << Diagnostics();
    // The identity lives exactly as long as the forwarded connection.
    netip::AddrPort last;
    {
      MutexLock lk(mu);
      ASSERT_EQ(seen.size(), 1u);
      last = seen.back();
    }
    EXPECT_EQ(last.addr(), netip::MustParseAddr("127.0.0.1"));
    const Time give_up = Time::Now().Add(30 * kSecond);
    while (h_->pm->WhoIsIPPort("tcp", last).second && Time::Now().Before(give_up)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_FALSE(h_->pm->WhoIsIPPort("tcp", last).second);

    // Another loopback port of this host is not reachable from the mesh:
    // refused at once (curl's "could not connect"), not left to time out.
    EXPECT_EQ(CurlExit("http://100.64.0.5:" + std::to_string(port + 1) + "/"), "exit status 7");
    (void)(*who)->Close();
    server.Join();
  });
}

TEST_F(NetstackInterop, LanHostEchoesHundredMiBEachWayThroughHalfClose) {
  InNode([&] {
    // cat echoes until the client's FIN reaches it, then socat passes the
    // rest and its own FIN on.
    halvern::nstest::Process echo =
        interop::Spawn(lan_->ExecArgv({"socat", "-t", "120", "TCP-LISTEN:7000,reuseaddr,fork", "EXEC:cat"}));
    ASSERT_TRUE(WaitListening(*lan_, "-ltn", 7000));
    StartGlue();
    const std::string in = peer_->tmp() + "/in.bin", out = peer_->tmp() + "/out.bin";
    interop::WritePatternFile(in, size_t{100} << 20, 62);
    // The client sends everything, half-closes, and reads until the host's FIN.
    ASSERT_EQ(InPeer({"socat", "-t", "120", "OPEN:" + in + ",rdonly!!CREATE:" + out, "TCP:192.168.1.10:7000"}), 0)
        << Diagnostics();
    struct stat st {};
    ASSERT_EQ(stat(out.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, off_t{100} << 20);
    EXPECT_EQ(interop::Sha256File(out, peer_->tmp()), interop::Sha256File(in, peer_->tmp()));
    // The flow's subnet reference is given back once it ends.
    const Time give_up = Time::Now().Add(30 * kSecond);
    while (h_->ns->ConnsOpenBySubnetIPForTest(kLanHost) != 0 && Time::Now().Before(give_up)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(h_->ns->ConnsOpenBySubnetIPForTest(kLanHost), 0);
  });
}

TEST_F(NetstackInterop, UnreachableLanTargetGetsResetWithoutSynAck) {
  InNode([&] {
    StartGlue();
    struct Case {
      std::string what;
      netip::Addr addr;
      int port;
    };
    for (const Case& c : {Case{"closed port (the host resets the dial)", kLanHost, 9},
                          Case{"no host (the dial times out)", kDeadHost, 80}}) {
      Tcpdump cap(*peer_, tun_, {"tcp", "and", "host", c.addr.String()});
      ASSERT_TRUE(cap.ready()) << c.what;
      EXPECT_EQ(CurlExit(Sprintf("http://%s:%d/", c.addr.String(), c.port)), "exit status 7") << c.what;
      const std::string lines = cap.Stop();
      int syns = 0, synacks = 0, resets = 0;
      const std::string from = Sprintf("IP %s.%d > 100.64.0.9.", c.addr.String(), c.port);
      const std::string to = Sprintf("> %s.%d: ", c.addr.String(), c.port);
      for (size_t at = 0, end; at < lines.size(); at = end + 1) {
        end = lines.find('\n', at);
        if (end == std::string::npos) end = lines.size();
        const std::string line = lines.substr(at, end - at);
        if (line.find(to) != std::string::npos && line.find("Flags [S]") != std::string::npos) syns++;
        if (line.find(from) == std::string::npos) continue;
        if (line.find("Flags [S.]") != std::string::npos) synacks++;
        if (line.find("Flags [R") != std::string::npos) resets++;
      }
      EXPECT_GE(syns, 1) << c.what << "\n" << lines;
      EXPECT_EQ(synacks, 0) << c.what << "\n" << lines;
      EXPECT_GE(resets, 1) << c.what << "\n" << lines << Diagnostics();
    }
  });
}

TEST_F(NetstackInterop, DigAtTheServiceAddressOverUDPAndTCP) {
  InNode([&] {
    halvern::nstest::Process dnsmasq = interop::Spawn(lan_->ExecArgv(
        {"dnsmasq", "-k", "--conf-file=/dev/null", "--no-resolv", "--no-hosts", "--bind-interfaces",
         "--listen-address=192.168.1.10", "--address=/lan.test/192.168.1.20", "--user=root",
         "--pid-file=" + peer_->tmp() + "/dnsmasq.pid"}));
    ASSERT_TRUE(WaitListening(*lan_, "-lun", 53)) << "dnsmasq did not start";
    // a.example. is answered by the resolver itself, lan.test. by dnsmasq.
    dns::Config c;
    c.Routes.emplace()[dnsname::FQDN("example.")];
    (*c.Routes)[dnsname::FQDN("lan.test.")].emplace().push_back(dnstype::Resolver{.Addr = "192.168.1.10"});
    c.Hosts.emplace()[dnsname::FQDN("a.example.")].emplace().push_back(netip::MustParseAddr("100.64.0.1"));
    ASSERT_FALSE(h_->dnsm->Set(c));
    StartGlue();
    const std::string out = peer_->tmp() + "/dig";
    for (const char* transport : {"+notcp", "+tcp"}) {
      for (auto [name, want] : {std::pair{"a.example.", "100.64.0.1\n"}, std::pair{"www.lan.test.", "192.168.1.20\n"}}) {
        EXPECT_EQ(interop::Run(node_->ExecArgv({"dig", "@100.100.100.100", "+short", "+time=5", "+tries=1", transport,
                                                name, "A"}),
                               "", out),
                  0)
            << transport << " " << name;
        EXPECT_EQ(interop::ReadFile(out), want) << transport << " " << name << "\n" << Diagnostics();
      }
    }
  });
}

TEST_F(NetstackInterop, UdpToLanEchoComesBack) {
  InNode([&] {
    halvern::nstest::Process echo = interop::Spawn(lan_->ExecArgv({"socat", "UDP-LISTEN:7001,reuseaddr", "PIPE"}));
    ASSERT_TRUE(WaitListening(*lan_, "-lun", 7001));
    StartGlue();
    const std::string in = peer_->tmp() + "/udp.in", out = peer_->tmp() + "/udp.out";
    {
      std::ofstream f(in);
      f << "one datagram through the glue\n";
    }
    ASSERT_EQ(InPeer({"socat", "-t", "2", "OPEN:" + in + ",rdonly!!CREATE:" + out, "UDP:192.168.1.10:7001"}), 0);
    EXPECT_EQ(interop::ReadFile(out), "one datagram through the glue\n") << Diagnostics();
  });
}

TEST_F(NetstackInterop, PingReachesLanHostAndNotADeadOne) {
  InNode([&] {
    StartGlue();
    // The node's namespace refuses unprivileged ping sockets, so the glue
    // falls back to a raw socket.
    EXPECT_EQ(InPeer({"ping", "-n", "-c", "1", "-W", "5", kLanHost.String()}), 0) << Diagnostics();
    ping::SeenRequest at_host;
    EXPECT_TRUE(responder_.seen.TryRecv(&at_host)) << "the LAN host saw no echo request";
    std::optional<EchoSeen> request, reply;
    for (const EchoSeen& e : echoes_.Requests()) {
      if (e.dst == kLanHost) request = e;
    }
    for (const EchoSeen& e : echoes_.Replies()) {
      if (e.src == kLanHost) reply = e;
    }
    ASSERT_TRUE(request && reply);
    EXPECT_EQ(reply->dst, netip::MustParseAddr("100.64.0.9"));
    EXPECT_EQ(reply->ip_id, uint16_t(~request->ip_id)) << "identification inverted";

    EXPECT_NE(InPeer({"ping", "-n", "-c", "1", "-W", "5", kDeadHost.String()}), 0);
    for (const EchoSeen& e : echoes_.Replies()) EXPECT_NE(e.src, kDeadHost);
    EXPECT_EQ(h_->logs.Count("sendOutboundUserPing: ping to 192.168.1.11 failed"), 1) << Diagnostics();
  });
}

}  // namespace
}  // namespace halvern::netstack
