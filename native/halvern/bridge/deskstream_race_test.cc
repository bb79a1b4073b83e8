// Races on the desk host: concurrent writers of one control connection, and
// the switch, the arming and Down against each other. Meant for
// ThreadSanitizer as much as for the checks they make.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "halvern/bridge/bridge_test_util.h"
#include "halvern/bridge/deskstream_ctl.h"
#include "halvern/bridge/idle_capturer_test_util.h"
#include "net/netio/socket.h"
#include "runtime/task.h"

namespace halvern::bridge {
namespace {

TEST(DeskCtlWriterRaceTest, TimedWritersNeverInterleave) {
  constexpr int kWriters = 8, kLines = 60;
  constexpr size_t kLineSize = 20000;  // several segments each, so writes are split
  std::shared_ptr<netio::Listener> ln = *netio::ListenTCP(netip::MustParseAddrPort("127.0.0.1:0"));
  std::shared_ptr<netio::Conn> out = *netio::DialTCP(Background(), ln->LocalAddr().ip);
  std::shared_ptr<netio::Conn> in = *ln->Accept();
  (void)in->SetReadDeadline(Time::Now().Add(std::chrono::seconds(60)));

  DeskCtlWriter w(out);
  {
    TaskGroup writers;
    for (int i = 0; i < kWriters; ++i) {
      writers.Go("desk-writer", [&w, i] {
        const std::string line(kLineSize, static_cast<char>('a' + i));
        for (int n = 0; n < kLines; ++n) {
          // Half the lines carry a deadline of their own, half none.
          Error err = n % 2 == 0 ? w.WriteTimed("\"" + line + "\"", std::chrono::seconds(20)) : w.Write("\"" + line + "\"");
          ASSERT_FALSE(err) << err.Message();
        }
      });
    }
    DeskLineReader r(in);
    std::vector<int> per_writer(kWriters);
    for (int got = 0; got < kWriters * kLines; ++got) {
      Result<std::string> line = r.ReadLine();
      ASSERT_TRUE(line.ok()) << line.error().Message();
      ASSERT_EQ(line->size(), kLineSize + 2);
      const char c = (*line)[1];
      ASSERT_EQ(line->find_first_not_of(c, 1), kLineSize + 1) << "interleaved line";
      ++per_writer[c - 'a'];
    }
    EXPECT_EQ(per_writer, std::vector<int>(kWriters, kLines));
  }
  // No deadline is left behind: a write long after them all still goes through.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(w.Write("{}"));
}

TEST(DeskHostRaceTest, EnableArmAndDown) {
  bridgetest::BridgeFixture f;
  f.b->SetListener(f.listener);
  for (int round = 0; round < 8; ++round) {
    ASSERT_FALSE(f.b->Up("https://control.test", "", "node1"));
    {
      TaskGroup g;
      g.Go("race-enable", [&] {
        for (int i = 0; i < 4; ++i) (void)f.b->EnableDeskStream(true);
      });
      g.Go("race-arm", [&] {
        for (int i = 0; i < 4; ++i) f.b->SetDeskCapturer(std::make_shared<IdleCapturer>());
      });
      g.Go("race-status", [&] {
        for (int i = 0; i < 8; ++i) (void)f.b->DeskStreamStatus();
      });
      g.Go("race-down", [&] { (void)f.b->Down(); });
    }
    (void)f.b->Down();
    // Whatever won, nothing listens once the engine is down.
    EXPECT_EQ(f.b->DeskStreamStatus(), R"({"ok":true,"running":false,"supported":true})");
    // (An arm that lost the race may still be closing the listener it opened.)
    for (const auto& s : f.Servers()) {
      EXPECT_TRUE(bridgetest::WaitUntil([&] { return s->MeshListenAddr(kDeskCtlPort).empty(); })) << round;
    }
  }
  // Still wanted: the next start brings the host back.
  ASSERT_FALSE(f.b->Up("https://control.test", "", "node1"));
  EXPECT_TRUE(bridgetest::WaitUntil([&] { return f.b->DeskStreamStatus().find("\"running\":true") != std::string::npos; }));
  EXPECT_EQ(f.b->EnableDeskStream(false), R"({"ok":true,"running":false,"supported":true})");
  EXPECT_EQ(f.Last()->MeshListenAddr(kDeskCtlPort), "");
}

}  // namespace
}  // namespace halvern::bridge
