/*
 * Stress-tests the pump's locking by changing settings while traffic crosses it. The first test
 * drives a `Pump` directly from four sender tasks and compares its counters with what the
 * callbacks saw. The second pushes bytes both ways through a stream between two `FakeMesh` nodes.
 * Both join their task group before checking totals.
 */
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "halvern/bridge/bridge_test_util.h"
#include "halvern/bridge/desktest/fake_mesh.h"

namespace halvern::desktest {
namespace {

using namespace std::chrono_literals;

// Senders on several tasks while the settings change under them: every
// datagram is delivered or counted lost, and the pump's task ends cleanly.
TEST(PumpRace, SendersAndLiveChanges) {
  auto pump = std::make_shared<Pump>(std::make_shared<qvtime::StdClock>(), 3);
  std::atomic<int64_t> delivered{0};
  std::atomic<int64_t> stream{0};
  constexpr int kSenders = 4, kEach = 500;
  TaskGroup g;
  for (int s = 0; s < kSenders; ++s) {
    g.Go("sender", [&] {
      for (int i = 0; i < kEach; ++i) {
        pump->SendDatagram(100, [&] { ++delivered; });
        pump->SendStream(10, [&] { stream += 10; });
      }
    });
  }
  g.Go("settings", [&] {
    for (int i = 0; i < 50; ++i) {
      // The cut is on for i = 3, 10, 17 and so on up to 45, so stream bytes are repeatedly held
      // and then let go.
      pump->Set({.loss = 0.1, .duplicate = 0.1, .reorder = 0.1, .delay = 1ms, .jitter = 1ms, .cut = i % 7 == 3});
      (void)pump->Counts();
    }
    pump->Set({});
  });
  g.Wait();
  // Joining the group only proves that everything was handed in; callbacks may still be due. A
  // duplicate adds one more outcome: 2,000 sent with 200 duplicated must give delivered plus lost
  // of 2,200.
  ASSERT_TRUE(bridgetest::WaitUntil([&] {
    const PumpCounts c = pump->Counts();
    return delivered + c.lost - c.duplicated == kSenders * kEach && stream == kSenders * kEach * 10;
  }));
  EXPECT_EQ(delivered.load(), pump->Counts().delivered);
}

// Writers on both ends of a pumped stream and readers draining them, with
// the link's delay changing: every byte arrives once.
TEST(PumpRace, StreamBothWaysUnderChanges) {
  FakeMesh mesh;
  Result<std::shared_ptr<netio::Listener>> ln = mesh.b()->Listen("tcp", ":0");
  ASSERT_TRUE(ln.ok());
  const std::string port = std::to_string((*ln)->LocalAddr().ip.port());
  Result<std::shared_ptr<netio::Conn>> dialed = mesh.a()->Dial(Background(), "tcp", "nodeb:" + port);
  ASSERT_TRUE(dialed.ok());
  Result<std::shared_ptr<netio::Conn>> accepted = (*ln)->Accept();
  ASSERT_TRUE(accepted.ok());
  constexpr size_t kBytes = 200'000;
  auto drain = [](netio::Conn& c) {
    size_t total = 0;
    uint8_t buf[4096];
    for (;;) {
      Result<size_t> n = c.Read(buf);
      if (!n.ok()) return total;
      total += *n;
    }
  };
  auto pour = [](netio::Conn& c) {
    const std::vector<uint8_t> chunk(1000, 'x');
    for (size_t sent = 0; sent < kBytes; sent += chunk.size()) ASSERT_TRUE(c.Write(chunk).ok());
    // The half-close is what ends the peer's `drain` loop, which runs until Read returns an error.
    ASSERT_FALSE(c.CloseWrite());
  };
  size_t at_b = 0, at_a = 0;
  TaskGroup g;
  g.Go("pour-a", [&] { pour(**dialed); });
  g.Go("pour-b", [&] { pour(**accepted); });
  // The drains run beside the pours because a writer can block once the socket buffers fill.
  g.Go("drain-b", [&] { at_b = drain(**accepted); });
  g.Go("drain-a", [&] { at_a = drain(**dialed); });
  g.Go("change", [&] {
    for (int i = 0; i < 20; ++i) {
      mesh.Link(*mesh.a(), *mesh.b())->Set({.delay = Duration(i % 3 * 1ms), .rate_bps = i % 2 ? 0 : 80'000'000});
      mesh.Link(*mesh.b(), *mesh.a())->Set({.jitter = 2ms});
      std::this_thread::sleep_for(1ms);
    }
  });
  g.Wait();
  EXPECT_EQ(at_b, kBytes);
  EXPECT_EQ(at_a, kBytes);
}

}  // namespace
}  // namespace halvern::desktest
