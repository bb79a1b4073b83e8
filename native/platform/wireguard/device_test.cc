#include "platform/wireguard/device.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <new>
#include <set>
#include <thread>

#include "platform/wireguard/crypto.h"
#include "platform/wireguard/wgtest/memory.h"
#include "qvtime/fake_clock.h"

namespace halvern::wireguard {
namespace {

using netip::MustParseAddr;
using netip::MustParsePrefix;

template <typename F>
bool Eventually(F f) {
  for (int i = 0; i < 2000; i++) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

// Hands the device endpoints that do not know their peer, as a bind does for
// sources it has not tied to one yet, and scribbles over the headroom of
// every send.
class PeerAwareBind final : public Bind {
 public:
  struct Learned {
    Mutex mu;
    std::vector<Key> initiators HV_GUARDED_BY(mu);
    std::vector<Key> from_peer HV_GUARDED_BY(mu);
  };
  class Ep final : public Endpoint {
   public:
    Ep(netip::AddrPort ap, std::shared_ptr<Learned> learned) : ap_(ap), learned_(std::move(learned)) {}
    std::string DstToString() const override { return ap_.String(); }
    std::string DstToBytes() const override { return ap_.String(); }
    netip::AddrPort DstAddrPort() const override { return ap_; }
    bool PeerAware() const override { return true; }
    void InitiationMessagePublicKey(const Key& k) override {
      MutexLock l(learned_->mu);
      learned_->initiators.push_back(k);
    }
    void FromPeer(const Key& k) override {
      MutexLock l(learned_->mu);
      learned_->from_peer.push_back(k);
    }

   private:
    netip::AddrPort ap_;
    std::shared_ptr<Learned> learned_;
  };

  explicit PeerAwareBind(std::shared_ptr<MemBind> inner) : inner_(std::move(inner)) {}
  Result<BindOpened> Open(uint16_t port) override {
    HV_ASSIGN_OR_RETURN(BindOpened opened, inner_->Open(port));
    for (ReceiveFunc& fn : opened.receive) {
      fn = [fn, learned = learned_](std::span<RecvPacket> pkts) -> Result<size_t> {
        HV_ASSIGN_OR_RETURN(size_t n, fn(pkts));
        for (size_t i = 0; i < n; i++) pkts[i].endpoint = std::make_shared<Ep>(pkts[i].endpoint->DstAddrPort(), learned);
        return n;
      };
    }
    return opened;
  }
  Error Close() override { return inner_->Close(); }
  Error Send(std::span<const std::span<const uint8_t>> bufs, const Endpoint& ep, size_t offset) override {
    for (auto b : bufs) std::memset(const_cast<uint8_t*>(b.data()), 0xee, offset);
    return inner_->Send(bufs, MemEndpoint(ep.DstAddrPort()), offset);
  }
  Result<EndpointPtr> ParseEndpoint(std::string_view s) override { return inner_->ParseEndpoint(s); }
  size_t BatchSize() override { return inner_->BatchSize(); }

  const std::shared_ptr<Learned> learned_ = std::make_shared<Learned>();

 private:
  std::shared_ptr<MemBind> inner_;
};

struct Node {
  std::shared_ptr<MemTun> tun;
  std::shared_ptr<MemBind> bind;
  std::shared_ptr<PeerAwareBind> peer_aware;  // between bind and device when set
  std::shared_ptr<Device> dev;
  DeviceCounters counters;
  Key priv{}, pub{};
  netip::AddrPort addr;
  Mutex mu;
  std::vector<int> states HV_GUARDED_BY(mu);
  std::vector<std::string> log HV_GUARDED_BY(mu);
  std::vector<int> States() {
    MutexLock l(mu);
    return states;
  }
  bool Logged(std::string_view format) {
    MutexLock l(mu);
    return std::find(log.begin(), log.end(), format) != log.end();
  }
};

class DeviceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clock_ = qvtime::FakeClock::New();
    net_ = MemNetwork::New();
    net_->SetFilter([this](const netip::AddrPort& from, const netip::AddrPort&, std::span<const uint8_t> d) {
      uint32_t type = MessageType(d.data(), d.size());
      MutexLock l(mu_);
      sent_.push_back({from, type, d.size()});
      if (type == kMessageTransportType && d.size() > kMessageKeepaliveSize) last_transport_.assign(d.begin(), d.end());
      if (drop_from_.count(from.String())) return false;
      return !(drop_handshakes_ && type != kMessageTransportType);
    });
    MakeNode(a_, "192.0.2.1");
    MakeNode(b_, "192.0.2.2");
  }
  void TearDown() override {
    a_.dev->Close();
    b_.dev->Close();
  }

  void MakeNode(Node& n, std::string_view ip, bool peer_aware = false) {
    n.tun = std::make_shared<MemTun>();
    n.bind = net_->NewBind(MustParseAddr(ip));
    if (peer_aware) n.peer_aware = std::make_shared<PeerAwareBind>(n.bind);
    DeviceOptions opts;
    opts.clock = clock_;
    opts.counters = &n.counters;
    Node* np = &n;
    auto record = [np](std::string_view format, std::span<const std::string>) {
      MutexLock l(np->mu);
      np->log.emplace_back(format);
    };
    std::shared_ptr<Bind> bind = n.bind;
    if (n.peer_aware) bind = n.peer_aware;
    n.dev = Device::New(n.tun, bind, DeviceLogger{record, record}, opts);
    n.priv = NewPrivateKey();
    n.pub = PublicKeyOf(n.priv);
    ASSERT_FALSE(n.dev->SetPrivateKey(n.priv));
    n.dev->SetSessionStateFunc([np](const Key&, int s) {
      MutexLock l(np->mu);
      np->states.push_back(s);
    });
    ASSERT_FALSE(n.dev->Up());
    n.addr = n.bind->LocalAddr();
  }

  // a (10.0.0.1) <-> b (10.0.0.2), each knowing the other's endpoint.
  void Connect() {
    auto pa = a_.dev->NewPeer(b_.pub);
    ASSERT_TRUE(pa.ok());
    (*pa)->SetAllowedIPs({MustParsePrefix("10.0.0.2/32")});
    (*pa)->SetEndpoint(std::make_shared<MemEndpoint>(b_.addr));
    auto pb = b_.dev->NewPeer(a_.pub);
    ASSERT_TRUE(pb.ok());
    (*pb)->SetAllowedIPs({MustParsePrefix("10.0.0.1/32")});
    (*pb)->SetEndpoint(std::make_shared<MemEndpoint>(a_.addr));
  }

  // Sends one packet a -> b and checks it arrives.
  void ExpectAtoB(std::string_view payload) {
    auto pkt = Ipv4Packet("10.0.0.1", "10.0.0.2", payload);
    a_.tun->Inject(pkt);
    auto got = NextDelivered(b_.tun->Delivered());
    ASSERT_TRUE(got.has_value()) << "no packet for " << payload;
    EXPECT_EQ(*got, pkt);
  }
  void ExpectBtoA(std::string_view payload) {
    auto pkt = Ipv4Packet("10.0.0.2", "10.0.0.1", payload);
    b_.tun->Inject(pkt);
    auto got = NextDelivered(a_.tun->Delivered());
    ASSERT_TRUE(got.has_value()) << "no packet for " << payload;
    EXPECT_EQ(*got, pkt);
  }

  int Count(const netip::AddrPort& from, uint32_t type, size_t size = 0) {
    MutexLock l(mu_);
    int n = 0;
    for (auto& s : sent_) {
      if (s.from == from && s.type == type && (size == 0 || s.size == size)) n++;
    }
    return n;
  }
  void ClearLog() {
    MutexLock l(mu_);
    sent_.clear();
  }
  // Waits until both devices have handled everything sent to them.
  void Settle() {
    ASSERT_TRUE(Eventually([&] {
      for (Node* n : {&a_, &b_}) {
        if (n->tun->Pending() || n->bind->Pending() || n->dev->PendingWorkForTesting()) return false;
      }
      return true;
    }));
  }
  // Checks that once both devices have handled everything, nothing reached
  // n's TUN device.
  void ExpectNothingDelivered(Node& n) {
    Settle();
    std::vector<uint8_t> v;
    EXPECT_FALSE(n.tun->Delivered().TryRecv(&v)) << "a packet was delivered";
  }
  // Lets timers fire one step at a time, each step's traffic handled before
  // the next.
  void Advance(Duration d, Duration step = kSecond) {
    Settle();
    for (Duration done{0}; done < d; done += step) {
      clock_->Advance(std::min(step, d - done));
      Settle();
    }
  }

  // A stranger at `ip` who knows target's public key, with an initiation
  // that carries mac1 and, under load, mac2 from the cookie target sent it.
  struct Flooder {
    std::shared_ptr<MemBind> bind;
    MessageInitiation init;
    // Sends the initiation n times to `to`.
    void Flood(int n, const netip::AddrPort& to) {
      std::span<const uint8_t> out(reinterpret_cast<const uint8_t*>(&init), sizeof init);
      MemEndpoint ep(to);
      for (int i = 0; i < n; i++) ASSERT_FALSE(bind->Send({&out, 1}, ep, 0));
    }
  };
  // Target must be under load: the first initiation fetches the cookie.
  void MakeFlooder(netip::Addr ip, Node& target, Flooder* f) {
    f->bind = net_->NewBind(ip);
    auto opened = f->bind->Open(0);
    ASSERT_TRUE(opened.ok());
    StaticIdentity id;
    id.private_key = NewPrivateKey();
    id.public_key = PublicKeyOf(id.private_key);
    id.has_key = true;
    Handshake hs;
    hs.remote_static = target.pub;
    hs.Precompute(id);
    ASSERT_TRUE(CreateInitiation(hs, id, 1, clock_->Now(), &f->init));
    std::span<uint8_t> msg(reinterpret_cast<uint8_t*>(&f->init), sizeof f->init);
    CookieGenerator macs;
    macs.Init(target.pub);
    macs.AddMacs(msg, clock_->Now());
    ASSERT_NO_FATAL_FAILURE(f->Flood(1, target.addr));
    MessageCookieReply reply;
    RecvPacket got{reinterpret_cast<uint8_t*>(&reply), sizeof reply};
    auto n = opened->receive[0]({&got, 1});
    ASSERT_TRUE(n.ok() && got.size == sizeof reply);
    ASSERT_TRUE(macs.ConsumeReply(reply, clock_->Now()));
    macs.AddMacs(msg, clock_->Now());
  }

  void ForgedDataFloodIsRefusedBeforeItsOpen(bool bind_filters);

  // The last data message (not a keepalive) the network carried.
  std::vector<uint8_t> LastTransport() {
    MutexLock l(mu_);
    return last_transport_;
  }

  struct Sent {
    netip::AddrPort from;
    uint32_t type;
    size_t size;
  };
  std::shared_ptr<qvtime::FakeClock> clock_;
  std::shared_ptr<MemNetwork> net_;
  Mutex mu_;
  std::vector<Sent> sent_ HV_GUARDED_BY(mu_);
  std::vector<uint8_t> last_transport_ HV_GUARDED_BY(mu_);
  std::set<std::string> drop_from_ HV_GUARDED_BY(mu_);
  bool drop_handshakes_ HV_GUARDED_BY(mu_) = false;
  Node a_, b_;
};

TEST_F(DeviceTest, HandshakeAndTrafficBothWays) {
  Connect();
  ExpectAtoB("hello");
  ExpectBtoA("world");
  ExpectAtoB("again");
  EXPECT_EQ(a_.counters.handshake_initiator_completed.load(), 1);
  EXPECT_EQ(b_.counters.handshake_responder_completed.load(), 1);
  EXPECT_EQ(a_.counters.initiation_tx_attempt_initial.load(), 1);
  EXPECT_EQ(b_.counters.response_tx_attempt.load(), 1);
  auto pa = a_.dev->LookupActivePeer(b_.pub);
  auto pb = b_.dev->LookupActivePeer(a_.pub);
  ASSERT_TRUE(pa && pb);
  EXPECT_NE(pa->LastHandshakeNano(), 0);
  EXPECT_EQ(pa->LastHandshakeNano(), clock_->Now().UnixNano());
  EXPECT_GT(pa->TxBytes(), 0u);
  EXPECT_EQ(pa->TxBytes(), pb->RxBytes());
  EXPECT_TRUE(Eventually([&] { return pb->TxBytes() == pa->RxBytes(); }));
  EXPECT_EQ(a_.States(), (std::vector<int>{kSessionHandshake, kSessionEstablished}));
  EXPECT_TRUE(Eventually([&] { return b_.States() == std::vector<int>{kSessionHandshake, kSessionEstablished}; }));
  // Either side may start: b's own initiation after a rekey works as well.
  pb->SendHandshakeInitiation(false);
  EXPECT_TRUE(Eventually([&] { return b_.counters.handshake_initiator_completed.load() == 1; }));
  ExpectBtoA("after b's handshake");
  ExpectAtoB("and back");
}

// Small batches that find nothing ahead of them are carried through by the
// task that read them, larger ones by workers; either way every packet
// leaves in the order it came in, on both devices.
TEST_F(DeviceTest, OrderKeptAcrossSmallAndLargeBatches) {
  Connect();
  ExpectAtoB("session");
  constexpr int kChunk = 200, kChunks = 10;
  for (int c = 0; c < kChunks; c++) {
    std::vector<std::vector<uint8_t>> sent;
    for (int i = 0; i < kChunk; i++) {
      std::string payload = std::to_string(c * kChunk + i);
      // Runs of full-sized packets between single small ones.
      if (i % 9 < 5) payload.resize(1300, '.');
      sent.push_back(Ipv4Packet("10.0.0.1", "10.0.0.2", payload));
      a_.tun->Inject(sent.back());
    }
    for (const auto& want : sent) {
      auto got = NextDelivered(b_.tun->Delivered());
      ASSERT_TRUE(got.has_value()) << "chunk " << c;
      ASSERT_EQ(*got, want) << "chunk " << c;
    }
  }
}

// Endpoints the bind cannot tie to a peer learn who sent through them; the
// peer stays on the endpoint it was given. Both sides also write into the
// headroom of every send.
TEST_F(DeviceTest, PeerAwareEndpointsLearnThePeerWithoutRoaming) {
  a_.dev->Close();
  b_.dev->Close();
  MakeNode(a_, "192.0.2.3", true);
  MakeNode(b_, "192.0.2.4", true);
  Connect();
  ExpectAtoB("hello");
  ExpectBtoA("world");
  auto pb = b_.dev->LookupActivePeer(a_.pub);
  ASSERT_TRUE(pb);
  EXPECT_FALSE(pb->endpoint()->PeerAware());
  EXPECT_EQ(pb->endpoint()->DstAddrPort(), a_.addr);
  {
    MutexLock l(b_.peer_aware->learned_->mu);
    EXPECT_EQ(b_.peer_aware->learned_->initiators, std::vector<Key>{a_.pub});
    ASSERT_FALSE(b_.peer_aware->learned_->from_peer.empty());
    for (const Key& k : b_.peer_aware->learned_->from_peer) EXPECT_EQ(k, a_.pub);
  }
  MutexLock l(a_.peer_aware->learned_->mu);
  EXPECT_TRUE(a_.peer_aware->learned_->initiators.empty());
  ASSERT_FALSE(a_.peer_aware->learned_->from_peer.empty());
  for (const Key& k : a_.peer_aware->learned_->from_peer) EXPECT_EQ(k, b_.pub);
}

TEST_F(DeviceTest, ReplayedTransportPacketIsDropped) {
  Connect();
  ExpectAtoB("once");
  const std::vector<uint8_t> captured = LastTransport();
  ASSERT_FALSE(captured.empty());
  auto ep = std::make_shared<MemEndpoint>(b_.addr);
  std::span<const uint8_t> buf(captured);
  ASSERT_FALSE(a_.bind->Send({&buf, 1}, *ep, 0));
  EXPECT_TRUE(Eventually([&] { return b_.counters.transport_rx_dropped_replay.load() == 1; }));
  ExpectNothingDelivered(b_);
}

TEST_F(DeviceTest, DisallowedSourceIsDropped) {
  Connect();
  ExpectAtoB("first");
  a_.tun->Inject(Ipv4Packet("10.0.0.9", "10.0.0.2", "spoofed"));
  ExpectNothingDelivered(b_);
  ExpectAtoB("still fine");
}

TEST_F(DeviceTest, CounterExhaustionForcesNewSession) {
  Connect();
  ExpectAtoB("before");
  auto pa = a_.dev->LookupActivePeer(b_.pub);
  pa->SetSendNonceForTesting(kRejectAfterMessages - 1);
  // The last usable counter still goes out.
  ExpectAtoB("last counter");
  int initiations = Count(a_.addr, kMessageInitiationType);
  // The next packet waits for a new session: past the initiation rate limit
  // the device starts one and delivers the packet with the new keys.
  Advance(kRekeyTimeout);
  auto pkt = Ipv4Packet("10.0.0.1", "10.0.0.2", "after exhaustion");
  a_.tun->Inject(pkt);
  auto got = NextDelivered(b_.tun->Delivered());
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, pkt);
  EXPECT_EQ(Count(a_.addr, kMessageInitiationType), initiations + 1);
}

TEST_F(DeviceTest, CookieReplyUnderLoad) {
  Connect();
  b_.dev->SetUnderLoadForTesting(true);
  auto pkt = Ipv4Packet("10.0.0.1", "10.0.0.2", "under load");
  a_.tun->Inject(pkt);
  ASSERT_TRUE(Eventually([&] { return Count(b_.addr, kMessageCookieReplyType) == 1; }));
  EXPECT_EQ(b_.counters.cookie_reply_tx_attempt.load(), 1);
  EXPECT_EQ(Count(b_.addr, kMessageResponseType), 0);
  ASSERT_TRUE(Eventually([&] { return a_.Logged("%v - Received cookie response"); }));
  // The retry carries mac2 from the cookie, and b answers it.
  Advance(kRekeyTimeout + kRekeyTimeoutJitterMax, kRekeyTimeout + kRekeyTimeoutJitterMax);
  auto got = NextDelivered(b_.tun->Delivered());
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, pkt);
  EXPECT_EQ(b_.counters.cookie_reply_tx_attempt.load(), 1);
  EXPECT_EQ(a_.counters.initiation_tx_attempt_retry.load(), 1);
}

TEST_F(DeviceTest, InitiationFloodFromOneSourceIsRateLimited) {
  Connect();
  b_.dev->SetUnderLoadForTesting(true);
  Flooder attacker;
  ASSERT_NO_FATAL_FAILURE(MakeFlooder(MustParseAddr("192.0.2.66"), b_, &attacker));
  constexpr int kFlood = 300;
  ASSERT_NO_FATAL_FAILURE(attacker.Flood(kFlood, b_.addr));
  Settle();
  // The clock stands still: the source's burst gets through (and is refused
  // for naming no peer of b), every other message is dropped unprocessed.
  const DeviceCounters& c = b_.counters;
  EXPECT_GT(c.handshake_rx_dropped_ratelimit.load(), 0);
  EXPECT_EQ(c.handshake_rx_dropped_ratelimit.load() + c.handshake_rx_dropped_queue.load(),
            kFlood - RateLimiter::kBurst);
  EXPECT_EQ(c.handshake_rx_rejected.load(), RateLimiter::kBurst);
  // The receive task let in only its own burst (the cookie fetch included);
  // the rest was refused before a copy or a mac check.
  EXPECT_EQ(c.handshake_rx_mac_checked.load(), kAdmitBurst);

  // a, at another address, still gets through: a cookie, then the retry.
  auto pkt = Ipv4Packet("10.0.0.1", "10.0.0.2", "during the flood");
  a_.tun->Inject(pkt);
  ASSERT_TRUE(Eventually([&] { return a_.Logged("%v - Received cookie response"); }));
  Advance(kRekeyTimeout + kRekeyTimeoutJitterMax, kRekeyTimeout + kRekeyTimeoutJitterMax);
  auto delivered = NextDelivered(b_.tun->Delivered());
  ASSERT_TRUE(delivered.has_value());
  EXPECT_EQ(*delivered, pkt);
  EXPECT_EQ(a_.counters.initiation_tx_attempt_retry.load(), 1);
}

// A flood the admission limiter refuses puts the bind's filter on for
// initiations, keeping the peer's address; once the flood has stopped, the next
// handshake message lifts it.
TEST_F(DeviceTest, InitiationFloodPutsTheBindFilterOnUntilItStops) {
  Connect();
  b_.dev->SetUnderLoadForTesting(true);
  Flooder attacker;
  ASSERT_NO_FATAL_FAILURE(MakeFlooder(MustParseAddr("192.0.2.66"), b_, &attacker));
  // In bursts that fit b's socket buffer, on a clock that stands still: all
  // but the source's burst are refused.
  for (int i = 0; i < 10; i++) {
    ASSERT_NO_FATAL_FAILURE(attacker.Flood(300, b_.addr));
    Settle();
  }
  EXPECT_FALSE(b_.bind->flood_filter()) << "decided once a second";
  Advance(kSecond);
  ASSERT_NO_FATAL_FAILURE(attacker.Flood(1, b_.addr));
  Settle();
  auto f = b_.bind->flood_filter();
  ASSERT_TRUE(f.has_value()) << "the flood did not put the filter on";
  EXPECT_EQ(f->keep, std::vector<netip::Addr>{a_.addr.addr()});
  EXPECT_TRUE(f->initiations);
  EXPECT_FALSE(f->transport) << "no forged data";
  EXPECT_TRUE(b_.Logged("Handshake flood: initiations from unknown sources are filtered before they are read"));

  Advance(kSecond);
  ASSERT_NO_FATAL_FAILURE(attacker.Flood(kFloodFilterSample, b_.addr));  // one of them gets through
  Settle();
  EXPECT_FALSE(b_.bind->flood_filter()) << "the filter outlived the flood";
  EXPECT_TRUE(b_.Logged("Handshake flood over: initiations are read again"));
}

// Data messages that name b's session with a and carry garbage are
// rejected at their open and go no further; past a flood of them a second
// the bind filters data from every address but a's (or, when it cannot, b's
// receive task samples them itself before any open), and the filter lifts
// once they stop. a's data gets through all along.
void DeviceTest::ForgedDataFloodIsRefusedBeforeItsOpen(bool bind_filters) {
  if (!bind_filters) b_.bind->SetCannotFilter();
  Connect();
  ExpectAtoB("session");
  std::vector<uint8_t> forged = LastTransport();  // a's to b: b's receiver index
  ASSERT_GT(forged.size(), kMessageTransportHeaderSize);
  StoreLE64(forged.data() + 8, 1000);  // a counter a has not used yet
  std::fill(forged.begin() + kMessageTransportHeaderSize, forged.end(), 0x5a);
  auto attacker = net_->NewBind(MustParseAddr("192.0.2.66"));
  ASSERT_TRUE(attacker->Open(0).ok());
  const std::span<const uint8_t> out(forged);
  auto flood = [&](int n) {
    MemEndpoint to(b_.addr);
    for (int i = 0; i < n; i++) ASSERT_FALSE(attacker->Send({&out, 1}, to, 0));
    Settle();
  };
  const DeviceCounters& c = b_.counters;
  // In bursts that fit b's socket buffer, on a clock that stands still.
  for (int i = 0; i < 10; i++) ASSERT_NO_FATAL_FAILURE(flood(300));
  EXPECT_EQ(c.transport_rx_rejected.load(), 3000);
  EXPECT_EQ(c.transport_rx_dropped_replay.load(), 0) << "a forged message got past its open";
  ExpectNothingDelivered(b_);
  EXPECT_FALSE(b_.bind->flood_filter()) << "decided once a second";

  Advance(kSecond);
  ASSERT_NO_FATAL_FAILURE(flood(1));
  auto f = b_.bind->flood_filter();
  ASSERT_TRUE(f.has_value()) << "the flood did not put the filter on";
  EXPECT_TRUE(f->transport);
  EXPECT_FALSE(f->initiations) << "no initiation flood";
  EXPECT_EQ(f->keep, std::vector<netip::Addr>{a_.addr.addr()});
  EXPECT_TRUE(b_.Logged(bind_filters ? "Forged data flood: data from unknown sources is filtered before it is read"
                                     : "Forged data flood: data from unknown sources is sampled before it is opened"));
  // Only the sample of the flood reaches an open now; a's data all of it.
  EXPECT_EQ(f->transport_sample, kForgedDataSample);
  int64_t before = c.transport_rx_rejected.load();
  for (int i = 0; i < 10; i++) ASSERT_NO_FATAL_FAILURE(flood(kForgedDataSample));
  EXPECT_EQ(c.transport_rx_rejected.load() - before, 10);
  ExpectAtoB("during the flood");

  Advance(kSecond);
  ASSERT_NO_FATAL_FAILURE(flood(kForgedDataSample));  // one of them gets through
  EXPECT_FALSE(b_.bind->flood_filter()) << "the filter outlived the flood";
  EXPECT_TRUE(b_.Logged("Forged data flood over: data is read again"));
  before = c.transport_rx_rejected.load();
  ASSERT_NO_FATAL_FAILURE(flood(kForgedDataSample));
  EXPECT_EQ(c.transport_rx_rejected.load() - before, kForgedDataSample) << "every one opened again";
  ExpectAtoB("after the flood");
}

// Floods that cost no open: replays of a's data message to b (its counter
// already seen, its ciphertext broken, so that only a check before the open
// refuses it as a replay) and garbage. Each is refused as what it is; past a
// flood a second the bind filters that kind from every source but a, and
// lifts the filter once the flood stops. a's data gets through all along.
TEST_F(DeviceTest, ReplayAndGarbageFloodsAreRefusedBeforeAnyOpenThenFiltered) {
  Connect();
  ExpectAtoB("session");
  std::vector<uint8_t> replay = LastTransport();
  ASSERT_GT(replay.size(), kMessageTransportHeaderSize);
  replay.back() ^= 1;
  const DeviceCounters& c = b_.counters;
  struct Case {
    const char* name;
    std::vector<uint8_t> message;
    const std::atomic<int64_t>& refused;
    bool FloodFilter::*kind;
    uint32_t FloodFilter::*sample;
    const char* on;
    const char* off;
  };
  const Case cases[] = {
      {"replay", replay, c.transport_rx_dropped_replay, &FloodFilter::transport, &FloodFilter::transport_sample,
       "Forged data flood: data from unknown sources is filtered before it is read",
       "Forged data flood over: data is read again"},
      {"garbage", std::vector<uint8_t>(100, 0xa7), c.rx_garbage, &FloodFilter::garbage, &FloodFilter::garbage_sample,
       "Garbage flood: datagrams of no message type are filtered before they are read",
       "Garbage flood over: every datagram is read again"},
  };
  auto attacker = net_->NewBind(MustParseAddr("192.0.2.66"));
  ASSERT_TRUE(attacker->Open(0).ok());
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const std::span<const uint8_t> out(k.message);
    auto flood = [&](int n) {
      MemEndpoint to(b_.addr);
      for (int i = 0; i < n; i++) ASSERT_FALSE(attacker->Send({&out, 1}, to, 0));
      Settle();
    };
    const int64_t refused = k.refused.load();
    // In bursts that fit b's socket buffer, on a clock that stands still.
    for (int i = 0; i < 10; i++) ASSERT_NO_FATAL_FAILURE(flood(300));
    EXPECT_EQ(k.refused.load() - refused, 3000);
    EXPECT_EQ(c.transport_rx_rejected.load(), 0) << "opened";
    ExpectNothingDelivered(b_);

    Advance(kSecond);
    ASSERT_NO_FATAL_FAILURE(flood(1));
    auto f = b_.bind->flood_filter();
    ASSERT_TRUE(f.has_value()) << "the flood did not put the filter on";
    EXPECT_TRUE((*f).*k.kind);
    EXPECT_EQ(f->transport, k.kind == &FloodFilter::transport);
    EXPECT_FALSE(f->initiations);
    EXPECT_EQ(f->keep, std::vector<netip::Addr>{a_.addr.addr()});
    EXPECT_TRUE(b_.Logged(k.on));
    const uint32_t sample = (*f).*k.sample;
    ASSERT_EQ(sample, 128u);
    const int64_t before = k.refused.load();
    for (int i = 0; i < 10; i++) ASSERT_NO_FATAL_FAILURE(flood(int(sample)));
    EXPECT_EQ(k.refused.load() - before, 10) << "only the sample is read";
    ExpectAtoB("during the flood");

    Advance(kSecond);
    ASSERT_NO_FATAL_FAILURE(flood(int(sample)));  // one of them gets through
    EXPECT_FALSE(b_.bind->flood_filter()) << "the filter outlived the flood";
    EXPECT_TRUE(b_.Logged(k.off));
  }
}

TEST_F(DeviceTest, ForgedDataFloodIsFilteredByTheBind) { ForgedDataFloodIsRefusedBeforeItsOpen(true); }
TEST_F(DeviceTest, ForgedDataFloodIsSampledByTheDeviceWhenTheBindCannotFilter) {
  ForgedDataFloodIsRefusedBeforeItsOpen(false);
}

// Transport messages read in the same batches as a burst of handshake
// messages are opened first and leave in order; the burst queues (and, once
// its source has used its share, is refused) beside them.
TEST_F(DeviceTest, DataDuringHandshakeBurstArrivesInOrder) {
  Connect();
  ExpectAtoB("session");
  b_.dev->SetUnderLoadForTesting(true);
  Flooder attacker;
  ASSERT_NO_FATAL_FAILURE(MakeFlooder(MustParseAddr("192.0.2.66"), b_, &attacker));
  b_.dev->SetUnderLoadForTesting(false);
  // All of it fits in b's socket buffer (1024 datagrams), which would
  // otherwise drop what the device never saw.
  constexpr int kPackets = 100, kBurst = 8;
  std::vector<std::vector<uint8_t>> sent;
  for (int i = 0; i < kPackets; i++) {
    ASSERT_NO_FATAL_FAILURE(attacker.Flood(kBurst, b_.addr));
    std::string payload = std::to_string(i);
    if (i % 3 == 0) payload.resize(1300, '.');
    sent.push_back(Ipv4Packet("10.0.0.1", "10.0.0.2", payload));
    a_.tun->Inject(sent.back());
  }
  for (const auto& want : sent) {
    auto got = NextDelivered(b_.tun->Delivered());
    ASSERT_TRUE(got.has_value());
    ASSERT_EQ(*got, want);
  }
  Settle();
  EXPECT_GT(b_.counters.handshake_rx_mac_checked.load(), 1) << "the burst reached the handshake workers";
}

// The same flood from the peer's own address (another port behind the same
// NAT) keeps a's limiter spent for that address, and every answer of b
// arrives right behind a burst of it; b's answer to a's initiation still
// gets through: the first draws a cookie, the second attempt completes.
TEST_F(DeviceTest, OwnHandshakeCompletesDuringFloodFromThePeersAddress) {
  Connect();
  a_.dev->SetUnderLoadForTesting(true);
  auto flooder = std::make_shared<Flooder>();
  ASSERT_NO_FATAL_FAILURE(MakeFlooder(b_.addr.addr(), a_, flooder.get()));
  ASSERT_NE(flooder->bind->LocalAddr(), b_.addr);
  constexpr int kFlood = 300;
  // Held weakly: the network keeps its filter longer than the test body.
  net_->SetFilter([this, weak = std::weak_ptr<Flooder>(flooder)](const netip::AddrPort& from, const netip::AddrPort&,
                                                                 std::span<const uint8_t> d) {
    auto f = weak.lock();
    if (f && from == b_.addr && MessageType(d.data(), d.size()) == kMessageResponseType) f->Flood(kFlood, a_.addr);
    return true;
  });
  auto pkt = Ipv4Packet("10.0.0.1", "10.0.0.2", "during the flood");
  a_.tun->Inject(pkt);
  ASSERT_TRUE(Eventually([&] { return b_.Logged("%v - Received cookie response"); }));
  Advance(kRekeyTimeout + kRekeyTimeoutJitterMax, kRekeyTimeout + kRekeyTimeoutJitterMax);
  auto delivered = NextDelivered(b_.tun->Delivered());
  ASSERT_TRUE(delivered.has_value());
  EXPECT_EQ(*delivered, pkt);
  EXPECT_EQ(a_.counters.handshake_initiator_completed.load(), 1);
  EXPECT_EQ(a_.counters.initiation_tx_attempt_retry.load(), 1);
  const DeviceCounters& c = a_.counters;
  EXPECT_GT(c.handshake_rx_dropped_ratelimit.load() + c.handshake_rx_dropped_queue.load(), kFlood)
      << "the flood was held back";
}

TEST_F(DeviceTest, KeepaliveAfterReceivingData) {
  Connect();
  ExpectAtoB("ping");
  ClearLog();
  Advance(kKeepaliveTimeout - kSecond);
  EXPECT_EQ(Count(b_.addr, kMessageTransportType, kMessageKeepaliveSize), 0);
  Advance(kSecond);
  EXPECT_TRUE(Eventually([&] { return Count(b_.addr, kMessageTransportType, kMessageKeepaliveSize) == 1; }));
  // Data flowing back cancels the keepalive.
  ExpectAtoB("ping 2");
  ExpectBtoA("pong");
  ClearLog();
  Advance(kKeepaliveTimeout + kSecond);
  EXPECT_EQ(Count(b_.addr, kMessageTransportType, kMessageKeepaliveSize), 0);
}

TEST_F(DeviceTest, RekeyAfterTime) {
  Connect();
  ExpectAtoB("first");
  ExpectBtoA("reply");
  Advance(kRekeyAfterTime - kSecond, 10 * kSecond);
  ClearLog();
  ExpectAtoB("before rekey time");
  EXPECT_EQ(Count(a_.addr, kMessageInitiationType), 0);
  Advance(2 * kSecond);
  ExpectAtoB("after rekey time");
  EXPECT_TRUE(Eventually([&] { return a_.counters.handshake_initiator_completed.load() == 2; }));
  ExpectAtoB("on the new session");
}

TEST_F(DeviceTest, RekeyAfterMessages) {
  Connect();
  ExpectAtoB("first");
  a_.dev->LookupActivePeer(b_.pub)->SetSendNonceForTesting(kRekeyAfterMessages);
  Advance(kRekeyTimeout);
  ExpectAtoB("over the message limit");
  EXPECT_TRUE(Eventually([&] { return a_.counters.handshake_initiator_completed.load() == 2; }));
}

TEST_F(DeviceTest, RejectAfterTimeStopsOldSession) {
  Connect();
  ExpectAtoB("first");
  {
    MutexLock l(mu_);
    drop_handshakes_ = true;
  }
  Advance(kRejectAfterTime, 10 * kSecond);
  ClearLog();
  a_.tun->Inject(Ipv4Packet("10.0.0.1", "10.0.0.2", "too late"));
  ExpectNothingDelivered(b_);
  EXPECT_EQ(Count(a_.addr, kMessageTransportType), 0);
  EXPECT_EQ(Count(a_.addr, kMessageInitiationType), 1);
  // Once handshakes get through again, the held packet goes out.
  {
    MutexLock l(mu_);
    drop_handshakes_ = false;
  }
  Advance(kRekeyTimeout + kRekeyTimeoutJitterMax, kRekeyTimeout + kRekeyTimeoutJitterMax);
  auto got = NextDelivered(b_.tun->Delivered());
  ASSERT_TRUE(got.has_value());
}

TEST_F(DeviceTest, RetryThenGiveUp) {
  Connect();
  {
    MutexLock l(mu_);
    drop_from_.insert(b_.addr.String());
  }
  a_.tun->Inject(Ipv4Packet("10.0.0.1", "10.0.0.2", "nobody home"));
  ASSERT_TRUE(Eventually([&] { return Count(a_.addr, kMessageInitiationType) == 1; }));
  Advance(kRekeyAttemptTime + 10 * kSecond, kSecond);
  // One initial initiation and retries until the attempt time runs out.
  EXPECT_EQ(a_.counters.initiation_tx_attempt_initial.load(), 1);
  EXPECT_EQ(a_.counters.initiation_tx_attempt_retry.load(), kMaxTimerHandshakes - 1);
  EXPECT_EQ(Count(a_.addr, kMessageInitiationType), kMaxTimerHandshakes);
  EXPECT_EQ(a_.States(), (std::vector<int>{kSessionHandshake, kSessionExpired}));
  Advance(60 * kSecond, 5 * kSecond);
  EXPECT_EQ(Count(a_.addr, kMessageInitiationType), kMaxTimerHandshakes);
}

TEST_F(DeviceTest, NewHandshakeWhenPeerGoesQuiet) {
  Connect();
  ExpectAtoB("first");
  ExpectBtoA("reply");
  {
    MutexLock l(mu_);
    drop_from_.insert(b_.addr.String());
  }
  ClearLog();
  a_.tun->Inject(Ipv4Packet("10.0.0.1", "10.0.0.2", "unanswered"));
  ASSERT_TRUE(NextDelivered(b_.tun->Delivered()).has_value());
  Advance(kKeepaliveTimeout + kRekeyTimeout - kSecond);
  EXPECT_EQ(Count(a_.addr, kMessageInitiationType), 0);
  Advance(2 * kSecond);
  EXPECT_TRUE(Eventually([&] { return Count(a_.addr, kMessageInitiationType) == 1; }));
}

TEST_F(DeviceTest, KeysZeroedAfterLongSilence) {
  Connect();
  ExpectAtoB("first");
  auto pa = a_.dev->LookupActivePeer(b_.pub);
  {
    MutexLock l(mu_);
    drop_handshakes_ = true;
  }
  Advance(kRejectAfterTime * 3 + kSecond, 10 * kSecond);
  EXPECT_FALSE(pa->HasCurrentKeypairForTesting());
  EXPECT_EQ(a_.States().back(), kSessionExpired);
}

TEST_F(DeviceTest, LazyPeerCreationBothDirections) {
  // b knows nobody: it learns a from a's initiation through its lookup.
  std::atomic<int> lookups{0};
  b_.dev->SetPeerLookupFunc([&](const Key& k) -> std::optional<PeerConfig> {
    lookups++;
    if (k != a_.pub) return std::nullopt;
    return PeerConfig{{MustParsePrefix("10.0.0.1/32")}, Key{}, nullptr};
  });
  // a learns b when it first sends to it: the packet names b's key.
  a_.dev->SetPeerByPacketFunc([&](const netip::Addr&, const netip::Addr& dst,
                                  std::span<const uint8_t>) -> std::optional<Key> {
    if (dst == MustParseAddr("10.0.0.2")) return b_.pub;
    return std::nullopt;
  });
  a_.dev->SetPeerLookupFunc([&](const Key& k) -> std::optional<PeerConfig> {
    if (k != b_.pub) return std::nullopt;
    return PeerConfig{{MustParsePrefix("10.0.0.2/32")}, Key{}, std::make_shared<MemEndpoint>(b_.addr)};
  });
  EXPECT_EQ(a_.dev->LookupActivePeer(b_.pub), nullptr);
  ExpectAtoB("lazy");
  ExpectBtoA("lazy back");
  EXPECT_EQ(lookups.load(), 1);
  EXPECT_NE(b_.dev->LookupActivePeer(a_.pub), nullptr);
  EXPECT_EQ(a_.dev->PeerKeys(), std::vector<Key>{b_.pub});
  // A destination the function does not know goes nowhere.
  a_.tun->Inject(Ipv4Packet("10.0.0.1", "10.0.0.3", "nowhere"));
  ExpectNothingDelivered(b_);
}

TEST_F(DeviceTest, UnknownPeerWithoutLookupIsIgnored) {
  auto pa = a_.dev->NewPeer(b_.pub);
  ASSERT_TRUE(pa.ok());
  (*pa)->SetAllowedIPs({MustParsePrefix("10.0.0.2/32")});
  (*pa)->SetEndpoint(std::make_shared<MemEndpoint>(b_.addr));
  a_.tun->Inject(Ipv4Packet("10.0.0.1", "10.0.0.2", "x"));
  ASSERT_TRUE(Eventually([&] { return Count(a_.addr, kMessageInitiationType) == 1; }));
  ExpectNothingDelivered(b_);
  EXPECT_EQ(Count(b_.addr, kMessageResponseType), 0);
  EXPECT_TRUE(b_.dev->PeerKeys().empty());
}

TEST_F(DeviceTest, RemovedPeerStopsTraffic) {
  Connect();
  ExpectAtoB("before");
  b_.dev->RemovePeer(a_.pub);
  EXPECT_EQ(b_.dev->LookupActivePeer(a_.pub), nullptr);
  a_.tun->Inject(Ipv4Packet("10.0.0.1", "10.0.0.2", "after removal"));
  ExpectNothingDelivered(b_);
  EXPECT_EQ(b_.States().back(), kSessionNone);
}

TEST_F(DeviceTest, RemovedPeerGetsNoRoutesBack) {
  Connect();
  ExpectAtoB("before");
  auto pa = a_.dev->LookupActivePeer(b_.pub);
  a_.dev->RemovePeer(b_.pub);
  pa->SetAllowedIPs({MustParsePrefix("10.0.0.2/32")});
  EXPECT_TRUE(pa->AllowedIPs().empty());
  ClearLog();
  a_.tun->Inject(Ipv4Packet("10.0.0.1", "10.0.0.2", "to a removed peer"));
  Settle();
  EXPECT_EQ(Count(a_.addr, kMessageTransportType), 0);
  EXPECT_EQ(Count(a_.addr, kMessageInitiationType), 0);
}

// A peer handle kept past its device is inert (a use-after-free under ASan
// before peers stopped holding a raw pointer to the device).
// Builds a T in raw storage, lets `fill` put a recognisable secret into it,
// destroys it and reports whether the secret is still in the storage.
template <typename T, typename Fill>
bool SecretSurvivesDestruction(Fill fill) {
  alignas(T) unsigned char storage[sizeof(T)];
  T* t = new (storage) T();
  Key secret;
  secret.fill(0xa5);
  fill(*t, secret);
  t->~T();
  const unsigned char* begin = storage;
  const unsigned char* end = storage + sizeof storage;
  return std::search(begin, end, secret.begin(), secret.end()) != end;
}

TEST(SecretsTest, WipedWhenDestroyed) {
  EXPECT_FALSE(SecretSurvivesDestruction<StaticIdentity>([](auto& id, const Key& k) { id.private_key = k; }));
  EXPECT_FALSE(SecretSurvivesDestruction<SessionKeys>([](auto& s, const Key& k) { s.send = k; }));
  EXPECT_FALSE(SecretSurvivesDestruction<SessionKeys>([](auto& s, const Key& k) { s.recv = k; }));
  EXPECT_FALSE(SecretSurvivesDestruction<Keypair>([](auto& kp, const Key& k) { kp.send = k; }));
  EXPECT_FALSE(SecretSurvivesDestruction<Keypair>([](auto& kp, const Key& k) { kp.recv = k; }));
  EXPECT_FALSE(SecretSurvivesDestruction<Handshake>([](auto& hs, const Key& k) { hs.preshared_key = k; }));
  EXPECT_FALSE(SecretSurvivesDestruction<Handshake>([](auto& hs, const Key& k) { hs.local_ephemeral = k; }));
  EXPECT_FALSE(SecretSurvivesDestruction<Handshake>(
      [](auto& hs, const Key& k) { std::memcpy(hs.precomputed_static_static, k.data(), k.size()); }));
  EXPECT_FALSE(SecretSurvivesDestruction<ConsumedInitiation>(
      [](auto& c, const Key& k) { std::memcpy(c.chain_key, k.data(), k.size()); }));
}

TEST(DeviceLifetimeTest, PeerOutlivesDevice) {
  auto net = MemNetwork::New();
  auto dev = Device::New(std::make_shared<MemTun>(), net->NewBind(MustParseAddr("192.0.2.9")), DeviceLogger{});
  ASSERT_FALSE(dev->SetPrivateKey(NewPrivateKey()));
  auto peer = dev->NewPeer(PublicKeyOf(NewPrivateKey()));
  ASSERT_TRUE(peer.ok());
  std::shared_ptr<Peer> p = *peer;
  dev->Close();
  dev.reset();
  p->SetAllowedIPs({MustParsePrefix("10.0.0.0/24")});
  EXPECT_TRUE(p->AllowedIPs().empty());
  p->SetEndpoint(std::make_shared<MemEndpoint>(netip::MustParseAddrPort("192.0.2.1:1")));
  p->SendHandshakeInitiation(false);
  EXPECT_EQ(p->SessionState(), kSessionNone);
}

TEST_F(DeviceTest, CloseFromCallbackDoesNotDeadlock) {
  Error down_err;
  std::atomic<bool> called{false};
  a_.dev->SetSessionStateFunc([&](const Key&, int state) {
    if (state != kSessionEstablished || called.exchange(true)) return;
    down_err = a_.dev->Down();
    a_.dev->Close();
  });
  Connect();
  a_.tun->Inject(Ipv4Packet("10.0.0.1", "10.0.0.2", "starts the session"));
  ASSERT_TRUE(Eventually([&] {
    Unit u;
    bool ok = true;
    return a_.dev->Wait().TryRecv(&u, &ok) && !ok;
  }));
  EXPECT_TRUE(down_err) << "Down from a callback would wait for its own task";
}

TEST_F(DeviceTest, HandshakeOnNextPacketAndPriorityMessage) {
  auto prio = Ipv4Packet("10.0.0.1", "10.0.0.2", "priority");
  a_.dev->SetPriorityMessageFunc([prio, b = b_.pub](const Key& k) {
    EXPECT_EQ(k, b);
    return prio;
  });
  Connect();
  auto pkt = Ipv4Packet("10.0.0.1", "10.0.0.2", "data");
  a_.tun->Inject(pkt);
  // The priority message goes first on the new session.
  auto first = NextDelivered(b_.tun->Delivered());
  auto second = NextDelivered(b_.tun->Delivered());
  ASSERT_TRUE(first && second);
  EXPECT_EQ(*first, prio);
  EXPECT_EQ(*second, pkt);
  Advance(kRekeyTimeout);
  ClearLog();
  a_.dev->LookupActivePeer(b_.pub)->HandshakeOnNextPacket();
  EXPECT_EQ(Count(a_.addr, kMessageInitiationType), 0);
  auto trigger = Ipv4Packet("10.0.0.1", "10.0.0.2", "triggers");
  a_.tun->Inject(trigger);
  EXPECT_TRUE(Eventually([&] { return a_.counters.handshake_initiator_completed.load() == 2; }));
  // The packet goes on the old session, the new one starts with the priority
  // message again; they may arrive in either order.
  auto x = NextDelivered(b_.tun->Delivered()), y = NextDelivered(b_.tun->Delivered());
  ASSERT_TRUE(x && y);
  EXPECT_TRUE((*x == trigger && *y == prio) || (*x == prio && *y == trigger));
  Settle();
}

TEST_F(DeviceTest, PeerManagementErrors) {
  EXPECT_FALSE(a_.dev->NewPeer(a_.pub).ok());
  ASSERT_TRUE(a_.dev->NewPeer(b_.pub).ok());
  EXPECT_FALSE(a_.dev->NewPeer(b_.pub).ok());
  // Taking a peer's key as our own drops that peer.
  ASSERT_FALSE(a_.dev->SetPrivateKey(b_.priv));
  EXPECT_TRUE(a_.dev->PeerKeys().empty());
}

// Holds Open until released, so a Close can come while an Up is past its
// closed check but has not opened the bind yet.
class GatedBind final : public Bind {
 public:
  explicit GatedBind(std::shared_ptr<MemBind> inner) : inner_(std::move(inner)) {}
  Result<BindOpened> Open(uint16_t port) override {
    entered_.Close();
    release_.Recv();
    return inner_->Open(port);
  }
  Error Close() override { return inner_->Close(); }
  Error Send(std::span<const std::span<const uint8_t>> bufs, const Endpoint& ep, size_t offset) override {
    return inner_->Send(bufs, ep, offset);
  }
  Result<EndpointPtr> ParseEndpoint(std::string_view s) override { return inner_->ParseEndpoint(s); }
  size_t BatchSize() override { return inner_->BatchSize(); }

  DoneChan entered_{0}, release_{0};
  const std::shared_ptr<MemBind> inner_;
};

TEST(DeviceLifetimeTest, CloseDuringUpEndsTheReceiveTasks) {
  auto net = MemNetwork::New();
  auto bind = std::make_shared<GatedBind>(net->NewBind(MustParseAddr("192.0.2.9")));
  auto dev = Device::New(std::make_shared<MemTun>(), bind, DeviceLogger{});
  std::thread up([&] { (void)dev->Up(); });
  bind->entered_.Recv();
  DoneChan closed{0};
  std::thread closer([&] {
    dev->Close();
    closed.Close();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // lets Close get as far as it can
  bind->release_.Close();
  if (!Eventually([&] { return closed.TryRecv(nullptr); })) {
    ADD_FAILURE() << "Close still waits for receive tasks of a bind it never closed";
    bind->inner_->Close();
  }
  up.join();
  closer.join();
}

TEST_F(DeviceTest, CloseSignalsDone) {
  Unit u;
  EXPECT_FALSE(a_.dev->Wait().TryRecv(&u));
  a_.dev->Close();
  bool ok = true;
  EXPECT_TRUE(a_.dev->Wait().TryRecv(&u, &ok));
  EXPECT_FALSE(ok);
  a_.dev->Close();
}

TEST_F(DeviceTest, TunFailureClosesDevice) {
  a_.tun->Close();
  EXPECT_TRUE(Eventually([&] {
    Unit u;
    bool ok = true;
    return a_.dev->Wait().TryRecv(&u, &ok) && !ok;
  }));
}

}  // namespace
}  // namespace halvern::wireguard
