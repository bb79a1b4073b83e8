#include "net/netx/netx.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <thread>

#include "net/netio/pipe.h"
#include "qvtime/fake_clock.h"
#include "runtime/task.h"

namespace halvern::netx {
namespace {

using ConnResult = Result<std::shared_ptr<netio::Conn>>;
constexpr Duration kStagger = 300 * kMillisecond;

netip::AddrPort AP(std::string_view s) { return netip::MustParseAddrPort(s); }

// Waits (without a clock) until the starter has armed its stagger timer.
void AwaitTimer(qvtime::FakeClock& clock) {
  while (clock.PendingTimers() == 0) std::this_thread::yield();
}

// A dial function whose behaviour is chosen per address: "fail" refuses at
// once, "hang" waits for the context, "ok" connects. Every call is reported
// on `calls` in order.
struct FakeDialer {
  std::map<std::string, std::string> behaviour;
  Chan<std::string> calls{16};

  DialFunc Func() {
    return [this](const Context& ctx, const std::string& network, const std::string& addr) -> ConnResult {
      EXPECT_EQ(network, "tcp");
      calls.Send(addr);
      const std::string& b = behaviour.at(addr);
      if (b == "fail") return Errorf("dial %s: connection refused", addr);
      if (b == "hang") {
        ctx.Done().Recv();
        return ctx.Err();
      }
      return netio::Pipe().first;
    };
  }
};

TEST(RaceDialTest, IPv6FirstStaggeredAndFailureStartsNextAtOnce) {
  auto clock = qvtime::FakeClock::New();
  FakeDialer d;
  d.behaviour = {{"[2001:db8::1]:443", "hang"}, {"192.0.2.1:443", "fail"}, {"192.0.2.2:443", "ok"}};
  ConnResult got;
  Task race = Go("race", [&] {
    got = RaceDial(Background(), {AP("192.0.2.1:443"), AP("192.0.2.2:443"), AP("[2001:db8::1]:443")}, d.Func(),
                   kStagger, clock);
  });
  EXPECT_EQ(d.calls.Recv(), "[2001:db8::1]:443");
  AwaitTimer(*clock);
  EXPECT_EQ(d.calls.Len(), 0u);
  clock->Advance(kStagger);
  EXPECT_EQ(d.calls.Recv(), "192.0.2.1:443");
  // The refusal releases the third attempt without the clock moving.
  EXPECT_EQ(d.calls.Recv(), "192.0.2.2:443");
  race.Join();
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_NE(*got, nullptr);
}

TEST(RaceDialTest, AllFailingGivesAnAttemptError) {
  FakeDialer d;
  d.behaviour = {{"192.0.2.1:80", "fail"}, {"192.0.2.2:80", "fail"}};
  ConnResult got = RaceDial(Background(), {AP("192.0.2.1:80"), AP("192.0.2.2:80")}, d.Func(), kStagger,
                            qvtime::FakeClock::New());
  ASSERT_FALSE(got.ok());
  const std::string msg = got.error().Message();
  EXPECT_TRUE(msg == "dial 192.0.2.1:80: connection refused" || msg == "dial 192.0.2.2:80: connection refused")
      << msg;
}

TEST(RaceDialTest, EmptyListWaitsForContext) {
  auto [ctx, cancel] = WithCancel(Background());
  FakeDialer d;
  Task canceller = Go("cancel", [&cancel = cancel] { cancel(); });
  ConnResult got = RaceDial(ctx, {}, d.Func(), kStagger, qvtime::FakeClock::New());
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(Is(got.error(), ErrContextCanceled()));
  EXPECT_EQ(d.calls.Len(), 0u);
}

TEST(RaceDialTest, LateConnectionIsClosed) {
  auto clock = qvtime::FakeClock::New();
  Chan<Unit> release(0);
  Chan<std::shared_ptr<netio::Conn>> late_peer(1);
  Chan<std::string> calls(4);
  DialFunc dial = [&](const Context&, const std::string&, const std::string& addr) -> ConnResult {
    calls.Send(addr);
    auto [a, b] = netio::Pipe();
    if (addr == "192.0.2.1:80") {
      // Connects only after the race was decided without it.
      late_peer.Send(b);
      release.Recv();
    }
    return a;
  };
  ConnResult got;
  Task race = Go("race", [&] {
    got = RaceDial(Background(), {AP("192.0.2.1:80"), AP("192.0.2.2:80")}, dial, kStagger, clock);
  });
  EXPECT_EQ(calls.Recv(), "192.0.2.1:80");
  AwaitTimer(*clock);
  clock->Advance(kStagger);
  race.Join();
  ASSERT_TRUE(got.ok()) << got.error().Message();
  release.Send(Unit{});
  uint8_t buf[1];
  Result<size_t> n = late_peer.Recv()->Read(buf);
  ASSERT_FALSE(n.ok());
  EXPECT_TRUE(Is(n.error(), netio::ErrEOF())) << n.error().Message();
}

}  // namespace
}  // namespace halvern::netx
