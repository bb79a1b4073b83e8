// The debug page against a golden file, and the page going to a client that
// never reads while packets keep flowing.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "devnet/zuzu/zuzutest/zuzutest.h"
#include "qvtime/fake_clock.h"
#include "wgengine/magicsock/conn_test_util.h"
#include "wgengine/magicsock/disco_test_util.h"
#include "wgengine/magicsock/magicsock.h"
#include "build_paths.h"

namespace halvern::magicsock {
namespace {

using devzuzu::TestRelay;
using testing::DiscoPeer;
using testing::Eventually;

key::NodePublic FixedKey(uint8_t b) {
  std::array<uint8_t, 32> raw;
  raw.fill(b);
  return key::NodePublicFromRaw32(raw);
}

// A disco peer on 127.0.0.2, so that its address sorts after 127.0.0.1's
// whatever the ports.
DiscoPeer OnSecondLoopback() {
  DiscoPeer p;
  p.sock = *netio::ListenUDP(netip::AddrPort(netip::MustParseAddr("127.0.0.2"), 0));
  return p;
}

class DebugPageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Options o = testutil::LoopbackOptions(eventbus::Bus::New());
    o.Clock = clock_;
    o.NATProber = [](const Context&, const netcheck::MapPtr&, const netcheck::GetReportOpts&)
        -> Result<netcheck::ReportPtr> { return Error::New("no probing in this test"); };
    conn_ = *Conn::New(o);
    conn_->SetPrivateKey(key::NewNode());
  }
  void TearDown() override { conn_->Close(); }

  // Peer A (key 01…) with two candidate addresses, and peer B (key 02…),
  // which never talks; their names need escaping.
  void SetPeers() {
    corvcfg::Node a;
    a.ID = 1;
    a.Key = FixedKey(1);
    a.DiscoKey = a_.disco.Public();
    a.Name = "alice<1>.example.net.";
    a.Addresses = wire::List<netip::Prefix>{netip::MustParsePrefix("100.64.0.1/32")};
    a.Endpoints = wire::List<netip::AddrPort>{a_.Addr(), a2_.Addr()};
    corvcfg::Node b;
    b.ID = 2;
    b.Key = FixedKey(2);
    b.DiscoKey = key::NewDisco().Public();
    b.Addresses = wire::List<netip::Prefix>{netip::MustParsePrefix("100.64.0.2/32")};
    corvcfg::Hostinfo hi;
    hi.Hostname = "bob&co";
    b.Hostinfo = corvcfg::HostinfoView(std::move(hi));
    std::vector<corvcfg::NodeView> peers = {corvcfg::NodeView(std::move(a)), corvcfg::NodeView(std::move(b))};
    conn_->SetNetworkMap({}, peers);
  }
  // A user ping to A, each outstanding ping answered `latency` later from
  // the address it went to, in address order.
  void PingA(Duration latency) {
    conn_->Ping(FixedKey(1), 0, [](const ipnstate::PingResult&) {});
    auto sent = conn_->EndpointForNodeKey(FixedKey(1))->SentPingsForTesting();
    std::sort(sent.begin(), sent.end(), [](const auto& x, const auto& y) { return x.to < y.to; });
    clock_->Advance(latency);
    for (const auto& s : sent) {
      disco::Pong pong{s.tx, netip::MustParseAddrPort("192.0.2.1:41641")};
      conn_->HandleDiscoMessage(a_.Seal(conn_->DiscoPublicKey(), pong), s.to, false, {}, kRxPathUDP);
    }
  }
  // The page with the test's loopback ports replaced by names.
  std::string Page() {
    httpapi::ResponseRecorder w;
    conn_->ServeHTTPDebug(w, httpapi::Request{});
    EXPECT_EQ(w.sent_header().Get("Content-Type"), "text/html; charset=utf-8");
    std::string page = w.body();
    for (const auto& [from, to] : {std::pair{a_.Addr().String(), std::string("127.0.0.1:PORT_A")},
                                   std::pair{a2_.Addr().String(), std::string("127.0.0.2:PORT_A2")}}) {
      for (size_t at; (at = page.find(from)) != std::string::npos;) page.replace(at, from.size(), to);
    }
    return page;
  }

  std::shared_ptr<qvtime::FakeClock> clock_ = qvtime::FakeClock::New();
  DiscoPeer a_, a2_ = OnSecondLoopback();
  std::shared_ptr<Conn> conn_;
};

TEST_F(DebugPageTest, NoRelayMapNoPeers) {
  EXPECT_EQ(Page(),
            "<h1>magicsock</h1><h2 id=zuzu><a href=#zuzu>#</a> ZUZU</h2><ul></ul>\n"
            "<h2 id=ipport><a href=#ipport>#</a> ip:port to endpoint</h2><ul></ul>\n"
            "<h2 id=bykey><a href=#bykey>#</a> endpoints by key</h2>");
}

// Two relay regions (the first the home), peer A with seven pongs on its
// best address and one on the other, peer B silent.
TEST_F(DebugPageTest, TwoPeersMatchGoldenFile) {
  std::vector<std::unique_ptr<TestRelay>> relays;
  for (int i = 0; i < 2; i++) {
    auto started = TestRelay::Start("127.0.0.1");
    ASSERT_TRUE(started.ok()) << started.error().Message();
    relays.push_back(std::move(*started));
  }
  auto m = std::make_shared<corvcfg::ZUZUMap>();
  auto& regions = m->Regions.emplace();
  regions[corvcfg::ZUZURegionID(1)] = devzuzu::TestRegion(*relays[0], 1, "h<o>me");
  regions[corvcfg::ZUZURegionID(2)] = devzuzu::TestRegion(*relays[1], 2, "a&b");
  conn_->SetZUZUMap(m, false);
  netcheck::Report report;
  report.PreferredZUZU = corvcfg::ZUZURegionID(1);
  ASSERT_EQ(conn_->MaybeSetNearestZUZU(report, true), 1);
  std::vector<uint8_t> hello = {'h', 'i'};
  ASSERT_TRUE(*conn_->SendToRelay(2, FixedKey(3), hello, false));
  ASSERT_TRUE(Eventually([&] { return conn_->ZUZUs() == 2; }));

  SetPeers();
  PingA(1500 * kMicrosecond);  // both candidates answer; the first becomes best
  for (int i = 1; i <= 6; i++) PingA(i * kMillisecond + 40 * kMicrosecond);
  clock_->Advance(2 * kSecond);

  const std::string golden_path = std::string(MAGICSOCK_TESTDATA) + "/debug_page.golden.html";
  const std::string page = Page();
  if (std::getenv("MAGICSOCK_UPDATE_GOLDEN")) std::ofstream(golden_path) << page;
  std::ifstream in(golden_path);
  ASSERT_TRUE(in) << golden_path;
  std::stringstream golden;
  golden << in.rdbuf();
  EXPECT_EQ(page, golden.str());
}

// A candidate equal to the best address is marked as best only when the
// best path does not go through a peer relay.
TEST_F(DebugPageTest, BestMarkOnlyForADirectBestPath) {
  SetPeers();
  std::shared_ptr<Endpoint> ep = conn_->EndpointForNodeKey(FixedKey(1));
  std::vector<uint8_t> b(8 + 32);
  std::span<const uint8_t> bufs[] = {b};
  for (bool via_relay : {false, true}) {
    EpAddr best{a_.Addr(), {}};
    if (via_relay) best.vni.Set(7);
    conn_->SetBestAddrForTesting(FixedKey(1), best);
    (void)conn_->Send(bufs, *ep, 8);
    const std::string page = Page();
    EXPECT_EQ(page.find("<li><b>127.0.0.1:PORT_A</b>: (best)<ul>") != std::string::npos, !via_relay) << page;
    EXPECT_EQ(page.find("<li>127.0.0.1:PORT_A: ...<ul>") != std::string::npos, via_relay) << page;
    EXPECT_NE(page.find("<li>127.0.0.2:PORT_A2: ...<ul>"), std::string::npos);
  }
}

// Writes straight to a stream socket, as an unbuffered server would.
class SocketWriter final : public httpapi::ResponseWriter {
 public:
  explicit SocketWriter(int fd) : fd_(fd) {}
  httpapi::Header& Header() override { return header_; }
  void WriteHeader(int) override {}
  void Write(std::string_view data) override {
    writing_.store(true);
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      data.remove_prefix(size_t(n));
    }
  }
  bool writing() const { return writing_.load(); }

 private:
  const int fd_;
  httpapi::Header header_;
  std::atomic<bool> writing_{false};
};

// Fills the socket's buffers so that the next write blocks.
void FillSendBuffer(int fd) {
  const int flags = fcntl(fd, F_GETFL);
  fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  std::vector<char> junk(65536, 'x');
  while (::send(fd, junk.data(), junk.size(), MSG_NOSIGNAL) > 0) {
  }
  fcntl(fd, F_SETFL, flags);
}

TEST_F(DebugPageTest, TrafficProceedsWhileAClientDoesNotRead) {
  SetPeers();
  conn_->SetBestAddrForTesting(FixedKey(1), EpAddr{a_.Addr(), {}});
  std::shared_ptr<Endpoint> ep = conn_->EndpointForNodeKey(FixedKey(1));
  std::vector<uint8_t> b(8 + 32);
  std::span<const uint8_t> bufs[] = {b};
  ASSERT_FALSE(conn_->Send(bufs, *ep, 8));  // A now has a section on the page

  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  FillSendBuffer(fds[0]);
  SocketWriter w(fds[0]);
  std::thread page([&] { conn_->ServeHTTPDebug(w, httpapi::Request{}); });
  ASSERT_TRUE(Eventually([&] { return w.writing(); }));

  // A packet each way: the send takes the peer's lock, the receive looks
  // the source up under the socket's.
  std::atomic<bool> done{false};
  Error err;
  size_t received = 0;
  std::thread traffic([&] {
    err = conn_->Send(bufs, *ep, 8);
    std::vector<uint8_t> wg(32, 0x11);
    wg[0] = 4, wg[1] = wg[2] = wg[3] = 0;  // a data message's type word
    received = conn_->ReceiveForTesting(wg, a_.Addr()).size;
    done.store(true);
  });
  const bool proceeded = Eventually([&] { return done.load(); });
  ::close(fds[1]);  // the page's write fails and the handler returns
  traffic.join();
  page.join();
  ::close(fds[0]);
  EXPECT_TRUE(proceeded) << "traffic waited for the debug client";
  EXPECT_FALSE(err);
  EXPECT_EQ(conn_->metrics().outbound_packets.ipv4.load(), 2);
  EXPECT_EQ(received, 32u);
}

}  // namespace
}  // namespace halvern::magicsock
