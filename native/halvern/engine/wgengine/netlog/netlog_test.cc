// The flow logger with a fake node source and devices on a fake clock, and
// a real upload to a loopback collector.
#include "wgengine/netlog/netlog.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <thread>

#include "corvcfg/hostinfo.h"
#include "logtail/collector_test_util.h"
#include "qvtime/fake_clock.h"
#include "util/zstdframe/zstdframe.h"

namespace halvern::netlog {
namespace {

using netip::MustParseAddr;
using netip::MustParseAddrPort;
using netip::MustParsePrefix;

corvcfg::NodeView netlogNode(const std::string& id, const std::string& name, std::vector<std::string> addrs,
                             std::vector<std::string> tags = {}) {
  corvcfg::Node n;
  n.StableID = corvcfg::StableNodeID(id);
  n.Name = name;
  std::vector<netip::Prefix> ps;
  for (const auto& a : addrs) ps.push_back(MustParsePrefix(a));
  n.Addresses = ps;
  if (!tags.empty()) n.Tags = tags;
  corvcfg::Hostinfo hi;
  hi.OS = "linux";
  n.Hostinfo = corvcfg::HostinfoView(std::move(hi));
  return corvcfg::NodeView(std::move(n));
}

class fakeSource final : public NodeSource {
 public:
  fakeSource() {
    self_ = netlogNode("self", "self.corv.", {"100.64.0.1/32", "fd7a:115c:a1e0::1/128"});
    nodes_[MustParseAddr("100.64.0.1")] = self_;
    nodes_[MustParseAddr("100.64.0.2")] = netlogNode("peer", "peer.corv.", {"100.64.0.2/32"}, {"tag:b", "tag:a", "tag:b"});
  }
  std::optional<corvcfg::NodeView> NodeByAddr(const netip::Addr& ip) override {
    ++lookups;
    auto it = nodes_.find(ip);
    if (it == nodes_.end()) return std::nullopt;
    return it->second;
  }
  corvcfg::NodeView SelfNode() override { return self_; }
  std::atomic<int> lookups{0};
  std::map<netip::Addr, corvcfg::NodeView> nodes_;
  corvcfg::NodeView self_;
};

class fakeDevice final : public Device {
 public:
  void SetConnectionCounter(netlogfunc::ConnectionCounter c) override {
    std::lock_guard l(mu_);
    c_ = std::move(c);
  }
  netlogfunc::ConnectionCounter counter() {
    std::lock_guard l(mu_);
    return c_;
  }
  bool has() { return counter() != nullptr; }

 private:
  std::mutex mu_;
  netlogfunc::ConnectionCounter c_;
};

std::string netlogDecode(const httpstub::Request& r) {
  if (r.header.Get("Content-Encoding") != "zstd") return r.body;
  std::string out;
  EXPECT_FALSE(zstdframe::AppendDecode(out, r.body, {zstdframe::MaxDecodedSize(16 << 20)}));
  return out;
}

class NetLogTest : public ::testing::Test {
 protected:
  void start(bool exitFlows = false, std::function<void()> beforeUpload = nullptr) {
    ASSERT_FALSE(logger_.Startup(StartupOptions{
        .logf = logger::FromLines([this](std::string_view l) {
          std::lock_guard g(mu_);
          logs_.emplace_back(l);
        }),
        .source = src_,
        .tun = tun_,
        .sock = sock_,
        .logExitFlows = exitFlows,
        .clock = clock_,
        .baseURL = collector_.URL(),
        .beforeUpload = std::move(beforeUpload),
    }));
    logger_.ReconfigRoutes({MustParsePrefix("100.64.0.1/32")},
                           {MustParsePrefix("192.168.1.0/24"), MustParsePrefix("0.0.0.0/0")}, {});
  }
  void tx(const char* src, const char* dst, uint64_t bytes = 100, ipproto::Proto p = ipproto::Proto(6)) {
    tun_->counter()(p, MustParseAddrPort(src), MustParseAddrPort(dst), 1, bytes, false);
  }
  // Every message the collector received so far, decoded, joined.
  std::string uploaded() {
    std::string all;
    httpstub::Request r;
    while (collector_.requests.TryRecv(&r)) all += netlogDecode(r);
    return all;
  }
  std::string waitUploaded(const std::string& needle) {
    std::string all;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (all.find(needle) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      httpstub::Request r;
      if (collector_.requests.TryRecv(&r)) {
        all += netlogDecode(r);
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }
    return all;
  }
  std::vector<std::string> logs() {
    std::lock_guard g(mu_);
    return logs_;
  }

  logtail::Collector collector_;
  std::shared_ptr<qvtime::FakeClock> clock_ = qvtime::FakeClock::New();
  std::shared_ptr<fakeSource> src_ = std::make_shared<fakeSource>();
  std::shared_ptr<fakeDevice> tun_ = std::make_shared<fakeDevice>();
  std::shared_ptr<fakeDevice> sock_ = std::make_shared<fakeDevice>();
  std::mutex mu_;
  std::vector<std::string> logs_;
  Logger logger_;
};

TEST(NetLogJSONTest, QuotedLengthVectors) {
  struct Case {
    std::string in;
    size_t want;
  } cases[] = {
      {"", 2},          {"abc", 5},        {"a\"b", 6},           {"a\\b", 6},
      {"\n\t", 6},      {std::string("\x01", 1), 8}, {"\xff", 5}, {"h\xc3\xa9", 5},
      {"\xe2\x82", 8},  {"\xed\xa0\x80", 11},
  };
  for (const Case& tc : cases) EXPECT_EQ(jsonQuotedLen(tc.in), tc.want) << tc.in;
}

TEST(NetLogJSONTest, NodeFormAndEstimate) {
  const auto n = netlogNode("n1", "host.corv.", {"100.64.0.9/32", "100.64.0.8/32", "fd7a::9/128", "10.0.0.0/8"},
                            {"tag:z", "tag:a", "tag:z"});
  const netlogtype::Node got = toNode(&n);
  EXPECT_EQ(got.Name, "host.corv");
  EXPECT_EQ(got.Addresses, (std::vector<netip::Addr>{MustParseAddr("100.64.0.8"), MustParseAddr("fd7a::9")}));
  EXPECT_EQ(got.Tags, (std::vector<std::string>{"tag:a", "tag:z"}));
  EXPECT_EQ(got.OS, "linux");
  EXPECT_TRUE(got.User.empty());
  EXPECT_EQ(netlogtype::MarshalJSON(got),
            R"({"nodeId":"n1","name":"host.corv","addresses":["100.64.0.8","fd7a::9"],"os":"linux","tags":["tag:a","tag:z"]})");
  // q("n1") + q(name)+20 + 14+18*3+42 + q(os)+6 + 9 + 3*(q(tag)+1)
  EXPECT_EQ(jsonLen(&n), 4u + 32u + 110u + 13u + 9u + 24u);
  EXPECT_EQ(jsonLen(nullptr), 13u);
}

TEST_F(NetLogTest, ClassesAndServiceAddresses) {
  start();
  tx("100.64.0.1:1000", "100.64.0.2:22");            // peer
  tx("100.64.0.1:1001", "192.168.1.10:80");          // subnet
  tx("100.64.0.1:1002", "8.8.8.8:53", 60, ipproto::Proto(17));  // exit: the default route does not count
  tx("100.64.0.1:1003", "100.100.100.100:53");
  tx("[fd7a:115c:a1e0::1]:1004", "[fd7a:115c:a1e0::53]:853");
  sock_->counter()(ipproto::Proto(0), MustParseAddrPort("100.64.0.2:0"), MustParseAddrPort("203.0.113.5:41641"), 3,
                   300, true);
  ASSERT_FALSE(logger_.Shutdown(Background()));
  EXPECT_FALSE(tun_->has());
  EXPECT_FALSE(sock_->has());
  const std::string got = waitUploaded("physicalTraffic");
  EXPECT_NE(got.find(R"("virtualTraffic":[{"proto":6,"src":"100.64.0.1:1000","dst":"100.64.0.2:22","txPkts":1,"txBytes":100}])"),
            std::string::npos) << got;
  EXPECT_NE(got.find(R"("subnetTraffic":[{"proto":6,"src":"100.64.0.1:1001","dst":"192.168.1.10:80")"), std::string::npos);
  // Anonymised: this node's address with port 0, no destination or protocol.
  EXPECT_NE(got.find(R"("exitTraffic":[{"src":"100.64.0.1:0","txPkts":1,"txBytes":60}])"), std::string::npos);
  EXPECT_NE(got.find(R"("physicalTraffic":[{"src":"100.64.0.2:0","dst":"203.0.113.5:41641","rxPkts":3,"rxBytes":300}])"),
            std::string::npos);
  EXPECT_EQ(got.find("100.100.100.100"), std::string::npos);
  EXPECT_EQ(got.find("a1e0::53"), std::string::npos);
  EXPECT_NE(got.find(R"("dstNodes":[{"nodeId":"peer","name":"peer.corv","addresses":["100.64.0.2"],"os":"linux","tags":["tag:a","tag:b"]}])"),
            std::string::npos);
  EXPECT_NE(got.find(R"("srcNode":{"nodeId":"self","name":"self.corv")"), std::string::npos);
}

TEST_F(NetLogTest, ExitFlowsAnonymisedIntoOneEntryUnlessLogged) {
  for (bool exitFlows : {false, true}) {
    SCOPED_TRACE(exitFlows);
    start(exitFlows);
    tx("100.64.0.1:1000", "8.8.8.8:443", 10);
    tx("100.64.0.1:1001", "1.1.1.1:443", 20);
    ASSERT_FALSE(logger_.Shutdown(Background()));
    const std::string got = waitUploaded("exitTraffic");
    if (!exitFlows) {
      EXPECT_NE(got.find(R"("exitTraffic":[{"src":"100.64.0.1:0","txPkts":2,"txBytes":30}])"), std::string::npos) << got;
    } else {
      EXPECT_NE(got.find(R"("exitTraffic":[{"proto":6,"src":"100.64.0.1:1000","dst":"8.8.8.8:443","txPkts":1,"txBytes":10},{"proto":6,"src":"100.64.0.1:1001","dst":"1.1.1.1:443")"),
                std::string::npos) << got;
    }
  }
}

TEST_F(NetLogTest, TimerAndSizeFlushes) {
  std::atomic<int> handled{0};
  start(false, [&] { ++handled; });
  tx("100.64.0.1:1000", "100.64.0.2:22");
  // A record is flushed by its timer, even with traffic going on.
  clock_->Advance(std::chrono::seconds(4));
  tx("100.64.0.1:1000", "100.64.0.2:22");
  EXPECT_EQ(handled.load(), 0);
  clock_->Advance(std::chrono::seconds(1));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (handled.load() < 1 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  EXPECT_EQ(handled.load(), 1);

  // Size: each new exit connection adds 247 to the estimate; the one that
  // crosses 262,144 starts the next record.
  const size_t base = kRecordOverhead + jsonLen(&src_->self_) + jsonLen(&src_->self_);
  const size_t fit = (kMaxRecordLen - base) / kConnOverhead;
  for (size_t i = 0; i < fit; ++i) {
    tx(("100.64.0.1:" + std::to_string(1 + i % 60000)).c_str(),
       ("8.8." + std::to_string(i / 60000) + ".8:" + std::to_string(1 + i % 60000)).c_str());
  }
  EXPECT_EQ(handled.load(), 1);
  tx("100.64.0.1:9", "9.9.9.9:9");
  const auto deadline2 = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (handled.load() < 2 && std::chrono::steady_clock::now() < deadline2) std::this_thread::yield();
  EXPECT_EQ(handled.load(), 2);
  ASSERT_FALSE(logger_.Shutdown(Background()));
  EXPECT_EQ(handled.load(), 3);
}

TEST_F(NetLogTest, HundredAndFirstQueuedRecordIsDropped) {
  std::mutex gate;
  gate.lock();
  std::atomic<bool> first{true};
  start(false, [&] {
    if (first.exchange(false)) {
      gate.lock();
      gate.unlock();
    }
  });
  // One record held by the upload task, 100 queued, the next dropped.
  for (int i = 0; i < 102; ++i) {
    tx("100.64.0.1:1000", "100.64.0.2:22");
    clock_->Advance(std::chrono::seconds(5));
    if (i == 0) {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (first.load() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    }
  }
  const auto l = logs();
  EXPECT_EQ(std::count(l.begin(), l.end(), "netlog: dropped record due to processing backlog"), 1);
  // Counting goes on into a new record.
  tx("100.64.0.1:1000", "100.64.0.2:22");
  gate.unlock();
  ASSERT_FALSE(logger_.Shutdown(Background()));
}

TEST_F(NetLogTest, StartupErrorsAndRestart) {
  EXPECT_EQ(logger_.Startup({}).Message(), "network logger requires a non-nil NodeSource");
  start();
  EXPECT_TRUE(logger_.Running());
  EXPECT_EQ(logger_.Startup({.source = src_}).Message(), "network logger already running");
  ASSERT_FALSE(logger_.Shutdown(Background()));
  EXPECT_FALSE(logger_.Running());
  EXPECT_FALSE(logger_.Shutdown(Background()));
  start();
  EXPECT_TRUE(tun_->has());
  ASSERT_FALSE(logger_.Shutdown(Background()));
}

// Shutdown waits for the upload client while the collector hangs; a counter
// call meanwhile returns at once.
TEST_F(NetLogTest, CounterReturnsWhileShutdownWaitsForAHangingCollector) {
  collector_.Plan({.hang = true});
  start();
  const netlogfunc::ConnectionCounter count = tun_->counter();
  tx("100.64.0.1:1000", "100.64.0.2:22");
  std::atomic<bool> done{false};
  std::thread stopper([&] {
    (void)logger_.Shutdown(Background());
    done = true;
  });
  httpstub::Request r;
  ASSERT_TRUE(collector_.requests.Recv(&r));  // the upload is now hanging
  count(ipproto::Proto(6), MustParseAddrPort("100.64.0.1:1000"), MustParseAddrPort("100.64.0.2:22"), 1, 1, false);
  EXPECT_FALSE(done.load());
  collector_.Release();
  stopper.join();
  EXPECT_TRUE(done.load());
  EXPECT_NE(netlogDecode(r).find(R"("nodeId":"self")"), std::string::npos);
}

}  // namespace
}  // namespace halvern::netlog
