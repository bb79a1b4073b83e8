// WireGuard under a flood: iperf3 (one TCP stream, each direction) through
// our pair of devices joined by a veth pair between namespaces a and b, while
// a third namespace f, joined to b by a veth pair of its own, floods b's port
// at --rate datagrams a second (200,000 by default) with one kind of message
// a round:
//   mac1    handshake initiations from an identity b does not know, with a
//           valid mac1;
//   mac2    the same with a valid mac2 too, from a cookie the flooder drew
//           from b first;
//   forged  data messages naming the receiver index of b's session with a
//           (read off the veth), a counter ahead of b's window and garbage
//           after it, so that only opening them tells;
//   garbage random datagrams of random lengths;
//   replay  one of a's real data messages to b (taken off the veth), sent
//           again and again.
// The reference is the same pair with no flood, measured in the same run
// before and after each flood round, so that a machine whose load drifts
// during the run weighs on both sides of each ratio alike. During each
// handshake flood round a fresh session is started (a's device restarted)
// and the time until a TCP connection through the tunnel completes is
// printed as handshake_during_flood_s=.
//
// Output: each round's Mbit/s toward b (the flooded device receives the
// data) and from b (it sends), ratio_<flood>_receive= and
// ratio_<flood>_send= (each direction over the mean of that direction in the
// two references around it), and as the last line ratio=<the lowest of
// them>; ratio=nan with exit status 1 after any failure.
//
//   wireguard_under_flood [--seconds N] [--rate N]
//
// Needs root, /dev/net/tun and iperf3. The program runs itself inside the
// namespaces: --device hosts our device (our_device.h), --flood the flooder,
// which sends only to the address it is given inside the bench's namespaces,
// at most --rate × --seconds datagrams, and stops at its deadline.
#include <arpa/inet.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iostream>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "our_device.h"
#include "side_program.h"
#include "tunnel_pair.h"
#include "base/hex.h"
#include "base/sprintf.h"
#include "net/netip/netip.h"
#include "net/netio/fd.h"
#include "platform/nstest/nstest.h"
#include "platform/wireguard/cookie.h"
#include "platform/wireguard/crypto.h"
#include "platform/wireguard/noise.h"
#include "platform/wireguard/wgtest/key_text.h"
#include "util/cli/cli.h"

namespace wg = halvern::wireguard;
namespace nstest = halvern::nstest;
using halvern::Error;
using halvern::Errorf;
using halvern::Result;
using halvern::Sprintf;

namespace {

constexpr int kMTU = 1420;
constexpr int kListenPort = 51820;
constexpr int kProbePort = 5400;  // a listener in b that only completes connections
const char* const kVethAddr[2] = {"10.213.0.1", "10.213.0.2"};
const char* const kTunnelAddr[2] = {"10.215.0.1", "10.215.0.2"};
const char* const kFloodNet[2] = {"10.214.0.1", "10.214.0.2"};  // f, and b's side of it

using Clock = std::chrono::steady_clock;

// A UDP socket connected to target, or an error.
Result<int> ConnectedUdp(const std::string& target) {
  auto ap = halvern::netip::ParseAddrPort(target);
  if (!ap.ok()) return ap.error();
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Errorf("socket: %s", strerror(errno));
  sockaddr_storage ss{};
  socklen_t len = halvern::netio::ToSockaddr(*ap, &ss);
  if (connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    close(fd);
    return Errorf("connect %s: %s", target, strerror(errno));
  }
  return fd;
}

// Sends the initiation until the target, put under load by the burst, answers
// with a cookie reply, and takes the cookie: later macs carry a valid mac2.
Error DrawCookie(int fd, std::span<uint8_t> init, wg::CookieGenerator& macs) {
  for (int attempt = 0; attempt < 10; attempt++) {
    for (int i = 0; i < 300; i++) (void)send(fd, init.data(), init.size(), 0);
    pollfd p{fd, POLLIN, 0};
    while (poll(&p, 1, 1000) > 0) {
      wg::MessageCookieReply reply;
      if (recv(fd, &reply, sizeof reply, 0) == ssize_t(sizeof reply) && macs.ConsumeReply(reply, halvern::Time::Now())) {
        macs.AddMacs(init, halvern::Time::Now());
        return Error();
      }
    }
  }
  return Errorf("no cookie reply from the target");
}

enum class Flood { kNone, kMac1, kMac2, kForged, kGarbage, kReplay };

constexpr Flood kFloods[] = {Flood::kMac1, Flood::kMac2, Flood::kForged, Flood::kGarbage, Flood::kReplay};

const char* FloodName(Flood f) {
  switch (f) {
    case Flood::kNone: return "none";
    case Flood::kMac1: return "mac1";
    case Flood::kMac2: return "mac2";
    case Flood::kForged: return "forged";
    case Flood::kGarbage: return "garbage";
    case Flood::kReplay: return "replay";
  }
  return "?";
}

std::optional<Flood> FloodNamed(const std::string& name) {
  for (Flood f : kFloods) {
    if (name == FloodName(f)) return f;
  }
  return std::nullopt;
}

// The bytes of hex digits as HexEncode writes them.
std::vector<uint8_t> Unhex(const std::string& h) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) {
    out.push_back(uint8_t(halvern::HexValue(h[i]) << 4 | halvern::HexValue(h[i + 1])));
  }
  return out;
}

// The datagrams one flood sends, in turn: a single message for most kinds,
// a pool of different ones for garbage.
Result<std::vector<std::vector<uint8_t>>> FloodMessages(Flood kind, int fd, const wg::Key& peer,
                                                        const std::vector<uint8_t>& data_message) {
  if (kind == Flood::kGarbage) {
    std::mt19937 rng(std::random_device{}());
    std::vector<std::vector<uint8_t>> pool(64);
    for (auto& m : pool) {
      m.resize(std::uniform_int_distribution<size_t>(1, 1400)(rng));
      for (auto& c : m) c = uint8_t(rng());
    }
    return pool;
  }
  if (kind == Flood::kReplay) {
    if (data_message.size() < wg::kMessageKeepaliveSize) return Errorf("no data message to replay");
    return std::vector<std::vector<uint8_t>>{data_message};
  }
  if (kind == Flood::kForged) {
    // The session's receiver index, a counter far ahead of any the window
    // has seen (so that no cheaper check than opening it refuses it), and
    // garbage after it.
    if (data_message.size() < wg::kMessageKeepaliveSize) return Errorf("no data message to forge after");
    std::vector<uint8_t> forged(wg::kMessageTransportHeaderSize + 128, 0x5a);
    std::memcpy(forged.data(), data_message.data(), 8);
    wg::StoreLE64(forged.data() + 8, uint64_t{1} << 40);
    return std::vector<std::vector<uint8_t>>{forged};
  }
  wg::StaticIdentity id;
  id.private_key = wg::NewPrivateKey();
  id.public_key = wg::PublicKeyOf(id.private_key);
  id.has_key = true;
  wg::Handshake hs;
  hs.remote_static = peer;
  hs.Precompute(id);
  wg::MessageInitiation init;
  if (!wg::CreateInitiation(hs, id, 1, halvern::Time::Now(), &init)) return Errorf("no initiation");
  std::vector<uint8_t> msg(reinterpret_cast<uint8_t*>(&init), reinterpret_cast<uint8_t*>(&init) + sizeof init);
  wg::CookieGenerator macs;
  macs.Init(peer);
  macs.AddMacs(msg, halvern::Time::Now());
  if (kind == Flood::kMac2) {
    if (Error e = DrawCookie(fd, msg, macs)) return e;
  }
  return std::vector<std::vector<uint8_t>>{msg};
}

// --flood: sends --kind messages to --target at --rate a second for --seconds.
int RunFlooder(int argc, char** argv) {
  std::string target, peer_hex, message_hex;
  int rate = 0, seconds = 0;
  std::optional<Flood> kind;
  for (int i = 2; i + 1 < argc; i += 2) {
    std::string f = argv[i], v = argv[i + 1];
    if (f == "--target") target = v;
    else if (f == "--peer") peer_hex = v;
    else if (f == "--rate") rate = std::stoi(v);
    else if (f == "--seconds") seconds = std::stoi(v);
    else if (f == "--kind") kind = FloodNamed(v);
    else if (f == "--message") message_hex = v;
  }
  wg::Key peer{};
  if (!wg::KeyFromHex(peer_hex, &peer) || rate <= 0 || seconds <= 0 || !kind) {
    std::cerr << "flooder: bad arguments\n";
    return 2;
  }
  auto fd = ConnectedUdp(target);
  if (!fd.ok()) {
    std::cerr << "flooder: " << fd.error().Message() << "\n";
    return 1;
  }
  auto messages = FloodMessages(*kind, *fd, peer, Unhex(message_hex));
  if (!messages.ok()) {
    std::cerr << "flooder: " << messages.error().Message() << "\n";
    return 1;
  }
  // One sendmmsg of kBatch messages per tick.
  constexpr int kBatch = 64;
  std::vector<iovec> iov(kBatch);
  std::vector<mmsghdr> hdrs(kBatch);
  for (int i = 0; i < kBatch; i++) {
    auto& m = (*messages)[size_t(i) % messages->size()];
    iov[size_t(i)] = {m.data(), m.size()};
    hdrs[size_t(i)].msg_hdr = {};
    hdrs[size_t(i)].msg_hdr.msg_iov = &iov[size_t(i)];
    hdrs[size_t(i)].msg_hdr.msg_iovlen = 1;
  }
  const int64_t budget = int64_t(rate) * seconds;
  const auto start = Clock::now(), deadline = start + std::chrono::seconds(seconds);
  int64_t sent = 0;
  while (sent < budget && Clock::now() < deadline) {
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    const int64_t due = std::min(budget, int64_t(elapsed * rate));
    if (sent >= due) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      continue;
    }
    const int n = sendmmsg(*fd, hdrs.data(), unsigned(std::min<int64_t>(kBatch, due - sent)), 0);
    if (n > 0) sent += n;
    else sent += 1;  // a full socket buffer: that datagram is lost, as on a wire
  }
  close(*fd);
  std::cerr << Sprintf("flooder: %d messages in %.1f s\n", sent,
                       std::chrono::duration<double>(Clock::now() - start).count());
  return 0;
}

// A listening TCP socket in namespace b: the kernel completes connections
// to it, which is all the handshake probe needs.
Result<int> ProbeListener(const nstest::Namespace& b) {
  int fd = -1;
  Error e = nstest::InNamespace(b.name(), [&]() -> Error {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(kProbePort);
    inet_pton(AF_INET, kTunnelAddr[1], &sin.sin_addr);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0 || listen(fd, 64) != 0) {
      return Errorf("probe listener: %s", strerror(errno));
    }
    return Error();
  });
  if (e) return e;
  return fd;
}

// Seconds until a TCP connection from a to the probe listener completes,
// trying every half second, bounded.
Result<double> TimeToConnect(const nstest::Namespace& a, Clock::time_point from, double limit) {
  std::optional<double> took;
  Error e = nstest::InNamespace(a.name(), [&]() -> Error {
    while (std::chrono::duration<double>(Clock::now() - from).count() < limit) {
      const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      sockaddr_in sin{};
      sin.sin_family = AF_INET;
      sin.sin_port = htons(kProbePort);
      inet_pton(AF_INET, kTunnelAddr[1], &sin.sin_addr);
      (void)connect(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin);
      pollfd p{fd, POLLOUT, 0};
      int err = -1;
      socklen_t len = sizeof err;
      if (poll(&p, 1, 500) == 1) getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
      close(fd);
      if (err == 0) {
        took = std::chrono::duration<double>(Clock::now() - from).count();
        return Error();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return Error();
  });
  if (e) return e;
  if (!took) return Errorf("no connection through the tunnel within %.0f s", limit);
  return *took;
}

struct World {
  halvern::bench::VethWorld veth;  // a and b
  std::optional<nstest::Namespace> f;
  std::string sfx, self;
  wg::Key priv[2];
  std::string key_files[2];
  std::optional<nstest::Process> devices[2];
  std::vector<nstest::Process> servers;
  ~World() {
    for (auto& k : key_files) {
      if (!k.empty()) unlink(k.c_str());
    }
  }
  const nstest::Namespace& ns(int i) const { return i == 0 ? *veth.a : *veth.b; }
  std::string ifname(int i) const { return Sprintf("wuf%c%s", "ab"[i], sfx); }
};

Error StartDevice(World& w, int i) {
  w.devices[i].reset();
  auto p = nstest::Process::Start(w.ns(i).ExecArgv(
      {w.self, "--device", "--ifname", w.ifname(i), "--private-key-file", w.key_files[i], "--listen-port",
       std::to_string(kListenPort), "--peer", wg::KeyHex(wg::PublicKeyOf(w.priv[1 - i])), "--endpoint",
       Sprintf("%s:%d", kVethAddr[1 - i], kListenPort), "--allowed-ip", std::string(kTunnelAddr[1 - i]) + "/32"}));
  if (!p.ok()) return p.error();
  w.devices[i].emplace(std::move(*p));
  return halvern::bench::AddressTunnel(w.ns(i), w.ifname(i), std::string(kTunnelAddr[i]) + "/24");
}

Error SetUp(World& w) {
  w.sfx = nstest::UniqueSuffix();
  if (Error e = halvern::bench::SetUpVethWorld(w.veth, "wuf", "wuf", w.sfx, "10.213.0")) return e;
  auto nf = nstest::Namespace::Create("wuf-f-" + w.sfx);
  if (!nf.ok()) return nf.error();
  w.f.emplace(std::move(*nf));
  const std::string vf = "wuffv" + w.sfx, vb = "wufbv" + w.sfx;
  for (Error e : {nstest::Run({"ip", "link", "add", vf, "netns", w.f->name(), "type", "veth", "peer", "name", vb,
                               "netns", w.veth.b->name()}),
                  w.f->Exec({"ip", "addr", "add", std::string(kFloodNet[0]) + "/24", "dev", vf}),
                  w.f->Exec({"ip", "link", "set", vf, "up"}),
                  w.veth.b->Exec({"ip", "addr", "add", std::string(kFloodNet[1]) + "/24", "dev", vb}),
                  w.veth.b->Exec({"ip", "link", "set", vb, "up"}), nstest::WaitLinkUp(*w.f, vf)}) {
    if (e) return e;
  }
  for (int i = 0; i < 2; i++) {
    w.priv[i] = wg::NewPrivateKey();
    w.key_files[i] = Sprintf("/tmp/wuf-k%d-%s", i, w.sfx);
    std::ofstream(w.key_files[i]) << wg::KeyHex(w.priv[i]) << "\n";
    chmod(w.key_files[i].c_str(), 0600);
  }
  for (int i = 0; i < 2; i++) {
    if (Error e = StartDevice(w, i)) return e;
  }
  auto server = nstest::Process::Start(w.veth.b->ExecArgv({"iperf3", "-s", "-B", kTunnelAddr[1]}));
  if (!server.ok()) return server.error();
  w.servers.push_back(std::move(*server));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  return halvern::bench::WarmUp(*w.veth.a, kTunnelAddr[1]);
}

// One of a's data messages to b, read off b's side of the a-b veth while
// large pings cross the tunnel: what a replay flood sends again, and whose
// receiver index (the one b gave its session with a) forged messages name.
Result<std::vector<uint8_t>> DataMessageToB(const World& w) {
  std::optional<std::vector<uint8_t>> message;
  Error e = nstest::InNamespace(w.veth.b->name(), [&]() -> Error {
    const int s = socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, htons(ETH_P_IP));
    if (s < 0) return Errorf("packet socket: %s", strerror(errno));
    sockaddr_ll ll{};
    ll.sll_family = AF_PACKET;
    ll.sll_protocol = htons(ETH_P_IP);
    ll.sll_ifindex = int(if_nametoindex(("wufvb" + w.sfx).c_str()));
    if (bind(s, reinterpret_cast<sockaddr*>(&ll), sizeof ll) != 0) {
      close(s);
      return Errorf("packet socket bind: %s", strerror(errno));
    }
    auto ping = nstest::Process::Start(w.veth.a->ExecArgv({"ping", "-c", "20", "-i", "0.2", "-s", "1300", kTunnelAddr[1]}));
    in_addr b_addr{};
    inet_pton(AF_INET, kVethAddr[1], &b_addr);
    uint8_t pkt[2048];
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    while (!message && Clock::now() < deadline) {
      pollfd p{s, POLLIN, 0};
      if (poll(&p, 1, 200) <= 0) continue;
      const ssize_t n = recv(s, pkt, sizeof pkt, 0);
      if (n < 20 || (pkt[0] >> 4) != 4 || pkt[9] != IPPROTO_UDP) continue;
      const size_t ihl = size_t(pkt[0] & 15) * 4;
      const uint8_t* udp = pkt + ihl;
      if (size_t(n) < ihl + 8 + wg::kMessageTransportHeaderSize || std::memcmp(pkt + 16, &b_addr, 4) != 0 ||
          (udp[2] << 8 | udp[3]) != kListenPort || size_t(udp[4] << 8 | udp[5]) != size_t(n) - ihl ||
          wg::LoadLE32(udp + 8) != wg::kMessageTransportType || size_t(n) - ihl - 8 < 1000) {
        continue;
      }
      message.emplace(pkt + ihl + 8, pkt + size_t(n));
    }
    close(s);
    return Error();
  });
  if (e) return e;
  if (!message) return Errorf("no data message from a to b seen");
  return *message;
}

struct Round {
  double forward = 0, reverse = 0;  // bits per second: a to b (b receives), b to a
  double handshake_s = -1;          // flood rounds only
};

// One round: both directions, with the flooder sending what `flood` says;
// in a handshake flood round a's device is then restarted and the fresh
// session timed while the flood goes on.
Result<Round> RunRound(World& w, int seconds, Flood flood, int rate) {
  std::optional<nstest::Process> flooder;
  if (flood != Flood::kNone) {
    // Both iperf3 runs, the restart and its handshake fit in this.
    const int flood_seconds = 2 * seconds + 20;
    std::vector<std::string> argv = {w.self, "--flood", "--target", Sprintf("%s:%d", kFloodNet[1], kListenPort),
                                     "--peer", wg::KeyHex(wg::PublicKeyOf(w.priv[1])), "--rate",
                                     std::to_string(rate), "--seconds", std::to_string(flood_seconds), "--kind",
                                     FloodName(flood)};
    if (flood == Flood::kForged || flood == Flood::kReplay) {
      auto message = DataMessageToB(w);
      if (!message.ok()) return message.error();
      argv.insert(argv.end(), {"--message", halvern::HexEncode(*message)});
    }
    auto p = nstest::Process::Start(w.f->ExecArgv(argv));
    if (!p.ok()) return p.error();
    flooder.emplace(std::move(*p));
    std::this_thread::sleep_for(std::chrono::seconds(1));  // the cookie drawn, the flood under way
  }
  Round r;
  for (bool reverse : {false, true}) {
    auto run = halvern::bench::Iperf(*w.veth.a, kTunnelAddr[1], reverse, seconds);
    if (!run.ok()) return run.error();
    (reverse ? r.reverse : r.forward) = run->bps;
  }
  if (flood == Flood::kMac1 || flood == Flood::kMac2) {
    auto listener = ProbeListener(*w.veth.b);
    if (!listener.ok()) return listener.error();
    const auto restarted = Clock::now();
    Error e = StartDevice(w, 0);
    auto took = e ? Result<double>(e) : TimeToConnect(*w.veth.a, restarted, 18);
    close(*listener);
    if (!took.ok()) return took.error();
    r.handshake_s = *took;
  }
  return r;
}

// Both directions of a reference round, as printed.
void PrintReference(const Round& r) {
  std::cout << Sprintf("no flood      to b %7.1f Mbit/s  from b %7.1f Mbit/s", r.forward / 1e6, r.reverse / 1e6)
            << std::endl;
}

int Fail(const std::string& what) {
  std::cout << "wireguard_under_flood: " << what << "\nratio=nan" << std::endl;
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "--device") return halvern::bench::RunOurDevice(argc, argv, kMTU);
  if (argc > 1 && std::string(argv[1]) == "--flood") return RunFlooder(argc, argv);
  int seconds = 5, rate = 200000;
  halvern::cli::Parser p("wireguard_under_flood", "Our WireGuard pair's throughput both ways under floods.");
  p.Int("--seconds", "N", "each iperf3 run's length", &seconds, 1);
  p.Int("--rate", "N", "datagrams the flooder sends a second", &rate, 1);
  if (std::optional<int> exit = p.Parse(argc, argv)) return *exit;
  std::string why = nstest::Unavailable({"iperf3"});
  if (!why.empty()) return Fail("cannot run: " + why);
  auto self = halvern::bench::SelfPath();
  if (!self.ok()) return Fail(self.error().Message());

  World w;
  w.self = *self;
  if (Error e = SetUp(w)) return Fail(e.Message());
  auto before = RunRound(w, seconds, Flood::kNone, rate);
  if (!before.ok()) return Fail("reference: " + before.error().Message());
  PrintReference(*before);
  double worst = 1e9;
  for (Flood flood : kFloods) {
    const char* name = FloodName(flood);
    auto round = RunRound(w, seconds, flood, rate);
    if (!round.ok()) return Fail(Sprintf("flood (%s): %s", name, round.error().Message()));
    auto after = RunRound(w, seconds, Flood::kNone, rate);
    if (!after.ok()) return Fail("reference: " + after.error().Message());
    const double receive = 2 * round->forward / (before->forward + after->forward);
    const double send = 2 * round->reverse / (before->reverse + after->reverse);
    worst = std::min({worst, receive, send});
    std::cout << Sprintf("flood %-7s to b %7.1f Mbit/s  from b %7.1f Mbit/s  (%d datagrams/s)", name,
                         round->forward / 1e6, round->reverse / 1e6, rate)
              << "\n";
    if (round->handshake_s >= 0) {
      std::cout << Sprintf("handshake_during_flood_s=%.2f  (%s)", round->handshake_s, name) << "\n";
    }
    PrintReference(*after);
    std::cout << Sprintf("ratio_%s_receive=%.2f\nratio_%s_send=%.2f", name, receive, name, send) << std::endl;
    before = std::move(after);
  }
  std::cout << Sprintf("ratio=%.2f", worst) << std::endl;
  return 0;
}
