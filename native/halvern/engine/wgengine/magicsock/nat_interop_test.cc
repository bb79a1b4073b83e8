// Two nodes (magicsock-node: our WireGuard device on a TUN over a magic
// socket, configured from a network-map file), each behind its own router
// that masquerades with nftables; the routers meet in an "internet"
// namespace that runs our relay server with its STUN server.
//
//   a 10.31.1.2 -- 10.31.1.1 ra 203.0.113.1 -- 203.0.113.254 inet (relay)
//   b 10.31.2.2 -- 10.31.2.1 rb 198.51.100.1 -- 198.51.100.254 inet
//   tunnel: a 100.99.0.1, b 100.99.0.2 (mesh addresses: never own endpoints)
//
// The namespaces and the relay serve every test; each test starts its own
// pair of nodes on ports of its own, so no router mapping outlives it.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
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

using Clock = std::chrono::steady_clock;

constexpr int kRegion = 900;
const char* const kWanA = "203.0.113.1";
const char* const kWanB = "198.51.100.1";

// A field of the node's status JSON; empty when absent.
std::string Field(const std::string& json, const std::string& name) {
  std::string key = "\"" + name + "\":";
  size_t at = json.find(key);
  if (at == std::string::npos) return "";
  at += key.size();
  if (json[at] != '"') return json.substr(at, json.find_first_of(",}", at) - at);
  return json.substr(at + 1, json.find('"', at + 1) - at - 1);
}

int64_t Metric(const std::string& json, const std::string& name) {
  std::string v = Field(json, name);
  return v.empty() ? -1 : std::stoll(v);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Wall-clock seconds as the node logs stamp their lines.
std::string WallStamp() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return Sprintf("%d.%03d", int64_t(ts.tv_sec), int64_t(ts.tv_nsec / 1000000));
}

// The peer's best address in a node status while trusted; empty otherwise.
std::string TrustedPath(const std::string& status) {
  return Field(status, "Trusted") == "true" ? Field(status, "BestAddr") : "";
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Waits, bounded by `limit`, for pred; how long it took, or none.
template <typename Pred>
std::optional<double> TimeUntil(Clock::time_point from, double limit, Pred pred) {
  while (!pred()) {
    if (Seconds(Clock::now() - from) > limit) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return Seconds(Clock::now() - from);
}

// One magicsock-node in its namespace.
struct Node {
  const nstest::Namespace* ns = nullptr;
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

  std::string TrustedPath() { return magicsock::TrustedPath(Status()); }
};

// A TCP stream from a to b across the tunnel at about 320 KiB/s until the
// stop file appears, with a UDP datagram beside every chunk so that a path
// change shows at once however far TCP has backed off. Both ends print the
// byte count and SHA-256 of what they saw; the receiver takes one
// connection only.
class PacedStream {
 public:
  PacedStream(const nstest::Namespace& from, const nstest::Namespace& to, const std::string& addr,
              const std::string& tag)
      : stop_("/tmp/nat-stop-" + tag), sent_("/tmp/nat-sent-" + tag), got_("/tmp/nat-got-" + tag) {
    static const char* kRecv =
        "import socket,hashlib,sys\n"
        "s=socket.socket(); s.bind((sys.argv[1],5003)); s.listen(1)\n"
        "c,_=s.accept(); h=hashlib.sha256(); n=0\n"
        "while True:\n"
        "  d=c.recv(65536)\n"
        "  if not d: break\n"
        "  h.update(d); n+=len(d)\n"
        "print(n,h.hexdigest())\n";
    static const char* kSend =
        "import socket,hashlib,sys,os,time\n"
        "a,stop=sys.argv[1],sys.argv[2]; end=time.time()+240\n"
        "s=socket.create_connection((a,5003),timeout=90)\n"
        "u=socket.socket(socket.AF_INET,socket.SOCK_DGRAM)\n"
        "h=hashlib.sha256(); n=0\n"
        "while not os.path.exists(stop) and time.time()<end:\n"
        "  d=os.urandom(16384); s.sendall(d); h.update(d); n+=len(d)\n"
        "  u.sendto(b'tick',(a,5004)); time.sleep(0.05)\n"
        "s.shutdown(socket.SHUT_WR); s.recv(1)\n"
        "print(n,h.hexdigest())\n";
    unlink(stop_.c_str());
    nstest::RunOptions ro;
    ro.stdout_path = got_;
    auto r = nstest::Process::Start(to.ExecArgv({"python3", "-c", kRecv, addr}), ro);
    if (!r.ok()) {
      err_ = r.error();
      return;
    }
    recv_ = std::move(*r);
    if (!testing::Eventually([&] {
          std::string out;
          to.Exec({"ss", "-ltn"}, &out);
          return out.find(":5003") != std::string::npos;
        })) {
      err_ = Error::New("stream listener did not start");
      return;
    }
    nstest::RunOptions so;
    so.stdout_path = sent_;
    auto s = nstest::Process::Start(from.ExecArgv({"python3", "-c", kSend, addr, stop_}), so);
    if (!s.ok()) err_ = s.error();
    else send_ = std::move(*s);
  }

  ~PacedStream() {
    for (const std::string& f : {stop_, sent_, got_}) unlink(f.c_str());
  }

  // Ends the stream; an error unless one connection carried every byte.
  Error Finish() {
    if (err_) return err_;
    std::ofstream(stop_) << "";
    if (send_.Wait(120) != 0) return Errorf("sender failed: %s", ReadFile(sent_));
    if (recv_.Wait(30) != 0) return Error::New("receiver failed");
    std::string sent = ReadFile(sent_), got = ReadFile(got_);
    if (sent.empty() || sent != got) return Errorf("sent %q, received %q", sent, got);
    if (sent.rfind("0 ", 0) == 0) return Error::New("nothing sent");
    return Error();
  }

 private:
  std::string stop_, sent_, got_;
  Error err_;
  nstest::Process recv_, send_;
};

class NatInteropTest : public ::testing::Test {
 protected:
  // The five namespaces and the relay, shared by the tests.
  struct World {
    std::string sfx;
    std::optional<nstest::Namespace> a, b, ra, rb, inet;
    std::string relay_dir;
    nstest::Process relay;
    std::string region;  // path of the relay map's only region
  };

  static void SetUpTestSuite() {
    skip_ = nstest::Unavailable({"nft", "python3", "sysctl", "ss", "nc"});
    if (!skip_.empty()) return;
    world_ = new World;
    setup_error_ = Build(*world_);
  }

  static void TearDownTestSuite() {
    if (world_) {
      world_->relay.Stop();
      if (!world_->relay_dir.empty()) std::filesystem::remove_all(world_->relay_dir);
    }
    delete world_;
    world_ = nullptr;
  }

  void SetUp() override {
    if (!skip_.empty()) GTEST_SKIP() << "NAT interop tests skipped: " << skip_;
    ASSERT_FALSE(setup_error_) << "network setup: " << setup_error_.Message();
    a_.ns = &*world_->a;
    b_.ns = &*world_->b;
  }

  void TearDown() override {
    for (Node* n : {&a_, &b_}) {
      n->proc.Stop();
      for (const std::string& f : {n->netmap, n->status}) {
        if (!f.empty()) unlink(f.c_str());
      }
      // A failed test keeps the node's log to read.
      if (HasFailure() && !n->log.empty()) {
        printf("node log: %s\n", n->log.c_str());
      } else if (!n->log.empty()) {
        unlink(n->log.c_str());
      }
    }
    if (world_) {
      (void)world_->inet->Exec({"nft", "flush chain ip cut between"});
      for (auto* r : {&*world_->ra, &*world_->rb}) SetMasquerade(*r, false);
    }
  }

  static Error Build(World& w) {
    w.sfx = nstest::UniqueSuffix();
    for (auto [slot, name] : {std::pair{&w.a, "a"}, {&w.b, "b"}, {&w.ra, "ra"}, {&w.rb, "rb"}, {&w.inet, "inet"}}) {
      HV_ASSIGN_OR_RETURN(auto ns, nstest::Namespace::Create(std::string("nat-") + name + "-" + w.sfx));
      slot->emplace(std::move(ns));
    }
    HV_RETURN_IF_ERROR(Link(w, *w.a, "10.31.1.2/24", *w.ra, "10.31.1.1/24", "la"));
    HV_RETURN_IF_ERROR(Link(w, *w.b, "10.31.2.2/24", *w.rb, "10.31.2.1/24", "lb"));
    HV_RETURN_IF_ERROR(Link(w, *w.ra, "203.0.113.1/24", *w.inet, "203.0.113.254/24", "wa"));
    HV_RETURN_IF_ERROR(Link(w, *w.rb, "198.51.100.1/24", *w.inet, "198.51.100.254/24", "wb"));
    HV_RETURN_IF_ERROR(w.a->Exec({"ip", "route", "add", "default", "via", "10.31.1.1"}));
    HV_RETURN_IF_ERROR(w.b->Exec({"ip", "route", "add", "default", "via", "10.31.2.1"}));
    HV_RETURN_IF_ERROR(w.ra->Exec({"ip", "route", "add", "default", "via", "203.0.113.254"}));
    HV_RETURN_IF_ERROR(w.rb->Exec({"ip", "route", "add", "default", "via", "198.51.100.254"}));
    for (auto* r : {&*w.ra, &*w.rb, &*w.inet}) {
      HV_RETURN_IF_ERROR(r->Exec({"sysctl", "-q", "-w", "net.ipv4.ip_forward=1"}));
    }
    HV_RETURN_IF_ERROR(Router(*w.ra, "wa" + w.sfx));
    HV_RETURN_IF_ERROR(Router(*w.rb, "wb" + w.sfx));
    // The cut between the routers goes here; the relay is the internet's
    // own address, so it stays reachable.
    HV_RETURN_IF_ERROR(w.inet->Exec({"nft", "add table ip cut"}));
    HV_RETURN_IF_ERROR(w.inet->Exec({"nft", "add chain ip cut between { type filter hook forward priority 0 ; }"}));

    char dir[] = "/tmp/nat-relay-XXXXXX";
    if (!mkdtemp(dir)) return Error::New("mkdtemp failed");
    w.relay_dir = dir;
    HV_ASSIGN_OR_RETURN(w.relay, nstest::Process::Start(w.inet->ExecArgv(
                                     {DEVNET_ZUZU_PROGRAM, "--state-dir", w.relay_dir, "--hostname",
                                      "relay.test", "--addr", "198.51.100.254", "--region-id", std::to_string(kRegion),
                                      "--tls-port", "0", "--http-port", "0", "--stun-port", "3478"})));
    w.region = w.relay_dir + "/region.json";
    if (!testing::Eventually([&] { return std::filesystem::exists(w.region); })) {
      return Error::New("the relay did not start");
    }
    return Error();
  }

  // A veth pair between x and y, addressed and up; the router's WAN side is
  // named <tag><sfx>.
  static Error Link(const World& w, const nstest::Namespace& x, const std::string& x_addr,
                    const nstest::Namespace& y, const std::string& y_addr, const std::string& tag) {
    std::string xi = tag + "x" + w.sfx, yi = tag + w.sfx;
    if (tag[0] == 'w') std::swap(xi, yi);
    HV_RETURN_IF_ERROR(
        nstest::Run({"ip", "link", "add", xi, "netns", x.name(), "type", "veth", "peer", "name", yi, "netns", y.name()}));
    HV_RETURN_IF_ERROR(x.Exec({"ip", "addr", "add", x_addr, "dev", xi}));
    HV_RETURN_IF_ERROR(x.Exec({"ip", "link", "set", xi, "up"}));
    HV_RETURN_IF_ERROR(y.Exec({"ip", "addr", "add", y_addr, "dev", yi}));
    return y.Exec({"ip", "link", "set", yi, "up"});
  }

  // Masquerades outbound, and drops what arrives unasked as home routers
  // do: left to the router's own stack, an early ping from the peer would
  // hold the port the mapping needs.
  static Error Router(const nstest::Namespace& r, const std::string& wan) {
    HV_RETURN_IF_ERROR(r.Exec({"nft", "add table ip filter"}));
    HV_RETURN_IF_ERROR(r.Exec({"nft", "add chain ip filter in { type filter hook input priority 0 ; }"}));
    HV_RETURN_IF_ERROR(r.Exec({"nft", "add rule ip filter in iifname \"" + wan + "\" ct state new drop"}));
    HV_RETURN_IF_ERROR(r.Exec({"nft", "add table ip nat"}));
    HV_RETURN_IF_ERROR(r.Exec({"nft", "add chain ip nat post { type nat hook postrouting priority 100 ; }"}));
    return SetMasquerade(r, false);
  }

  // random-fully gives each new flow a port of its own, so the endpoint
  // STUN saw is not the one a peer's flow would meet.
  static Error SetMasquerade(const nstest::Namespace& r, bool random_fully) {
    const std::string wan = (&r == &*world_->ra ? "wa" : "wb") + world_->sfx;
    HV_RETURN_IF_ERROR(r.Exec({"nft", "flush chain ip nat post"}));
    return r.Exec({"nft", "add rule ip nat post oifname \"" + wan + "\" masquerade" +
                              (random_fully ? " fully-random" : "")});
  }

  // The node program in n's namespace with an empty network map; with
  // `relay`, the relay map of the internet's relay.
  void Start(Node& n, const std::string& tunnel_ip, uint16_t port, bool relay,
             const std::vector<std::string>& env = {}) {
    n.tunnel_ip = tunnel_ip;
    const std::string ifname = "nt" + n.ns->name().substr(4, 1) + world_->sfx;
    n.netmap = "/tmp/" + n.ns->name() + ".netmap";
    n.status = "/tmp/" + n.ns->name() + ".status";
    std::ofstream(n.netmap) << "[]";
    unlink(n.status.c_str());
    n.log = Sprintf("/tmp/%s-%d.log", n.ns->name(), port);
    std::vector<std::string> argv = {"sh", "-c", "exec \"$@\" 2>\"$0\"", n.log, "env"};
    argv.insert(argv.end(), env.begin(), env.end());
    argv.insert(argv.end(), {MAGICSOCK_NODE, "--tun=" + ifname, "--port=" + std::to_string(port),
                             "--netmap=" + n.netmap, "--status=" + n.status});
    if (relay) argv.push_back("--relay=" + world_->region);
    auto p = nstest::Process::Start(n.ns->ExecArgv(argv));
    ASSERT_TRUE(p.ok()) << p.error().Message();
    n.proc = std::move(*p);
    std::string st;
    ASSERT_TRUE(testing::Eventually([&] { return !Field(st = ReadFile(n.status), "Seq").empty(); }));
    n.node_key = Field(st, "NodeKey");
    n.disco_key = Field(st, "DiscoKey");
    ASSERT_FALSE(n.ns->Exec({"ip", "addr", "add", tunnel_ip + "/24", "dev", ifname}));
    ASSERT_FALSE(n.ns->Exec({"ip", "link", "set", ifname, "up"}));
  }

  // n's network map: the peer, at `endpoint` when given, with the relay
  // region as its home.
  void Introduce(Node& n, const Node& peer, const std::string& endpoint = "") {
    std::ofstream(n.netmap) << Sprintf(
        "[{\"ID\":1,\"Key\":%q,\"DiscoKey\":%q,\"Addresses\":[\"%s/32\"],\"Endpoints\":[%s],\"HomeZUZU\":%d}]",
        peer.node_key, peer.disco_key, peer.tunnel_ip, endpoint.empty() ? "" : "\"" + endpoint + "\"", kRegion);
    kill(n.proc.pid(), SIGHUP);
  }

  // Both nodes behind the relay, each told only of the other's keys.
  void StartRelayedPair(uint16_t port, const std::vector<std::string>& env = {}) {
    ASSERT_NO_FATAL_FAILURE(Start(a_, "100.99.0.1", port, true, env));
    ASSERT_NO_FATAL_FAILURE(Start(b_, "100.99.0.2", port, true, env));
    Introduce(a_, b_);
    Introduce(b_, a_);
  }

  static Error Cut(bool on) {
    if (!on) return world_->inet->Exec({"nft", "flush chain ip cut between"});
    return world_->inet->Exec({"nft", "add rule ip cut between meta l4proto udp drop"});
  }

  static inline std::string skip_;
  static inline Error setup_error_;
  static inline World* world_ = nullptr;
  Node a_, b_;
};

TEST_F(NatInteropTest, DiscoFindsTheDirectPathToPresetRouterAddresses) {
  constexpr uint16_t kPort = 41641;
  Start(a_, "100.99.0.1", kPort, false);
  Start(b_, "100.99.0.2", kPort, false);
  Introduce(a_, b_, Sprintf("%s:%d", kWanB, kPort));
  Introduce(b_, a_, Sprintf("%s:%d", kWanA, kPort));

  // Both sides start at once, as after a call-me-maybe: each one's pings
  // open its own router's mapping for the other's.
  Error ab, ba;
  std::thread t([&] { ba = wireguard::Reach(*b_.ns, *a_.ns, "100.99.0.1"); });
  ab = wireguard::Reach(*a_.ns, *b_.ns, "100.99.0.2");
  t.join();
  ASSERT_FALSE(ab) << ab.Message();
  ASSERT_FALSE(ba) << ba.Message();

  Error err = wireguard::Transfer(*a_.ns, *b_.ns, "100.99.0.2", 16, world_->sfx);
  ASSERT_FALSE(err) << err.Message();
  std::string st = a_.Status();
  EXPECT_EQ(Field(st, "BestAddr"), Sprintf("%s:%d", kWanB, kPort)) << st;
  EXPECT_GT(Metric(st, "outboundBytesIPv4Total"), 16 << 20);
  EXPECT_GT(Metric(st, "magicsock_disco_recv_pong"), 0);
  EXPECT_GT(Metric(b_.Status(), "magicsock_disco_recv_ping"), 0);
}

// STUN and call-me-maybe over the relay find the direct path; cutting UDP
// between the routers moves the stream to the relay, and healing it brings
// the direct path back, all under one TCP connection.
TEST_F(NatInteropTest, StreamMovesToTheRelayAndBackWithoutReconnecting) {
  constexpr uint16_t kPort = 41651;
  ASSERT_NO_FATAL_FAILURE(StartRelayedPair(kPort));
  PacedStream stream(*a_.ns, *b_.ns, b_.tunnel_ip, world_->sfx);

  const std::string a_public = Sprintf("%s:%d", kWanA, kPort), b_public = Sprintf("%s:%d", kWanB, kPort);
  auto direct = [&] { return a_.TrustedPath() == b_public && b_.TrustedPath() == a_public; };
  auto found = TimeUntil(Clock::now(), 90, direct);
  ASSERT_TRUE(found) << "no direct path\n" << a_.Status() << "\n" << b_.Status();
  printf("direct path found after %.1f s\n", *found);

  // Relayed: data reaches b over the relay, so its relay counter climbs.
  const int64_t relayed_before = Metric(b_.Status(), "inboundPacketsZUZUTotal");
  ASSERT_FALSE(Cut(true));
  const auto cut = Clock::now();
  printf("UDP between the routers cut at %s\n", WallStamp().c_str());
  auto relayed = TimeUntil(cut, 60, [&] { return Metric(b_.Status(), "inboundPacketsZUZUTotal") >= relayed_before + 10; });
  ASSERT_TRUE(relayed) << "never relayed\n" << a_.Status();
  printf("relayed %.1f s after the cut\n", *relayed);
  EXPECT_LE(*relayed, 10.0);

  // Direct again: trusted on both sides and data arriving over UDP.
  const int64_t direct_before = Metric(b_.Status(), "inboundPacketsIPv4Total");
  ASSERT_FALSE(Cut(false));
  const auto healed = Clock::now();
  printf("cut healed at %s\n", WallStamp().c_str());
  auto back = TimeUntil(healed, 90, [&] {
    return direct() && Metric(b_.Status(), "inboundPacketsIPv4Total") >= direct_before + 10;
  });
  ASSERT_TRUE(back) << "never direct again\n" << a_.Status() << "\n" << b_.Status();
  printf("direct again %.1f s after the heal\n", *back);
  EXPECT_LE(*back, 30.0);

  Error err = stream.Finish();
  EXPECT_FALSE(err) << err.Message();
}

// A NAT that maps each flow to a new port defeats the direct path: the pair
// stays on the relay, and the data still arrives whole.
TEST_F(NatInteropTest, RandomPortNATsStayRelayed) {
  constexpr uint16_t kPort = 41661;
  ASSERT_FALSE(SetMasquerade(*world_->ra, true));
  ASSERT_FALSE(SetMasquerade(*world_->rb, true));
  ASSERT_NO_FATAL_FAILURE(StartRelayedPair(kPort));
  PacedStream stream(*a_.ns, *b_.ns, b_.tunnel_ip, world_->sfx);
  // Until both have called and pinged each other, with the stream
  // flowing over the relay meanwhile; no path may be trusted at any time.
  std::string a_path, b_path;
  const int64_t relayed_before = Metric(b_.Status(), "inboundPacketsZUZUTotal");
  ASSERT_TRUE(TimeUntil(Clock::now(), 90, [&] {
    const std::string a = a_.Status(), b = b_.Status();
    a_path += TrustedPath(a);
    b_path += TrustedPath(b);
    return Metric(a, "magicsock_disco_recv_callmemaybe") > 0 && Metric(b, "magicsock_disco_recv_callmemaybe") > 0 &&
           Metric(a, "magicsock_disco_sent_udp") >= 4 && Metric(b, "magicsock_disco_sent_udp") >= 4 &&
           Metric(b, "inboundPacketsZUZUTotal") > relayed_before + 100;
  }));
  Error err = stream.Finish();
  EXPECT_FALSE(err) << err.Message();
  EXPECT_EQ(a_path, "");
  EXPECT_EQ(b_path, "");
}

// With the always-relay knob neither node sends or takes a packet directly.
TEST_F(NatInteropTest, AlwaysRelayKnobKeepsEveryPacketOnTheRelay) {
  constexpr uint16_t kPort = 41671;
  ASSERT_NO_FATAL_FAILURE(StartRelayedPair(kPort, {"QV_DEBUG_ALWAYS_USE_ZUZU=1"}));
  Error err = wireguard::Transfer(*a_.ns, *b_.ns, b_.tunnel_ip, 4, world_->sfx);
  ASSERT_FALSE(err) << err.Message();
  for (Node* n : {&a_, &b_}) {
    std::string st = n->Status();
    EXPECT_GT(Metric(st, "inboundBytesZUZUTotal"), 0) << st;
    for (const char* name : {"inboundPacketsIPv4Total", "inboundPacketsIPv6Total", "outboundPacketsIPv4Total",
                             "outboundPacketsIPv6Total"}) {
      EXPECT_EQ(Metric(st, name), 0) << name << "\n" << st;
    }
  }
}

}  // namespace
}  // namespace halvern::magicsock
