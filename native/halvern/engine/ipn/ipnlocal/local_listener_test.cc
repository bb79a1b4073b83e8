#include "ipn/ipnlocal/local_listener.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "base/sprintf.h"
#include "ipn/ipnlocal/ipnlocal_test_util.h"
#include "net/netio/socket.h"
#include "qvtime/fake_clock.h"

namespace halvern::ipnlocal {
namespace {

using testing::EventLog;

// Bounded against a hang.
bool waitUntilLL(const std::function<bool()>& cond) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

struct BusyPort {
  explicit BusyPort(const char* ip) {
    auto ln = netio::ListenTCP(netip::AddrPort(netip::MustParseAddr(ip), 0));
    HV_CHECK(ln.ok(), "BusyPort");
    holder = *ln;
    ap = holder->LocalAddr().ip;
  }
  std::shared_ptr<netio::Listener> holder;
  netip::AddrPort ap;
};

// A port held by another socket: the listener backs off on the fake clock,
// logs only for an interface address, and binds once the port is free.
TEST(LocalListener, BacksOffUntilThePortIsFree) {
  auto mon = netmon::Monitor::NewStatic();
  ASSERT_TRUE(mon->InterfaceState()->HasIP(netip::MustParseAddr("127.0.0.1")));
  for (const char* ip : {"127.0.0.1", "127.0.0.2"}) {
    SCOPED_TRACE(ip);
    const bool iface = mon->InterfaceState()->HasIP(netip::MustParseAddr(ip));
    BusyPort busy(ip);
    auto clock = qvtime::FakeClock::New();
    EventLog log;
    std::atomic<int> conns{0};
    localListener ln(Background(), busy.ap, log.Logf(), "serve-listener", clock, mon,
                     [&](std::shared_ptr<netio::Conn> c) {
                       conns++;
                       return c->Close();
                     });
    ln.Start();
    ASSERT_TRUE(waitUntilLL([&] { return clock->PendingTimers() > 0; }));
    EXPECT_EQ(log.Count(Sprintf("localListener failed to listen on %v, backing off: ", busy.ap)), iface ? 1 : 0);
    EXPECT_EQ(log.Count("serve-listener: [v1] backoff"), 1);

    (void)busy.holder->Close();
    clock->Advance(std::chrono::seconds(31));
    ASSERT_TRUE(log.WaitFor(Sprintf("listening on %v", busy.ap)));
    auto c = netio::DialTCP(Background(), busy.ap);
    ASSERT_TRUE(c.ok()) << c.error().Message();
    EXPECT_TRUE(waitUntilLL([&] { return conns.load() == 1; }));
    (void)(*c)->Close();

    EXPECT_FALSE(ln.Close());
    EXPECT_FALSE(ln.Close());
    // Closed means the port is free again (once the blocked accept let go).
    EXPECT_TRUE(waitUntilLL([&] { return netio::ListenTCP(busy.ap).ok(); }));
  }
}

// Close during the back-off returns at once: nothing advances the clock.
TEST(LocalListener, CloseDuringBackoffReturnsAtOnce) {
  BusyPort busy("127.0.0.1");
  auto clock = qvtime::FakeClock::New();
  EventLog log;
  {
    localListener ln(Background(), busy.ap, log.Logf(), "serve-listener", clock, nullptr,
                     [](std::shared_ptr<netio::Conn> c) { return c->Close(); });
    ln.Start();
    ASSERT_TRUE(waitUntilLL([&] { return clock->PendingTimers() > 0; }));
    EXPECT_FALSE(ln.Close());
  }  // joins the loop
  EXPECT_EQ(log.Count("listening on"), 0);
  EXPECT_EQ(log.Count("localListener failed to listen"), 0);
  EXPECT_EQ(log.Count("localListener context closed before binding"), 1);

  // A listener closed before it starts never binds.
  localListener early(Background(), busy.ap, log.Logf(), "serve-listener", clock, nullptr, nullptr);
  (void)early.Close();
  early.Run();
  EXPECT_EQ(log.Count("localListener context closed before binding"), 2);
}

}  // namespace
}  // namespace halvern::ipnlocal
