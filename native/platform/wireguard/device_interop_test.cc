// Our device on a Linux TUN in one namespace, wireguard-go configured with
// `wg` in another, joined by a veth pair.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>

#include "platform/wireguard/cookie.h"
#include "platform/wireguard/crypto.h"
#include "platform/wireguard/device.h"
#include "platform/wireguard/linux_tun.h"
#include "platform/nstest/nstest.h"
#include "platform/wireguard/wgtest/key_text.h"
#include "platform/wireguard/noise.h"
#include "platform/wireguard/udp_bind.h"
#include "platform/wireguard/wgtest/traffic.h"

namespace halvern::wireguard {
namespace {

using netip::MustParsePrefix;

class InteropTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why = nstest::Unavailable({"wireguard-go", "wg", "python3", "nc"});
    if (!why.empty()) GTEST_SKIP() << "WireGuard interop tests skipped: " << why;
    sfx_ = nstest::UniqueSuffix();
    auto a = nstest::Namespace::Create("wgi-a-" + sfx_);
    ASSERT_TRUE(a.ok()) << a.error().Message();
    ns_a_.emplace(std::move(*a));
    auto b = nstest::Namespace::Create("wgi-b-" + sfx_);
    ASSERT_TRUE(b.ok()) << b.error().Message();
    ns_b_.emplace(std::move(*b));
    std::string va = "wiva" + sfx_, vb = "wivb" + sfx_;
    ASSERT_FALSE(nstest::Run({"ip", "link", "add", va, "netns", ns_a_->name(), "type", "veth", "peer", "name", vb,
                             "netns", ns_b_->name()}));
    ASSERT_FALSE(ns_a_->Exec({"ip", "addr", "add", "10.201.0.1/24", "dev", va}));
    ASSERT_FALSE(ns_a_->Exec({"ip", "link", "set", va, "up"}));
    ASSERT_FALSE(ns_b_->Exec({"ip", "addr", "add", "10.201.0.2/24", "dev", vb}));
    ASSERT_FALSE(ns_b_->Exec({"ip", "link", "set", vb, "up"}));

    our_priv_ = NewPrivateKey();
    their_priv_ = NewPrivateKey();
    key_file_ = "/tmp/wgi-key-" + sfx_;
    {
      std::ofstream f(key_file_);
      f << KeyBase64(their_priv_) << "\n";
    }
    chmod(key_file_.c_str(), 0600);
  }

  void TearDown() override {
    if (dev_) dev_->Close();
    wggo_.Stop();
    ns_a_.reset();
    ns_b_.reset();
    if (!key_file_.empty()) unlink(key_file_.c_str());
  }

  // wireguard-go in b, at 10.202.0.2; `endpoint`: where it reaches us, if it may.
  void StartTheirs(bool with_endpoint, const std::string& our_endpoint = "10.201.0.1:51820",
                   const std::vector<std::string>& extra_allowed = {}) {
    their_if_ = "wib" + sfx_;
    nstest::RunOptions opts;
    opts.env = {"WG_PROCESS_FOREGROUND=1"};
    auto p = nstest::Process::Start(ns_b_->ExecArgv({"wireguard-go", their_if_}), opts);
    ASSERT_TRUE(p.ok()) << p.error().Message();
    wggo_ = std::move(*p);
    bool up = false;
    for (int i = 0; i < 200 && !up; i++) {
      up = !ns_b_->Exec({"ip", "link", "show", their_if_});
      if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    ASSERT_TRUE(up) << "wireguard-go did not create " << their_if_;
    std::string allowed = "10.202.0.1/32";
    for (const auto& a : extra_allowed) allowed += "," + a;
    std::vector<std::string> set = {"wg",    "set", their_if_, "private-key", key_file_, "listen-port", "51820",
                                    "peer", KeyBase64(PublicKeyOf(our_priv_)), "allowed-ips", allowed};
    if (with_endpoint) {
      set.push_back("endpoint");
      set.push_back(our_endpoint);
    }
    ASSERT_FALSE(ns_b_->Exec(set));
    ASSERT_FALSE(ns_b_->Exec({"ip", "addr", "add", "10.202.0.2/24", "dev", their_if_}));
    ASSERT_FALSE(ns_b_->Exec({"ip", "link", "set", their_if_, "up"}));
  }

  // Our device in a, at 10.202.0.1.
  void StartOurs(bool with_endpoint, const std::string& their_endpoint = "10.201.0.2:51820",
                 const std::vector<netip::Prefix>& extra_allowed = {}) {
    our_if_ = "wia" + sfx_;
    Error err = nstest::InNamespace(ns_a_->name(), [&]() -> Error {
      auto tun = LinuxTun::Create(our_if_, 1420);
      if (!tun.ok()) return tun.error();
      tun_ = *tun;
      auto bind = std::make_shared<UdpBind>();
      DeviceOptions opts;
      opts.counters = &counters_;
      dev_ = Device::New(*tun, bind, DeviceLogger{}, opts);
      HV_RETURN_IF_ERROR(dev_->SetPrivateKey(our_priv_));
      dev_->SetListenPort(51820);
      auto peer = dev_->NewPeer(PublicKeyOf(their_priv_));
      if (!peer.ok()) return peer.error();
      std::vector<netip::Prefix> allowed = {MustParsePrefix("10.202.0.2/32")};
      allowed.insert(allowed.end(), extra_allowed.begin(), extra_allowed.end());
      (*peer)->SetAllowedIPs(allowed);
      if (with_endpoint) {
        auto ep = bind->ParseEndpoint(their_endpoint);
        if (!ep.ok()) return ep.error();
        (*peer)->SetEndpoint(*ep);
      }
      return dev_->Up();
    });
    ASSERT_FALSE(err) << err.Message();
    ASSERT_FALSE(ns_a_->Exec({"ip", "addr", "add", "10.202.0.1/24", "dev", our_if_}));
    ASSERT_FALSE(ns_a_->Exec({"ip", "link", "set", our_if_, "up"}));
  }

  // Sends `mib` MiB from `from` to a listener in `to` at addr and checks
  // that the same bytes arrived.
  void Transfer(const nstest::Namespace& from, const nstest::Namespace& to, const std::string& addr, int mib,
                const std::function<void()>& during = nullptr) {
    Error err = wireguard::Transfer(from, to, addr, mib, sfx_, during);
    ASSERT_FALSE(err) << err.Message();
  }

  std::shared_ptr<Peer> TheirPeer() { return dev_->LookupActivePeer(PublicKeyOf(their_priv_)); }

  std::string sfx_, key_file_, our_if_, their_if_;
  std::optional<nstest::Namespace> ns_a_, ns_b_;
  Key our_priv_{}, their_priv_{};
  nstest::Process wggo_;
  std::shared_ptr<LinuxTun> tun_;
  std::shared_ptr<Device> dev_;
  DeviceCounters counters_;
};

TEST_F(InteropTest, WeInitiateTrafficBothWays) {
  StartTheirs(false);
  StartOurs(true);
  Error err = Reach(*ns_a_, *ns_b_, "10.202.0.2");
  ASSERT_FALSE(err) << err.Message();
  err = Reach(*ns_b_, *ns_a_, "10.202.0.1");
  ASSERT_FALSE(err) << err.Message();
  EXPECT_GE(counters_.handshake_initiator_completed.load(), 1);
  EXPECT_EQ(counters_.handshake_responder_completed.load(), 0);
  auto p = TheirPeer();
  ASSERT_TRUE(p);
  EXPECT_NE(p->LastHandshakeNano(), 0);
  EXPECT_GT(p->RxBytes(), 0u);
  EXPECT_GT(p->TxBytes(), 0u);
  std::string out;
  ASSERT_FALSE(ns_b_->Exec({"wg", "show", their_if_, "latest-handshakes"}, &out));
  EXPECT_EQ(out.find("\t0\n"), std::string::npos) << out;
  // The TUN device reported the interface going up.
  bool saw_up = false;
  int ev = 0;
  while (tun_->Events().TryRecv(&ev)) saw_up |= (ev & kTunEventUp) != 0;
  EXPECT_TRUE(saw_up);
}

TEST_F(InteropTest, Ipv6OutsideAndInside) {
  std::string va = "wiva" + sfx_, vb = "wivb" + sfx_;
  ASSERT_FALSE(ns_a_->Exec({"ip", "-6", "addr", "add", "fd00:201::1/64", "dev", va, "nodad"}));
  ASSERT_FALSE(ns_b_->Exec({"ip", "-6", "addr", "add", "fd00:201::2/64", "dev", vb, "nodad"}));
  StartTheirs(true, "[fd00:201::1]:51820", {"fd00:202::1/128"});
  StartOurs(true, "[fd00:201::2]:51820", {MustParsePrefix("fd00:202::2/128")});
  ASSERT_FALSE(ns_a_->Exec({"ip", "-6", "addr", "add", "fd00:202::1/64", "dev", our_if_, "nodad"}));
  ASSERT_FALSE(ns_b_->Exec({"ip", "-6", "addr", "add", "fd00:202::2/64", "dev", their_if_, "nodad"}));
  Error err = Reach(*ns_a_, *ns_b_, "fd00:202::2");
  ASSERT_FALSE(err) << err.Message();
  err = Reach(*ns_b_, *ns_a_, "10.202.0.1");
  ASSERT_FALSE(err) << err.Message();
  auto p = TheirPeer();
  ASSERT_TRUE(p && p->endpoint());
  EXPECT_EQ(p->endpoint()->DstToString(), "[fd00:201::2]:51820");
  Transfer(*ns_b_, *ns_a_, "fd00:202::1", 20);
}

TEST_F(InteropTest, TheyInitiateTrafficBothWays) {
  // Without an endpoint we cannot start; we learn theirs from the initiation.
  StartOurs(false);
  StartTheirs(true);
  Error err = Reach(*ns_b_, *ns_a_, "10.202.0.1");
  ASSERT_FALSE(err) << err.Message();
  err = Reach(*ns_a_, *ns_b_, "10.202.0.2");
  ASSERT_FALSE(err) << err.Message();
  EXPECT_GE(counters_.handshake_responder_completed.load(), 1);
  EXPECT_EQ(counters_.initiation_tx_attempt_initial.load(), 0);
}

TEST_F(InteropTest, CookieReplyUnderLoadAcceptedByTheirs) {
  StartOurs(false);
  dev_->SetUnderLoadForTesting(true);
  StartTheirs(true);
  // Their first initiation gets our cookie; their retry (after the rekey
  // timeout) carries mac2 made with it, and we answer.
  Error err = Reach(*ns_b_, *ns_a_, "10.202.0.1", 40);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_GE(counters_.cookie_reply_tx_attempt.load(), 1);
  EXPECT_GE(counters_.handshake_responder_completed.load(), 1);
}

// Sends initiations with valid mac1 and mac2 to `to` from a socket of its
// own: it collects a cookie at its address first, as an attacker who knows
// the responder's public key can. Bounded in count and time.
class InitiationFlood {
 public:
  InitiationFlood(const Key& responder, int fd, const sockaddr_in& to) : fd_(fd), to_(to) {
    StaticIdentity id;
    id.private_key = NewPrivateKey();
    id.public_key = PublicKeyOf(id.private_key);
    id.has_key = true;
    Handshake hs;
    hs.remote_static = responder;
    hs.Precompute(id);
    CreateInitiation(hs, id, 1, Time::Now(), &msg_);
    macs_.Init(responder);
    macs_.AddMacs(Bytes(), Time::Now());
  }
  ~InitiationFlood() {
    Stop();
    close(fd_);
  }
  void Start() {
    task_ = std::thread([this] { Run(); });
  }
  void Stop() {
    stop_.store(true);
    if (task_.joinable()) task_.join();
  }
  bool HasCookie() const { return has_cookie_.load(); }
  int64_t Sent() const { return sent_.load(); }

 private:
  std::span<uint8_t> Bytes() { return {reinterpret_cast<uint8_t*>(&msg_), sizeof msg_}; }
  void Run() {
    constexpr int64_t kMax = 3'000'000;
    constexpr int64_t kPerSecond = 50'000;
    auto start = std::chrono::steady_clock::now();
    while (!stop_.load() && sent_.load() < kMax && std::chrono::steady_clock::now() - start < std::chrono::seconds(90)) {
      for (int i = 0; i < 256; i++) {
        if (sendto(fd_, &msg_, sizeof msg_, 0, reinterpret_cast<const sockaddr*>(&to_), sizeof to_) > 0) sent_++;
      }
      MessageCookieReply reply;
      while (recv(fd_, &reply, sizeof reply, MSG_DONTWAIT) == ssize_t(sizeof reply)) {
        if (macs_.ConsumeReply(reply, Time::Now())) {
          macs_.AddMacs(Bytes(), Time::Now());
          has_cookie_.store(true);
        }
      }
      // Paced, so the flood has the rate it claims rather than the machine's.
      auto due = start + std::chrono::microseconds(sent_.load() * 1'000'000 / kPerSecond);
      std::this_thread::sleep_until(due);
    }
  }

  const int fd_;
  const sockaddr_in to_;
  MessageInitiation msg_;
  CookieGenerator macs_;
  std::atomic<bool> stop_{false}, has_cookie_{false};
  std::atomic<int64_t> sent_{0};
  std::thread task_;
};

TEST_F(InteropTest, HandshakeCompletesDuringInitiationFlood) {
  StartOurs(true);
  StartTheirs(true);
  // The flood comes from another address in their namespace.
  ASSERT_FALSE(ns_b_->Exec({"ip", "addr", "add", "10.201.0.3/24", "dev", "wivb" + sfx_}));
  int fd = -1;
  Error err = nstest::InNamespace(ns_b_->name(), [&]() -> Error {
    fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    inet_pton(AF_INET, "10.201.0.3", &from.sin_addr);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) return Error::New("flood socket");
    return Error();
  });
  ASSERT_FALSE(err) << err.Message();
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(51820);
  inet_pton(AF_INET, "10.201.0.1", &to.sin_addr);
  InitiationFlood flood(PublicKeyOf(our_priv_), fd, to);
  flood.Start();
  for (int i = 0; i < 3000 && !(flood.HasCookie() && counters_.handshake_rx_dropped_ratelimit.load() > 0); i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(flood.HasCookie());
  ASSERT_GT(counters_.handshake_rx_dropped_ratelimit.load(), 0);

  // Our handshake: their response first earns them a cookie (we are under
  // load), the retry's response carries mac2.
  TheirPeer()->SendHandshakeInitiation(false);
  auto attempts = [&] {
    return counters_.initiation_tx_attempt_initial.load() + counters_.initiation_tx_attempt_retry.load();
  };
  // Two attempts suffice on a quiet machine; the bound is three times that,
  // as a slow one (a sanitizer build under load) may answer past the 5 s
  // time-out.
  constexpr int kMaxAttempts = 6;
  const auto start = std::chrono::steady_clock::now();
  while (counters_.handshake_initiator_completed.load() == 0 && attempts() <= kMaxAttempts) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  printf("handshake under the flood: %d attempts, %.1f s\n", int(attempts()),
         std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  EXPECT_EQ(counters_.handshake_initiator_completed.load(), 1);
  EXPECT_LE(attempts(), kMaxAttempts);
  flood.Stop();
  // Of the flood's messages few got a key exchange (each of those was then
  // refused for naming no peer of ours): the limiter refused them, and once
  // the bind filters, all but its sample never arrive. That sample may find
  // the device no longer under load and go to the workers, so the limiter's
  // count is no measure.
  printf("flood: %lld sent, %lld refused by the limiter, %lld rejected after a key exchange\n",
         static_cast<long long>(flood.Sent()), static_cast<long long>(counters_.handshake_rx_dropped_ratelimit.load()),
         static_cast<long long>(counters_.handshake_rx_rejected.load()));
  EXPECT_LT(counters_.handshake_rx_rejected.load(), flood.Sent() / 10);
}

// Sends `bursts` bursts of 40 numbered datagrams (39 of 256 bytes, then one
// of 100) from `from` to a receiver in `to` at addr, each burst in one send
// the kernel segments (`segmented`) or in 40 sends; an error unless every
// datagram arrived whole.
Error UdpBursts(const nstest::Namespace& from, const nstest::Namespace& to, const std::string& addr, int bursts,
                bool segmented, const std::string& tag) {
  static const char* const kReceive = R"(
import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 22)
s.bind((sys.argv[1], 5002))
s.settimeout(5)
want, good, bad = int(sys.argv[2]), 0, 0
try:
    while good + bad < want:
        d = s.recv(2048)
        n = int.from_bytes(d[:4], 'big')
        ok = len(d) == (100 if n % 40 == 39 else 256) and d[4:] == bytes((n * 7 + j) & 255 for j in range(len(d) - 4))
        good, bad = good + ok, bad + (not ok)
except socket.timeout:
    pass
print(good, bad)
)";
  static const char* const kSend = R"(
import socket, sys, time
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
segmented = sys.argv[3] == '1'
if segmented:
    s.setsockopt(socket.IPPROTO_UDP, 103, 256)  # UDP_SEGMENT
n = 0
for b in range(int(sys.argv[2])):
    burst = []
    for i in range(40):
        size = 100 if i == 39 else 256
        burst.append(n.to_bytes(4, 'big') + bytes((n * 7 + j) & 255 for j in range(size - 4)))
        n += 1
    if segmented:
        s.sendto(b''.join(burst), (sys.argv[1], 5002))
    else:
        for d in burst:
            s.sendto(d, (sys.argv[1], 5002))
    time.sleep(0.01)
)";
  const std::string out_path = "/tmp/wgi-udp-" + tag;
  struct Cleanup {
    std::string path;
    ~Cleanup() { unlink(path.c_str()); }
  } cleanup{out_path};
  const int want = bursts * 40;
  nstest::RunOptions recv_opts;
  recv_opts.stdout_path = out_path;
  auto receiver =
      nstest::Process::Start(to.ExecArgv({"python3", "-c", kReceive, addr, std::to_string(want)}), recv_opts);
  if (!receiver.ok()) return receiver.error();
  HV_RETURN_IF_ERROR(WaitListening(to, 5002, true));
  HV_RETURN_IF_ERROR(from.Exec({"python3", "-c", kSend, addr, std::to_string(bursts), segmented ? "1" : "0"}));
  if (receiver->Wait(60) != 0) return Error::New("receiver failed");
  std::ifstream f(out_path);
  int good = -1, bad = -1;
  f >> good >> bad;
  if (good != want || bad != 0) return Errorf("%d of %d datagrams arrived whole, %d damaged", good, want, bad);
  return Error();
}

// Bursts of small datagrams in both directions: a sender that has the kernel
// segment its bursts hands our TUN large UDP packets, which we cut; bursts
// that arrive through the tunnel are written to our TUN joined.
TEST_F(InteropTest, SmallDatagramBurstsBothWays) {
  StartTheirs(true);
  StartOurs(true);
  Error err = Reach(*ns_a_, *ns_b_, "10.202.0.2");
  ASSERT_FALSE(err) << err.Message();
  err = UdpBursts(*ns_a_, *ns_b_, "10.202.0.2", 20, true, sfx_);
  EXPECT_FALSE(err) << "segmented, ours to theirs: " << err.Message();
  const uint64_t joined = tun_->joined_writes();
  err = UdpBursts(*ns_b_, *ns_a_, "10.202.0.1", 20, false, sfx_);
  EXPECT_FALSE(err) << "theirs to ours: " << err.Message();
  EXPECT_GT(tun_->joined_writes(), joined) << "no burst was written to our TUN whole";
}

TEST_F(InteropTest, LargeTransfersBothWays) {
  StartTheirs(true);
  StartOurs(true);
  Transfer(*ns_a_, *ns_b_, "10.202.0.2", 100);
  Transfer(*ns_b_, *ns_a_, "10.202.0.1", 100);
}

TEST_F(InteropTest, ForcedRekeyKeepsTheFlow) {
  StartTheirs(true);
  StartOurs(true);
  ASSERT_FALSE(Reach(*ns_a_, *ns_b_, "10.202.0.2"));
  int64_t before = counters_.handshake_initiator_completed.load();
  std::this_thread::sleep_for(kRekeyTimeout);  // past the initiation rate limit
  Transfer(*ns_a_, *ns_b_, "10.202.0.2", 100, [&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    TheirPeer()->SendHandshakeInitiation(false);
  });
  for (int i = 0; i < 500 && counters_.handshake_initiator_completed.load() == before; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(counters_.handshake_initiator_completed.load(), before + 1);
}

TEST_F(InteropTest, RemovedPeerStopsTraffic) {
  StartTheirs(true);
  StartOurs(true);
  ASSERT_FALSE(Reach(*ns_a_, *ns_b_, "10.202.0.2"));
  // Removed on their side: nothing gets through either way.
  ASSERT_FALSE(ns_b_->Exec({"wg", "set", their_if_, "peer", KeyBase64(PublicKeyOf(our_priv_)), "remove"}));
  EXPECT_TRUE(Reach(*ns_a_, *ns_b_, "10.202.0.2", 2));
  EXPECT_TRUE(Reach(*ns_b_, *ns_a_, "10.202.0.1", 2));
  // Back again, then removed on ours.
  ASSERT_FALSE(ns_b_->Exec({"wg", "set", their_if_, "peer", KeyBase64(PublicKeyOf(our_priv_)), "allowed-ips",
                            "10.202.0.1/32", "endpoint", "10.201.0.1:51820"}));
  // They start the new session.
  ASSERT_FALSE(Reach(*ns_b_, *ns_a_, "10.202.0.1"));
  ASSERT_FALSE(Reach(*ns_a_, *ns_b_, "10.202.0.2"));
  dev_->RemovePeer(PublicKeyOf(their_priv_));
  EXPECT_TRUE(Reach(*ns_a_, *ns_b_, "10.202.0.2", 2));
  EXPECT_TRUE(Reach(*ns_b_, *ns_a_, "10.202.0.1", 2));
}

}  // namespace
}  // namespace halvern::wireguard
