// The pinger over the kernel's raw and datagram ICMP sockets:
//
//   namespace A (pinger)                         namespace B
//   lo 127.0.0.1, ::1                            lo
//   a0 10.77.0.1, fd77::1  ------- veth -------  b0 10.77.0.2, fd77::2
//   default routes via B
//
// Both namespaces ignore echo requests in the kernel
// (icmp_echo_ignore_all) and answer them with a responder on raw sockets
// instead: the kernel's own echo replies can fail machine-wide after heavy
// tunnel tests, and a responder of our own can also misbehave on purpose.
// A allows datagram ICMP sockets for every group (ping_group_range).
#include <gtest/gtest.h>

#include <atomic>

#include "base/mutex.h"
#include "base/sprintf.h"
#include "net/netmon/monitor.h"
#include "net/ping/echo_responder_test_util.h"
#include "net/ping/icmp_conn.h"
#include "net/ping/ping.h"
#include "platform/nstest/nstest.h"
#include "util/eventbus/eventbus.h"

namespace halvern::ping {
namespace {

using Bytes = std::vector<uint8_t>;

struct Target {
  const char* dest;
  bool unprivileged;
  bool peer;  // answered from B
};

void PrintTo(const Target& t, std::ostream* os) {
  *os << (t.unprivileged ? "datagram " : "raw ") << t.dest;
}

std::string TargetName(const ::testing::TestParamInfo<Target>& info) {
  std::string n = Sprintf("%s_%s", info.param.unprivileged ? "datagram" : "raw", info.param.dest);
  for (char& ch : n) {
    if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
  }
  return n;
}

const Bytes kData = {'v', 'e', 'l', 'm', 'o', 'r', 'a'};

class PingInteropTest : public ::testing::TestWithParam<Target> {
 protected:
  static void SetUpTestSuite() {
    if (std::string why = nstest::Unavailable({"sysctl"}); !why.empty()) {
      skip_ = new std::string(why);
      return;
    }
    net_ = new Net();
    if (Error e = net_->Build()) {
      skip_ = new std::string("cannot build the test network: " + e.Message());
    }
  }
  static void TearDownTestSuite() {
    delete net_;
    net_ = nullptr;
  }

  void SetUp() override {
    if (skip_ != nullptr) GTEST_SKIP() << *skip_;
    responder_ = GetParam().peer ? &net_->b_responder : &net_->a_responder;
    responder_->mode = ResponderMode::kEcho;
    SeenRequest stale;
    while (responder_->seen.TryRecv(&stale)) {
    }
    std::shared_ptr<ListenPacketer> lp =
        GetParam().peer ? RawListener(netns::Listener(logger::Discard, net_->monitor)) : RawListener({});
    pinger_ = Pinger::New(Background(), logger::FromLines([this](std::string_view l) {
                            MutexLock lk(log_mu_);
                            log_.emplace_back(l);
                          }),
                          lp);
    pinger_->unprivileged = GetParam().unprivileged;
    pinger_->verbose = true;
    std::tie(bounded_, stop_bound_) = WithTimeout(Background(), 60 * kSecond);
  }
  void TearDown() override {
    if (pinger_) (void)pinger_->Close();
    stop_bound_();
  }

  // Runs body in namespace A, where the pinger's sockets must be opened.
  void InA(const std::function<void()>& body) {
    Error e = nstest::InNamespace(net_->a->name(), [&] {
      body();
      return Error();
    });
    ASSERT_FALSE(e) << e.Message();
  }
  Result<Duration> Send() { return pinger_->Send(bounded_, GetParam().dest, kData); }
  bool Logged(std::string_view line) {
    MutexLock lk(log_mu_);
    return std::find(log_.begin(), log_.end(), line) != log_.end();
  }

  struct Net {
    std::optional<nstest::Namespace> a, b;
    EchoResponder a_responder, b_responder;
    std::shared_ptr<eventbus::Bus> bus = eventbus::Bus::New();
    std::shared_ptr<netmon::Monitor> monitor;

    Error Build() {
      const std::string sfx = nstest::UniqueSuffix();
      HV_ASSIGN_OR_RETURN(nstest::Namespace na, nstest::Namespace::Create("pinga" + sfx));
      a.emplace(std::move(na));
      HV_ASSIGN_OR_RETURN(nstest::Namespace nb, nstest::Namespace::Create("pingb" + sfx));
      b.emplace(std::move(nb));
      HV_RETURN_IF_ERROR(nstest::Run({"ip", "link", "add", "a0", "netns", a->name(), "type", "veth", "peer", "name",
                                      "b0", "netns", b->name()}));
      for (auto [ns, dev, v4, v6] : {std::tuple{&*a, "a0", "10.77.0.1/24", "fd77::1/64"},
                                     std::tuple{&*b, "b0", "10.77.0.2/24", "fd77::2/64"}}) {
        HV_RETURN_IF_ERROR(ns->Exec({"ip", "addr", "add", v4, "dev", dev}));
        HV_RETURN_IF_ERROR(ns->Exec({"ip", "addr", "add", v6, "dev", dev, "nodad"}));
        HV_RETURN_IF_ERROR(ns->Exec({"ip", "link", "set", dev, "up"}));
        HV_RETURN_IF_ERROR(ns->Exec({"ip", "link", "set", "lo", "up"}));
        HV_RETURN_IF_ERROR(ns->Exec({"sysctl", "-q", "-w", "net.ipv4.icmp_echo_ignore_all=1"}));
        HV_RETURN_IF_ERROR(ns->Exec({"sysctl", "-q", "-w", "net.ipv6.icmp.echo_ignore_all=1"}));
      }
      HV_RETURN_IF_ERROR(a->Exec({"sysctl", "-q", "-w", "net.ipv4.ping_group_range=0 2147483647"}));
      HV_RETURN_IF_ERROR(a->Exec({"ip", "route", "add", "default", "via", "10.77.0.2"}));
      HV_RETURN_IF_ERROR(a->Exec({"ip", "-6", "route", "add", "default", "via", "fd77::2"}));
      HV_RETURN_IF_ERROR(a_responder.Start(a->name()));
      HV_RETURN_IF_ERROR(b_responder.Start(b->name()));
      return nstest::InNamespace(a->name(), [&]() -> Error {
        HV_ASSIGN_OR_RETURN(monitor, netmon::Monitor::New(bus, logger::Discard));
        return Error();
      });
    }
    ~Net() {
      if (monitor) (void)monitor->Close();
      bus->Close();
    }
  };

  static inline Net* net_ = nullptr;
  static inline std::string* skip_ = nullptr;
  EchoResponder* responder_ = nullptr;
  // Ends only a test that would otherwise hang.
  Context bounded_;
  CancelFunc stop_bound_ = [] {};
  Mutex log_mu_;
  std::vector<std::string> log_ HV_GUARDED_BY(log_mu_);
  std::unique_ptr<Pinger> pinger_;
};

TEST_P(PingInteropTest, SequenceStartsAtOneAndWrapsToZero) {
  InA([&] {
    auto rtt = Send();
    ASSERT_TRUE(rtt.ok()) << rtt.error().Message();
    EXPECT_GE(*rtt, Duration(0));
    const SeenRequest first = responder_->seen.Recv();
    EXPECT_EQ(first.seq, 1);
    // The kernel owns the identifier of a datagram socket; the reply carries
    // its value, not ours, and is still taken.
    if (!GetParam().unprivileged) {
      EXPECT_EQ(first.id, pinger_->id());
    }

    for (int i = 2; i <= 65535; i++) ASSERT_FALSE(pinger_->Send(Background(), "bogus", kData).ok());
    rtt = Send();
    ASSERT_TRUE(rtt.ok()) << rtt.error().Message();
    EXPECT_EQ(responder_->seen.Recv().seq, 0);
  });
}

TEST_P(PingInteropTest, ReplyWithOtherDataIsIgnored) {
  responder_->mode = ResponderMode::kBadDataFirst;
  InA([&] {
    auto rtt = Send();
    ASSERT_TRUE(rtt.ok()) << rtt.error().Message();
  });
  EXPECT_TRUE(Logged("handleResponse: got response for Seq 1 with mismatched data"));
}

TEST_P(PingInteropTest, ReplyWithOtherIdentifier) {
  responder_->mode = ResponderMode::kWrongIDFirst;
  InA([&] {
    auto rtt = Send();
    ASSERT_TRUE(rtt.ok()) << rtt.error().Message();
  });
  // A datagram socket never sees it: the kernel delivers by identifier.
  if (!GetParam().unprivileged) {
    EXPECT_TRUE(Logged(Sprintf("handleResponse: wanted ID=%d; got %d", pinger_->id(), pinger_->id() ^ 1)));
  }
}

TEST_P(PingInteropTest, CloseFailsWaitingSend) {
  responder_->mode = ResponderMode::kSilent;
  InA([&] {
    Chan<Result<Duration>> done(1);
    Task t = Go("send", [&] { done.Send(Send()); });
    (void)responder_->seen.Recv();
    EXPECT_FALSE(pinger_->Close());
    EXPECT_EQ(done.Recv().error(), netio::ErrClosed());
  });
}

TEST_P(PingInteropTest, GivenUpSendLeavesNoEntry) {
  responder_->mode = ResponderMode::kSilent;
  InA([&] {
    auto [ctx, cancel] = WithCancel(Background());
    Chan<Result<Duration>> done(1);
    Task t = Go("send", [&, ctx = ctx] { done.Send(pinger_->Send(ctx, GetParam().dest, kData)); });
    (void)responder_->seen.Recv();
    cancel();
    EXPECT_EQ(done.Recv().error(), ErrContextCanceled());
    EXPECT_EQ(pinger_->OutstandingForTest(), 0u);
    // The socket outlived the context of the Send that opened it.
    responder_->mode = ResponderMode::kEcho;
    auto rtt = Send();
    EXPECT_TRUE(rtt.ok()) << rtt.error().Message();
  });
}

INSTANTIATE_TEST_SUITE_P(Targets, PingInteropTest,
                         ::testing::Values(Target{"127.0.0.1", false, false}, Target{"::1", false, false},
                                           Target{"10.77.0.2", false, true}, Target{"fd77::2", false, true},
                                           Target{"127.0.0.1", true, false}, Target{"::1", true, false},
                                           Target{"10.77.0.2", true, true}, Target{"fd77::2", true, true}),
                         TargetName);

}  // namespace
}  // namespace halvern::ping
