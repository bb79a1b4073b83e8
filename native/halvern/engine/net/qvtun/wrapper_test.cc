/*
 * Checks the wrapper's packet handling in both directions without a kernel device. Packets from
 * the builder helpers are injected into an in-memory device and come out of Read, or go in through
 * Write and are collected as delivered; replies the wrapper makes itself go back to the side the
 * request came from. Drops are judged by how far shared counters moved since the fixture was
 * built. Read does not proceed until Start has been called, so tests that read start the wrapper
 * first or from another thread. Standalone tests at the end cover peer lookups, the default MTU
 * and the fake device.
 */
#include "net/qvtun/wrapper.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "envknob/envknob.h"
#include "net/netio/conn.h"
#include "net/packet/header.h"
#include "net/qvtun/counters.h"
#include "net/qvtun/fake_tun.h"
#include "net/qvtun/mtu.h"
#include "net/qvtun/wrapper_test_util.h"
#include "platform/wireguard/wgtest/memory.h"
#include "qvtime/fake_clock.h"
#include "types/wire/codec.h"
#include "wgengine/filter/filter_test_util.h"
#include "wgengine/filter/match.h"

namespace halvern::qvtun {
namespace {

using netip::MustParseAddr;
using netip::MustParseAddrPort;
using netip::MustParsePrefix;
using filter::testutil::BuildPacket;
using filter::testutil::PacketSpec;

constexpr size_t kOffset = 32;  // as our WireGuard device reads
// Comes to 65487 bytes, 8 less than the largest packet InjectOutbound takes (65495).
// InjectionSizeLimits depends on that gap.
constexpr size_t kBufSize = 65535 - 8 - 40;

// Counter deltas over a test.
struct CounterSnap {
  // The position in the array is the meaning: Take fills it in the order of the enum below, so a
  // new counter has to be added to both, and to the array length.
  std::array<int64_t, 9> v;
  static CounterSnap Take() {
    const Counters& c = counters();
    return {{c.in_from_wg->Value(), c.in_from_wg_drop->Value(), c.in_from_wg_drop_filter->Value(),
             c.in_from_wg_drop_self_disco->Value(), c.out_to_wg->Value(), c.out_to_wg_drop->Value(),
             c.out_to_wg_drop_filter->Value(), c.out_to_wg_drop_self_disco->Value(),
             c.out_to_wg_drop_qvmp->Value()}};
  }
};
// Indexes for CounterSnap::v, from kIn = 0 to kOutDropQVMP = 8, in the order Take lists the
// counters.
enum { kIn, kInDrop, kInDropFilter, kInDropSelfDisco, kOut, kOutDrop, kOutDropFilter, kOutDropSelfDisco, kOutDropQVMP };

std::vector<filtertype::Match> Matches(std::string_view json) {
  std::vector<corvcfg::FilterRule> rules;
  // A bad rule string fails the test but does not stop it; the filter is then built from whatever
  // was parsed.
  EXPECT_FALSE(wire::Unmarshal(json, &rules));
  auto [ms, err] = filter::MatchesFromFilterRules(rules);
  EXPECT_FALSE(err) << err.Message();
  return ms;
}

filter::AddrSet LocalNets() {
  prefixtable::IPSet::Builder b;
  b.AddPrefix(MustParsePrefix("100.64.0.0/10"));
  b.AddPrefix(MustParsePrefix("fd7a::/16"));
  return std::move(b).Build();
}

// Admits 100.64.0.2 and fd7a::2 to port 22 of this node (100.64.0.1, fd7a::1).
std::shared_ptr<filter::Filter> SSHOnly() {
  // The port rule concerns packets from peers. Outbound packets to other ports still leave, as
  // OutboundBatchPacksAcceptedPacketsAndCounts shows with ports 53 and 80.
  return filter::Filter::New(Matches(R"([{"SrcIPs":["100.64.0.2","fd7a::2"],
      "DstPorts":[{"IP":"100.64.0.1","Ports":{"First":22,"Last":22}},{"IP":"fd7a::1","Ports":{"First":22,"Last":22}}]}])"),
                             nullptr, LocalNets(), std::nullopt, nullptr, logger::Discard);
}

std::vector<uint8_t> TCP(std::string_view src, std::string_view dst, uint8_t flags = packet::kTCPSyn) {
  PacketSpec s{ipproto::kTCP, MustParseAddrPort(src), MustParseAddrPort(dst)};
  s.tcp_flags = flags;
  return BuildPacket(s);
}

std::vector<uint8_t> UDP(std::string_view src, std::string_view dst, std::span<const uint8_t> payload = {}) {
  // BuildPacket gets the whole transport length, 8 header bytes plus the payload, so the room for
  // the payload exists before it is copied in.
  std::vector<uint8_t> b = BuildPacket({ipproto::kUDP, MustParseAddrPort(src), MustParseAddrPort(dst), 0, 0, 0,
                                        8 + payload.size()});
  std::copy(payload.begin(), payload.end(), b.end() - payload.size());
  // The first nibble is the IP version: 0x45 >> 4 is 4, so the UDP header starts at 20; for IPv6
  // it starts at 40.
  const size_t udp = (b[0] >> 4) == 4 ? 20 : 40;
  // Writes the UDP length big-endian into bytes 4 and 5 of the UDP header. A payload of 3 over
  // IPv4 gives 8 + 3 = 11, so byte 24 is 0 and byte 25 is 11.
  b[udp + 4] = uint8_t((8 + payload.size()) >> 8);
  b[udp + 5] = uint8_t(8 + payload.size());
  return b;
}

std::vector<uint8_t> QVMP(std::string_view src, std::string_view dst, std::vector<uint8_t> payload) {
  const netip::Addr s = MustParseAddr(src), d = MustParseAddr(dst);
  // The source address picks the header type, so both addresses must be of the same family.
  Result<std::vector<uint8_t>> r = s.Is4() ? packet::Generate(packet::IP4Header(ipproto::kQVMP, 0x1234, s, d), payload)
                                           : packet::Generate(packet::IP6Header(ipproto::kQVMP, 0x12345, s, d), payload);
  EXPECT_TRUE(r.ok());
  return *r;
}

std::vector<uint8_t> Echo(std::string_view src, std::string_view dst, size_t icmp_len = 8) {
  const bool v6 = MustParseAddr(src).Is6();
  PacketSpec s{v6 ? ipproto::kICMPv6 : ipproto::kICMPv4, netip::AddrPort(MustParseAddr(src), 0),
               netip::AddrPort(MustParseAddr(dst), 0)};
  // Types 128 and 8 are the echo requests of ICMPv6 and ICMPv4. The default length of 8 is a bare
  // echo header; a smaller one gives a truncated message.
  s.icmp_type = v6 ? 128 : 8;
  s.transport_len = icmp_len;
  return BuildPacket(s);
}

std::vector<uint8_t> DiscoPayload(const key::DiscoPublic& k) {
  // Adds up to 78 bytes. Nonce and body stay zero, so what the self-disco check can go by is the
  // magic and the sender key in bytes 6 to 37.
  std::vector<uint8_t> b(6 + 32 + 24 + 16);  // magic, key, nonce, a sealed body
  std::memcpy(b.data(), "QV\xF0\x9F\x92\xAC", 6);
  std::memcpy(b.data() + 6, k.Raw32().data(), 32);
  return b;
}

key::DiscoPublic SomeDiscoKey(uint8_t fill) {
  std::array<uint8_t, 32> raw;
  // The same fill byte gives the same key, so a test can name "own" and "other" keys by a number.
  raw.fill(fill);
  return key::DiscoPublicFromRaw32(raw);
}

// Records Close calls of the device it wraps.
class CloseCountingTun final : public wireguard::Tun {
 public:
  explicit CloseCountingTun(std::shared_ptr<wireguard::Tun> t) : t_(std::move(t)) {}
  Result<size_t> Read(std::span<uint8_t* const> b, std::span<size_t> s, size_t o) override { return t_->Read(b, s, o); }
  void WakeRead() override { t_->WakeRead(); }
  Result<size_t> Write(std::span<const std::span<uint8_t>> b, size_t o) override {
    // Counted before forwarding, so a call is seen even if the inner device refuses it.
    writes++;
    return t_->Write(b, o);
  }
  Result<int> MTU() override { return t_->MTU(); }
  Result<std::string> Name() override { return t_->Name(); }
  Chan<int> Events() override { return t_->Events(); }
  size_t BatchSize() override { return t_->BatchSize(); }
  // Returns a fixed error in place of the inner result, which lets a test see that the wrapper
  // passes on what the device's Close reports.
  Error Close() override {
    closes++;
    t_->Close();
    return Error::New("close failed");
  }
  std::atomic<int> closes{0};
  std::atomic<int> writes{0};

 private:
  std::shared_ptr<wireguard::Tun> t_;
};

// The wrapper over an in-memory TUN, with this test as the WireGuard side.
class WrapperTest : public testing::Test {
 protected:
  WrapperTest() {
    // TrySend drops a line when the queue is full, so logging cannot block the wrapper in tests
    // that do not read lines_. The fake clock makes timed behaviour depend on Advance alone.
    w_ = Wrapper::Wrap(logger::FromLines([this](std::string_view l) { lines_.TrySend(std::string(l)); }), tun_,
                       reg_, bus_, WrapOptions{.clock = clock_});
    for (auto& b : storage_) b.resize(kOffset + kBufSize);
    // The pointers are taken after the resize, which allocates the storage; a later resize would
    // leave them dangling.
    for (auto& b : storage_) ptrs_.push_back(b.data());
    sizes_.resize(ptrs_.size());
    // Taken last, so Delta leaves out what earlier tests in this process added to the shared
    // counters.
    before_ = CounterSnap::Take();
  }
  ~WrapperTest() override {
    // Close may be the second one here, as some tests close the wrapper themselves. The bus is
    // closed after the wrapper that was built on it.
    w_->Close();
    bus_->Close();
  }

  int64_t Delta(int i) const { return CounterSnap::Take().v[i] - before_.v[i]; }

  Result<size_t> ReadBatch() { return w_->Read(ptrs_, sizes_, kOffset); }
  // For tests that expect exactly one packet. It returns a copy, so the result stays valid when
  // the next Read reuses the buffers.
  std::vector<uint8_t> ReadOne() {
    auto n = ReadBatch();
    EXPECT_TRUE(n.ok() && *n == 1) << (n.ok() ? std::to_string(*n) : n.error().Message());
    return std::vector<uint8_t>(ptrs_[0] + kOffset, ptrs_[0] + kOffset + sizes_[0]);
  }
  // Leaves the device's packets in the device's outbound order.
  Result<size_t> WriteBatch(const std::vector<std::vector<uint8_t>>& pkts) {
    // The bytes live in a member and stay valid after the call, until the next WriteBatch replaces
    // them.
    write_storage_.clear();
    std::vector<std::span<uint8_t>> bufs;
    for (const auto& p : pkts) {
      write_storage_.emplace_back(kPacketStartOffset, 0);
      write_storage_.back().insert(write_storage_.back().end(), p.begin(), p.end());
    }
    // Spans are taken when each buffer is complete, because the inserts above can move a buffer's
    // bytes.
    for (auto& s : write_storage_) bufs.emplace_back(s);
    return w_->Write(bufs, kPacketStartOffset);
  }
  // Drains what the device has received since the last call, so calling it also clears the slate
  // before a new step.
  std::vector<std::vector<uint8_t>> Delivered() {
    std::vector<std::vector<uint8_t>> out;
    std::vector<uint8_t> p;
    while (tun_->Delivered().TryRecv(&p)) out.push_back(p);
    return out;
  }
  // Nothing waits for Read. Injections from a packet's handling are queued
  // before the call that handled it returns.
  void ExpectNothingQueued() { EXPECT_EQ(w_->OutboundQueueStateForTest().queued, 0u); }

  std::shared_ptr<wireguard::MemTun> tun_ = std::make_shared<wireguard::MemTun>(1420, 64);
  usermetric::Registry reg_;
  std::shared_ptr<eventbus::Bus> bus_ = eventbus::Bus::New();
  std::shared_ptr<qvtime::FakeClock> clock_ = qvtime::FakeClock::New();
  // Declared before w_ and so destroyed after it, since the wrapper's log function sends to this
  // queue.
  Chan<std::string> lines_{256};
  std::shared_ptr<Wrapper> w_;
  // Eight buffers, which makes eight the largest batch ReadBatch can return.
  std::vector<std::vector<uint8_t>> storage_{8};
  std::vector<uint8_t*> ptrs_;
  std::vector<size_t> sizes_;
  std::vector<std::vector<uint8_t>> write_storage_;
  CounterSnap before_;
};

TEST_F(WrapperTest, OutboundBatchPacksAcceptedPacketsAndCounts) {
  w_->SetFilter(SSHOnly());
  const std::vector<std::vector<uint8_t>> pkts = {
      TCP("100.64.0.1:1000", "100.64.0.2:22"),
      QVMP("100.64.0.1", "100.64.0.2", {'p', 1, 2, 3, 4, 5, 6, 7, 8}),
      UDP("100.64.0.1:1000", "224.0.0.9:520"),
      UDP("100.64.0.1:1001", "100.64.0.3:53"),
      TCP("100.64.0.1:1002", "100.64.0.4:80", packet::kTCPAck),
  };
  // Queued before Start and before any Read, so the five packets come in as one device batch.
  for (const auto& p : pkts) tun_->Inject(p);
  w_->Start();
  auto n = ReadBatch();
  ASSERT_TRUE(n.ok()) << n.error().Message();
  ASSERT_EQ(*n, 3u);
  // Indexes of the survivors in pkts. The QVMP ping (1) and the multicast packet (2) are dropped,
  // and the rest move up to fill buffers 0 to 2 without gaps.
  const size_t want[] = {0, 3, 4};
  for (size_t i = 0; i < 3; i++) {
    EXPECT_EQ(std::vector<uint8_t>(ptrs_[i] + kOffset, ptrs_[i] + kOffset + sizes_[i]), pkts[want[i]]) << i;
  }
  // Packets are counted before the verdict, so dropped ones are included: 5 seen, 2 dropped, one
  // of them as QVMP and one by the filter.
  EXPECT_EQ(Delta(kOut), 5);
  EXPECT_EQ(Delta(kOutDrop), 2);
  EXPECT_EQ(Delta(kOutDropQVMP), 1);
  EXPECT_EQ(Delta(kOutDropFilter), 1);
  std::string prom;
  usermetric::DroppedPacketsOutbound(reg_)->WritePrometheus(prom, "out");
  EXPECT_NE(prom.find("reason=\"multicast\"} 1"), std::string::npos) << prom;
}

TEST_F(WrapperTest, ReadWaitsForStartAndLogsEachSecond) {
  tun_->Inject(TCP("100.64.0.1:1000", "100.64.0.2:22"));
  w_->SetFilter(SSHOnly());
  Result<size_t> got = size_t{0};
  // Read has to run on its own thread, as it blocks until Start below.
  std::thread reader([&] { got = ReadBatch(); });
  while (clock_->PendingTimers() == 0) std::this_thread::yield();
  for (int i = 0; i < 2; i++) {
    // The loop above waits until Read has armed its timer; advancing the clock earlier could pass
    // the second before anyone was waiting for it.
    clock_->Advance(kSecond);
    EXPECT_EQ(lines_.Recv(), "qvtun: qvtun: awaiting Wrapper.Start call");
  }
  w_->Start();
  // The join comes before got is looked at, since the reader thread writes it.
  reader.join();
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, 1u);
}

TEST_F(WrapperTest, CloseReleasesBlockedReadAndClosesDeviceOnce) {
  auto counting = std::make_shared<CloseCountingTun>(NewFake());
  // A wrapper of its own, over a device whose closes can be counted and whose Close fails.
  auto w = Wrapper::Wrap(logger::Discard, counting, reg_, bus_);
  w->Start();
  Result<size_t> got = size_t{0};
  std::thread reader([&] { got = w->Read(ptrs_, sizes_, kOffset); });
  while (w->OutboundQueueStateForTest().blocked_reads == 0) std::this_thread::yield();
  // The first Close reports the device's error. The second, below, reports none and leaves the
  // device alone, so the count stays at 1.
  EXPECT_EQ(w->Close().Message(), "close failed");
  reader.join();
  ASSERT_FALSE(got.ok());
  // A Read that is blocked when the wrapper closes ends with EOF rather than with the device's
  // close error.
  EXPECT_EQ(got.error(), netio::ErrEOF());
  EXPECT_FALSE(w->Close());
  EXPECT_EQ(counting->closes.load(), 1);
  // An injection after Close is dropped without an error.
  EXPECT_FALSE(w->InjectOutbound({0x45}));
  EXPECT_FALSE(w->Read(ptrs_, sizes_, kOffset).ok());
}

TEST_F(WrapperTest, InjectedPacketsLeaveInBatchesInOrderAroundDeviceBatches) {
  w_->SetFilter(SSHOnly());
  std::vector<std::vector<uint8_t>> inj;
  for (int i = 0; i < 10; i++) inj.push_back(UDP("100.64.0.1:" + std::to_string(1000 + i), "100.64.0.2:53"));
  const std::vector<uint8_t> dev = TCP("100.64.0.1:2000", "100.64.0.2:22");
  w_->Start();
  // Nine go in while Read has eight buffers, so one is left over; the device packet queued after
  // them must wait for two reads.
  for (int i = 0; i < 9; i++) ASSERT_FALSE(w_->InjectOutbound(inj[i]));
  tun_->Inject(dev);
  auto read = [&] {
    auto n = ReadBatch();
    std::vector<std::vector<uint8_t>> got;
    EXPECT_TRUE(n.ok()) << n.error().Message();
    // Copies the packets out, as the next Read overwrites the same buffers.
    for (size_t i = 0; n.ok() && i < *n; i++) got.emplace_back(ptrs_[i] + kOffset, ptrs_[i] + kOffset + sizes_[i]);
    return got;
  };
  // Injected packets go first: eight fill the buffers, the ninth waits for
  // the next Read, and only then is the device read.
  EXPECT_EQ(read(), std::vector(inj.begin(), inj.begin() + 8));
  EXPECT_EQ(read(), std::vector(inj.begin() + 8, inj.begin() + 9));
  // A device batch is never joined to injected packets, before or after.
  EXPECT_EQ(read(), std::vector<std::vector<uint8_t>>{dev});
  ASSERT_FALSE(w_->InjectOutbound(inj[9]));
  EXPECT_EQ(read(), std::vector<std::vector<uint8_t>>{inj[9]});
  ExpectNothingQueued();
}

// Read waits on the device itself, so an injection must wake it there.
TEST_F(WrapperTest, InjectionsWakeAReadWaitingOnTheDevice) {
  w_->Start();
  testutil::ExpectInjectionsWakeReads(*w_);
  // Repeated over the fake device, whose Read and WakeRead are a separate implementation from
  // those of the in-memory one.
  auto fake = Wrapper::Wrap(logger::Discard, NewFake(), reg_, bus_);
  fake->Start();
  testutil::ExpectInjectionsWakeReads(*fake);
  fake->Close();
}

TEST_F(WrapperTest, FullOutboundQueueBlocksInjectionUntilReadOrClose) {
  w_->Start();
  const std::vector<uint8_t> pkt = UDP("100.64.0.1:1000", "100.64.0.2:53");
  // Exactly fills the queue. These calls must not block, since nothing reads yet; the next
  // injection is the one that has to wait.
  for (size_t i = 0; i < kOutboundQueueDepth; i++) ASSERT_FALSE(w_->InjectOutbound(pkt));
  const std::vector<uint8_t> last = UDP("100.64.0.1:1001", "100.64.0.2:53");
  std::thread injector([&] { EXPECT_FALSE(w_->InjectOutbound(last)); });
  while (w_->OutboundQueueStateForTest().blocked_sends == 0) std::this_thread::yield();
  // One Read of eight makes room: the blocked injection goes in, last.
  auto n = ReadBatch();
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, ptrs_.size());
  injector.join();
  // What remains is the full queue less the eight just read, plus the one that was blocked.
  // Joining the injector first makes sure its packet is queued.
  size_t left = kOutboundQueueDepth - ptrs_.size() + 1;
  std::vector<uint8_t> final_pkt;
  // Stops by count, because one more Read on the empty queue would block.
  while (left > 0) {
    n = ReadBatch();
    ASSERT_TRUE(n.ok());
    ASSERT_GT(*n, 0u);
    left -= *n;
    // Keeps the last packet of each batch, so after the loop it holds the last one overall, which
    // must be the injection that had waited.
    final_pkt.assign(ptrs_[*n - 1] + kOffset, ptrs_[*n - 1] + kOffset + sizes_[*n - 1]);
  }
  EXPECT_EQ(final_pkt, last);

  // Full again: Close releases the blocked injection, which drops its packet.
  for (size_t i = 0; i < kOutboundQueueDepth; i++) ASSERT_FALSE(w_->InjectOutbound(pkt));
  std::thread blocked([&] { EXPECT_FALSE(w_->InjectOutbound(last)); });
  while (w_->OutboundQueueStateForTest().blocked_sends == 0) std::this_thread::yield();
  // The blocked injection returns without an error although its packet is lost, the same as an
  // injection made after Close.
  w_->Close();
  blocked.join();
}

TEST_F(WrapperTest, EventsAreSplitUpDownAndOther) {
  struct EventTun : wireguard::Tun {
    Chan<int> ev{0};
    Result<size_t> Read(std::span<uint8_t* const>, std::span<size_t>, size_t) override { return Error::New("x"); }
    void WakeRead() override {}
    // Claims to have written the whole batch, so this stub never looks like a failing device.
    Result<size_t> Write(std::span<const std::span<uint8_t>> b, size_t) override { return b.size(); }
    Result<int> MTU() override { return 1280; }
    Result<std::string> Name() override { return std::string("ev"); }
    Chan<int> Events() override { return ev; }
    size_t BatchSize() override { return 1; }
    Error Close() override { return {}; }
  };
  auto et = std::make_shared<EventTun>();
  auto w = Wrapper::Wrap(logger::Discard, et, reg_, bus_);
  et->ev.Send(wireguard::kTunEventUp);
  // An up event goes to one channel and an MTU update to the other, so a listener for up and down
  // does not see unrelated events.
  EXPECT_EQ(w->EventsUpDown().Recv(), wireguard::kTunEventUp);
  et->ev.Send(wireguard::kTunEventMTUUpdate);
  EXPECT_EQ(w->Events().Recv(), wireguard::kTunEventMTUUpdate);
  w->Close();
  int v;
  // Recv returning false shows that Close also closed both event channels, which frees listeners
  // waiting on them.
  EXPECT_FALSE(w->Events().Recv(&v));
  EXPECT_FALSE(w->EventsUpDown().Recv(&v));
}

TEST_F(WrapperTest, InjectionSizeLimits) {
  w_->Start();
  // One byte over the limit of 65495. An empty packet, next, is accepted as a no-op rather than
  // refused.
  EXPECT_EQ(w_->InjectOutbound(std::vector<uint8_t>(65496)), ErrPacketTooBig());
  EXPECT_FALSE(w_->InjectOutbound({}));
  // The largest injection is queued, but a Read buffer too small for it is an
  // error, not an overrun.
  const std::vector<uint8_t> big = UDP("100.64.0.1:1", "100.64.0.2:2", std::vector<uint8_t>(65495 - 28));
  ASSERT_EQ(big.size(), 65495u);
  EXPECT_FALSE(w_->InjectOutbound(big));
  auto r = ReadBatch();
  ASSERT_FALSE(r.ok());
  // The buffer has 65487 bytes after the offset and the packet needs 65495, 8 more than fit.
  EXPECT_EQ(r.error(), ErrPacketTooBig());

  EXPECT_FALSE(w_->InjectInboundCopy({}));
  // The inbound limit is 65479, which is 16 below the outbound one, so 65480 is the first size
  // refused.
  EXPECT_EQ(w_->InjectInboundCopy(std::vector<uint8_t>(65480)), ErrPacketTooBig());
  EXPECT_FALSE(w_->InjectInboundCopy(std::vector<uint8_t>(65479)));
  std::vector<uint8_t> buf(100);
  // The offset must leave room for the headroom and lie within the buffer: 8 is too small and 101
  // is past the end of 100 bytes.
  EXPECT_EQ(w_->InjectInboundDirect(buf, 8).Message(), "offset smaller than WritePacketStartOffset");
  EXPECT_EQ(w_->InjectInboundDirect(buf, 101).Message(), "offset larger than buffer length");
  // Discards the packet from the copying injection above, so the count below is of the direct one
  // alone.
  Delivered();
  // With no filter installed a packet given to Write would be dropped, yet this one arrives:
  // injected inbound packets do not go through the filter.
  EXPECT_FALSE(w_->InjectInboundDirect(buf, 16));
  EXPECT_EQ(Delivered().size(), 1u);
}

TEST_F(WrapperTest, ServiceAddressEchoIsAnsweredLocally) {
  // No filter: everything else that reaches the filter step is dropped.
  w_->Start();
  struct Case {
    std::string src, dst;
    size_t icmp_len;
    bool answered;
  };
  for (const Case& c : {Case{"100.64.0.1", "100.100.100.100", 8, true}, Case{"fd7a::1", "fd7a:115c:a1e0::53", 8, true},
                        Case{"100.64.0.1", "100.100.100.100", 7, false}, Case{"100.64.0.1", "100.64.0.7", 8, false}}) {
    SCOPED_TRACE(c.dst + " len " + std::to_string(c.icmp_len));
    const int64_t drops = Delta(kOutDrop);
    tun_->Inject(Echo(c.src, c.dst, c.icmp_len));
    auto n = ReadBatch();
    ASSERT_TRUE(n.ok());
    // A batch whose packets were all dropped gives a count of zero, not an error, so callers of
    // Read must accept 0.
    EXPECT_EQ(*n, 0u);
    // The request counts as dropped even when it was answered, because it does not go on to
    // WireGuard.
    EXPECT_EQ(Delta(kOutDrop), drops + 1);
    const auto got = Delivered();
    ASSERT_EQ(got.size(), c.answered ? 1u : 0u);
    if (!c.answered) continue;
    std::vector<uint8_t> reply = got[0];
    packet::Parsed p;
    p.Decode(reply);
    EXPECT_TRUE(p.IsEchoResponse());
    // The reply swaps the addresses: it comes from the service address and goes to the sender.
    EXPECT_EQ(p.Src.addr(), MustParseAddr(c.dst));
    EXPECT_EQ(p.Dst.addr(), MustParseAddr(c.src));
  }
}

TEST_F(WrapperTest, SelfDiscoIsDroppedBothWays) {
  const key::DiscoPublic own = SomeDiscoKey(7);
  w_->SetDiscoKey(own);
  w_->SetFilter(SSHOnly());
  w_->Start();
  tun_->Inject(UDP("100.64.0.1:41641", "100.64.0.2:41641", DiscoPayload(own)));
  tun_->Inject(UDP("100.64.0.1:41641", "100.64.0.2:41641", DiscoPayload(SomeDiscoKey(8))));
  // Of the two disco packets the one with this node's own key is dropped and the one with another
  // key passes, so the key decides and not the port or the magic.
  EXPECT_EQ(*ReadBatch(), 1u);
  EXPECT_EQ(Delta(kOutDropSelfDisco), 1);
  EXPECT_EQ(*WriteBatch({UDP("100.64.0.2:41641", "100.64.0.1:41641", DiscoPayload(own))}), 0u);
  EXPECT_EQ(Delta(kInDropSelfDisco), 1);
}

TEST_F(WrapperTest, InboundBatchFiltersAndRejectsRefusedIPv4Syn) {
  w_->SetFilter(SSHOnly());
  w_->Start();
  const auto ok1 = TCP("100.64.0.2:1000", "100.64.0.1:22");
  const auto refused = TCP("100.64.0.9:1001", "100.64.0.1:22");
  ConnRejectEvent seen;
  w_->SetConnRejectObserver([&](const ConnRejectEvent& e) { seen = e; });
  auto n = WriteBatch({ok1, TCP("[fd7a::2]:1002", "[fd7a::1]:22"), refused});
  ASSERT_TRUE(n.ok());
  // Write returns the number of packets it passed on. The refused one is left out, and it does not
  // stop the rest of the batch.
  EXPECT_EQ(*n, 2u);
  const auto got = Delivered();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], ok1);
  EXPECT_EQ(Delta(kIn), 3);
  EXPECT_EQ(Delta(kInDrop), 1);
  EXPECT_EQ(Delta(kInDropFilter), 1);

  // The rejection is meant for the peer, so it leaves through Read like any outbound packet.
  std::vector<uint8_t> reject = ReadOne();
  packet::Parsed p;
  p.Decode(reject);
  ASSERT_EQ(p.IPProto, ipproto::kQVMP);
  auto [rh, ok] = p.AsCorvaneRejectedHeader();
  ASSERT_TRUE(ok);
  EXPECT_EQ(rh.Reason, packet::kRejectACL);
  // The header names the refused connection as the peer opened it, while the packet carrying it
  // travels the other way, to 100.64.0.9.
  EXPECT_EQ(rh.Src, MustParseAddrPort("100.64.0.9:1001"));
  EXPECT_EQ(rh.Dst, MustParseAddrPort("100.64.0.1:22"));
  EXPECT_EQ(p.Dst.addr(), MustParseAddr("100.64.0.9"));
  EXPECT_EQ(seen.Reason, "acl");
  EXPECT_EQ(seen.Source, "qvmp_sent");
}

TEST_F(WrapperTest, RejectReasonFollowsShieldsAndFamily) {
  w_->Start();
  w_->SetFilter(filter::Filter::NewShieldsUpFilter(LocalNets(), std::nullopt, nullptr, logger::Discard));
  EXPECT_EQ(*WriteBatch({TCP("100.64.0.9:1", "100.64.0.1:22")}), 0u);
  packet::Parsed p;
  std::vector<uint8_t> reject = ReadOne();
  p.Decode(reject);
  // The same kind of refused SYN gets another reason when the filter is a shields-up one, so the
  // peer can tell the two cases apart.
  EXPECT_EQ(p.AsCorvaneRejectedHeader().first.Reason, packet::kRejectShields);

  w_->SetFilter(SSHOnly());
  // Both are refused, but neither an IPv6 SYN nor an IPv4 UDP packet causes a rejection to be
  // sent.
  EXPECT_EQ(*WriteBatch({TCP("[fd7a::9]:1", "[fd7a::1]:22"), UDP("100.64.0.9:1", "100.64.0.1:22")}), 0u);
  ExpectNothingQueued();
}

TEST_F(WrapperTest, PeerAPISynPassesTheFilter) {
  w_->SetFilter(SSHOnly());
  w_->PeerAPIPort = [](const netip::Addr& a) -> std::pair<uint16_t, bool> {
    return {7777, a == MustParseAddr("100.64.0.1")};
  };
  w_->Start();
  // The second packet has flags 0x12 | 0x08 = 0x1a and passes like the plain SYN. Port 7778 on the
  // next line is off by one and is dropped.
  EXPECT_EQ(*WriteBatch({TCP("100.64.0.9:1", "100.64.0.1:7777"), TCP("100.64.0.9:1", "100.64.0.1:7777", packet::kTCPSynAck | 0x08)}), 2u);
  EXPECT_EQ(*WriteBatch({TCP("100.64.0.9:1", "100.64.0.1:7778")}), 0u);
}

TEST_F(WrapperTest, QVMPPingIsAnsweredWithPong) {
  w_->PeerAPIPort = [](const netip::Addr&) -> std::pair<uint16_t, bool> { return {4242, true}; };
  // Before Start the pong is dropped rather than wait in the receiving task.
  EXPECT_EQ(*WriteBatch({QVMP("100.64.0.2", "100.64.0.1", {'p', 1, 2, 3, 4, 5, 6, 7, 8})}), 0u);
  w_->Start();
  ExpectNothingQueued();

  for (std::string_view peer : {"100.64.0.2", "fd7a::2"}) {
    const std::string self = peer.find(':') == std::string_view::npos ? "100.64.0.1" : "fd7a::1";
    // The wrapper consumes the ping, so Write reports 0 although a pong was queued.
    EXPECT_EQ(*WriteBatch({QVMP(peer, self, {'p', 1, 2, 3, 4, 5, 6, 7, 8})}), 0u);
    std::vector<uint8_t> pong = ReadOne();
    packet::Parsed p;
    p.Decode(pong);
    auto [reply, ok] = p.AsQVMPPong();
    ASSERT_TRUE(ok) << peer;
    // The pong must carry the eight bytes of the ping unchanged, as that is what ties it to its
    // request.
    EXPECT_EQ(reply.Data, (std::array<uint8_t, 8>{1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_EQ(reply.PeerAPIPort, 4242);
    EXPECT_EQ(p.Src.addr(), MustParseAddr(self));
    EXPECT_EQ(p.Dst.addr(), MustParseAddr(peer));
  }
  // Seven data bytes is no ping: it reaches the (absent) filter.
  EXPECT_EQ(*WriteBatch({QVMP("100.64.0.2", "100.64.0.1", {'p', 1, 2, 3, 4, 5, 6, 7})}), 0u);
  ExpectNothingQueued();
  EXPECT_TRUE(Delivered().empty());
}

TEST_F(WrapperTest, PongGoesToHandlerThenFilter) {
  w_->Start();
  std::vector<packet::QVMPPongReply> pongs;
  w_->OnQVMPPongReceived = [&](const packet::QVMPPongReply& r) { pongs.push_back(r); };
  // The message is 'o', eight data bytes and a big-endian port: 0x1f90 = 31 * 256 + 144 = 8080.
  // The count is 0 because calling the handler does not let the packet past the filter.
  EXPECT_EQ(*WriteBatch({QVMP("100.64.0.2", "100.64.0.1", {'o', 1, 2, 3, 4, 5, 6, 7, 8, 0x1f, 0x90})}), 0u);
  ASSERT_EQ(pongs.size(), 1u);
  EXPECT_EQ(pongs[0].PeerAPIPort, 8080);
  EXPECT_EQ(Delta(kInDrop), 1);  // no filter installed
}

TEST_F(WrapperTest, DiscoKeyAdvertisementIsPublishedUnlessZero) {
  auto cli = bus_->Client("test");
  // Subscribed before the packets are written, or the event could be published with nobody
  // listening.
  auto sub = eventbus::Subscribe<events::DiscoKeyAdvertisement>(cli);
  w_->Start();
  auto adv = [](key::DiscoPublic k) {
    auto r = packet::QVMPDiscoKeyAdvertisement{MustParseAddr("100.64.0.2"), MustParseAddr("100.64.0.1"), k}.Marshal();
    return *r;
  };
  // The zero key goes first. If it were published, it would be the first event received below, and
  // the comparison with key 3 would fail.
  EXPECT_EQ(*WriteBatch({adv(key::DiscoPublic()), adv(SomeDiscoKey(3))}), 0u);
  events::DiscoKeyAdvertisement got;
  ASSERT_TRUE(sub->Events().Recv(&got));
  EXPECT_EQ(got.Key, SomeDiscoKey(3));
  EXPECT_EQ(got.Src, MustParseAddr("100.64.0.2"));
  // Both advertisements end in the wrapper and count as inbound drops, but not as filter drops,
  // since they are taken out before the filter.
  EXPECT_EQ(Delta(kInDrop), 2);
  EXPECT_EQ(Delta(kInDropFilter), 0);
}

TEST_F(WrapperTest, AllDroppedBatchDoesNotTouchDevice) {
  auto counting = std::make_shared<CloseCountingTun>(NewFake());
  auto w = Wrapper::Wrap(logger::Discard, counting, reg_, bus_);
  w->SetFilter(SSHOnly());
  // Headroom of 16 bytes, built by hand because WriteBatch works on the fixture's wrapper and not
  // on this one.
  std::vector<uint8_t> pkt(16, 0);
  const auto syn = TCP("100.64.0.9:1", "100.64.0.1:80");
  pkt.insert(pkt.end(), syn.begin(), syn.end());
  const std::span<uint8_t> bufs[] = {pkt};
  auto n = w->Write(bufs, 16);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 0u);
  // Nothing survived the filter, so the device's Write must not be called at all, not even with an
  // empty batch.
  EXPECT_EQ(counting->writes.load(), 0);
  w->Close();
}

TEST_F(WrapperTest, MasqueradeAndJail) {
  PeerRouteTable::Builder b;
  b.Insert(MustParsePrefix("100.64.0.2/32"),
           std::make_shared<const PeerRoute>(PeerRoute{{}, false, MustParseAddr("100.99.0.1"), {}}));
  b.Insert(MustParsePrefix("100.64.0.3/32"), std::make_shared<const PeerRoute>(PeerRoute{{}, true, {}, {}}));
  auto routes = std::make_shared<const PeerRouteTable>(b.Build());
  w_->SetPeerRoutes(MustParseAddr("100.64.0.1"), MustParseAddr("fd7a::1"), routes);
  // Setting an equal configuration again must not log again: one line is received below and no
  // second one is waiting.
  w_->SetPeerRoutes(MustParseAddr("100.64.0.1"), MustParseAddr("fd7a::1"), routes);
  EXPECT_EQ(lines_.Recv(), "qvtun: peer config: peerConfigTable{nativeAddr4: 100.64.0.1, nativeAddr6: fd7a::1}");
  std::string extra;
  EXPECT_FALSE(lines_.TryRecv(&extra)) << extra;

  // The jailed peer meets the jailed filter (none: dropped); others the filter.
  w_->SetFilter(filter::Filter::New(Matches(R"([{"SrcIPs":["*"],"DstPorts":[{"IP":"*","Ports":{"First":0,"Last":65535}}]}])"),
                                    nullptr, LocalNets(), std::nullopt, nullptr, logger::Discard));
  // The counter sees this node's side first: before SNAT, after DNAT.
  std::vector<std::string> counted;
  w_->SetConnectionCounter([&](ipproto::Proto, const netip::AddrPort& local, const netip::AddrPort& remote, uint64_t,
                               uint64_t, bool received) {
    counted.push_back(local.String() + (received ? " < " : " > ") + remote.String());
  });
  std::vector<packet::CapturePath> captured;
  w_->InstallCaptureHook(
      [&](packet::CapturePath path, Time, std::span<const uint8_t>, packet::CaptureMeta) { captured.push_back(path); });
  w_->Start();
  tun_->Inject(TCP("100.64.0.1:1000", "100.64.0.2:80"));   // SNAT to the masquerade address
  tun_->Inject(TCP("100.64.0.77:1000", "100.64.0.2:80"));  // another local source keeps it
  tun_->Inject(TCP("100.64.0.1:1000", "100.64.0.3:80"));   // jailed
  // Of three packets the one to the jailed peer is dropped, because no jailed filter is set,
  // however open the normal filter is.
  ASSERT_EQ(*ReadBatch(), 2u);
  packet::Parsed p;
  p.Decode({ptrs_[0] + kOffset, sizes_[0]});
  EXPECT_EQ(p.Src.addr(), MustParseAddr("100.99.0.1"));
  p.Decode({ptrs_[1] + kOffset, sizes_[1]});
  EXPECT_EQ(p.Src.addr(), MustParseAddr("100.64.0.77"));

  // The first packet is addressed to the masquerade address and gets this node's own address back.
  // The second has another destination and is left as it is, and the third comes from the jailed
  // peer and is dropped.
  ASSERT_EQ(*WriteBatch({TCP("100.64.0.2:80", "100.99.0.1:1000"), TCP("100.64.0.2:80", "100.64.0.50:1000"),
                         TCP("100.64.0.3:80", "100.64.0.1:1000")}),
            2u);
  auto got = Delivered();
  ASSERT_EQ(got.size(), 2u);
  p.Decode(got[0]);
  EXPECT_EQ(p.Dst.addr(), MustParseAddr("100.64.0.1"));
  p.Decode(got[1]);
  EXPECT_EQ(p.Dst.addr(), MustParseAddr("100.64.0.50"));
  EXPECT_EQ(counted, (std::vector<std::string>{"100.64.0.1:1000 > 100.64.0.2:80", "100.64.0.77:1000 > 100.64.0.2:80",
                                               "100.64.0.1:1000 < 100.64.0.2:80", "100.64.0.50:1000 < 100.64.0.2:80"}));
  // All six packets are captured, so the capture hook sees a packet even when the filter then
  // drops it.
  EXPECT_EQ(captured, (std::vector<packet::CapturePath>{kCaptureFromLocal, kCaptureFromLocal, kCaptureFromLocal,
                                                        kCaptureFromPeer, kCaptureFromPeer, kCaptureFromPeer}));

  w_->SetPeerRoutes(MustParseAddr("100.64.0.1"), MustParseAddr("fd7a::1"), nullptr);
  EXPECT_EQ(lines_.Recv(), "qvtun: peer config: peerConfigTable(nil)");
  EXPECT_EQ(w_->PeerConfigString(), "peerConfigTable(nil)");
}

// Receiving tasks write batches (whose pings inject pongs) while other tasks
// inject and the wrapper closes under them: nothing may race or stay blocked.
TEST_F(WrapperTest, ConcurrentWritesInjectionsAndClose) {
  w_->SetFilter(SSHOnly());
  w_->Start();
  constexpr int kRounds = 200;
  std::atomic<int> progress{0};
  std::thread reader([&] {
    std::vector<std::vector<uint8_t>> storage(4, std::vector<uint8_t>(kOffset + kBufSize));
    std::vector<uint8_t*> ptrs;
    for (auto& b : storage) ptrs.push_back(b.data());
    std::vector<size_t> sizes(ptrs.size());
    // Keeps draining the outbound queue, so pongs, rejections and injections do not stall once it
    // is full. The loop ends when Close makes Read fail.
    while (w_->Read(ptrs, sizes, kOffset).ok()) {
    }
  });
  std::vector<std::thread> workers;
  for (int i = 0; i < 3; i++) {
    workers.emplace_back([&] {
      const std::vector<std::vector<uint8_t>> batch = {
          TCP("100.64.0.2:1000", "100.64.0.1:22"), QVMP("100.64.0.2", "100.64.0.1", {'p', 1, 2, 3, 4, 5, 6, 7, 8}),
          TCP("100.64.0.9:1000", "100.64.0.1:22")};
      for (int r = 0; r < kRounds; r++) {
        // New buffers each round, because Write gets mutable spans and may rewrite packets in
        // place, while batch is shared by the rounds.
        std::vector<std::vector<uint8_t>> storage;
        std::vector<std::span<uint8_t>> bufs;
        for (const auto& p : batch) {
          storage.emplace_back(kPacketStartOffset, 0);
          storage.back().insert(storage.back().end(), p.begin(), p.end());
        }
        for (auto& b : storage) bufs.emplace_back(b);
        (void)w_->Write(bufs, kPacketStartOffset);
        progress++;
      }
    });
  }
  for (int i = 0; i < 2; i++) {
    workers.emplace_back([&] {
      for (int r = 0; r < kRounds; r++) {
        (void)w_->InjectOutbound(UDP("100.64.0.1:9", "100.64.0.2:9"));
        (void)w_->InjectOutboundPacketBuffer(tcpip::NewPacketBufferFrom(UDP("100.64.0.1:8", "100.64.0.2:8")));
        (void)w_->InjectInboundCopy(UDP("100.64.0.2:7", "100.64.0.1:7"));
        // Replaces the table while other threads are looking up peers for their packets, which is
        // the race this line is here to provoke.
        w_->SetPeerRoutes(MustParseAddr("100.64.0.1"), {}, std::make_shared<const PeerRouteTable>());
        w_->ProbeLocks();
        progress++;
      }
    });
  }
  while (progress.load() < kRounds) std::this_thread::yield();
  // The five workers make 5 * 200 = 1000 steps in total and the wait above ends at about 200, so
  // Close normally lands in the middle of their work.
  EXPECT_FALSE(w_->Close());
  // Joined after Close, since a worker blocked on a full queue is released by it; a thread that
  // stayed blocked would hang the test here.
  for (auto& t : workers) t.join();
  reader.join();
}

TEST(PeerConfigTest, LookupsWithoutTableChangeNothing) {
  const netip::Addr a = MustParseAddr("100.64.0.1"), b = MustParseAddr("100.64.0.2");
  // A null table is valid and means no peer configuration: the source and destination come back
  // unchanged, and no packet is jailed.
  EXPECT_EQ(SelectSrcIP(nullptr, a, b), a);
  EXPECT_EQ(MapDstIP(nullptr, a, b), b);
  packet::Parsed p;
  auto pkt = TCP("100.64.0.1:1", "100.64.0.3:2");
  p.Decode(pkt);
  EXPECT_FALSE(OutboundPacketIsJailed(nullptr, p));
  EXPECT_FALSE(InboundPacketIsJailed(nullptr, p));
}

TEST(MTUTest, DefaultTUNMTU) {
  envknob::Setenv("QV_DEBUG_MTU", "");
  EXPECT_EQ(DefaultTUNMTU(), 1280u);
  envknob::Setenv("QV_DEBUG_MTU", "70000");
  // 70000 is cut to 65495, the same as the largest injectable packet, while 9000 is within range
  // and used as given. An empty setting means the default of 1280.
  EXPECT_EQ(DefaultTUNMTU(), 65495u);
  envknob::Setenv("QV_DEBUG_MTU", "9000");
  EXPECT_EQ(DefaultTUNMTU(), 9000u);
  // The setting is shared by the whole process, so it is put back to empty for tests that run
  // later.
  envknob::Setenv("QV_DEBUG_MTU", "");
}

TEST(FakeTunTest, DiscardsUntilClosed) {
  auto t = NewFake();
  EXPECT_EQ(*t->Name(), "FakeTUN");
  EXPECT_EQ(*t->MTU(), 1500);
  std::vector<uint8_t> b(20);
  const std::span<uint8_t> bufs[] = {b};
  // The fake reports the one packet as written although it goes nowhere, so callers see a working
  // device.
  EXPECT_EQ(*t->Write(bufs, 0), 1u);
  t->Close();
  EXPECT_EQ(t->Write(bufs, 0).error(), ErrClosed());
  uint8_t* ptr = b.data();
  size_t size;
  // After Close, Read returns EOF at once while Write gives ErrClosed; the two errors differ on
  // purpose in these checks.
  EXPECT_EQ(t->Read({&ptr, 1}, {&size, 1}, 0).error(), netio::ErrEOF());
}

}  // namespace
}  // namespace halvern::qvtun
