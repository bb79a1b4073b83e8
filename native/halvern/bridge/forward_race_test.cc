// Races the sanitizer builds look at: closing every proxy client while new
// ones arrive, and closing a forward while its listener accepts.
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "halvern/bridge/bridge.h"
#include "halvern/bridge/bridge_test_util.h"
#include "net/netio/socket.h"
#include "runtime/task.h"

namespace halvern::bridge {
namespace {

using bridgetest::BridgeFixture;

// Connects, sends a SOCKS5 greeting and reads what comes back.
std::string RaceGreet(const netip::AddrPort& at) {
  // A failure at any step gives an empty string instead of a test failure, because the sweep may
  // cut the connection at any moment.
  auto c = netio::DialTCP(Background(), at);
  if (!c.ok()) return "";
  (void)(*c)->SetReadDeadline(Time::Now().Add(std::chrono::seconds(10)));
  // The length is passed because the last byte is zero and would otherwise end the string after
  // two. The greeting offers one method, 0, which means no authentication.
  if (!(*c)->Write(std::string("\x05\x01\x00", 3)).ok()) return "";
  uint8_t buf[2];
  return netio::ReadFull(**c, buf) ? "" : std::string(reinterpret_cast<char*>(buf), 2);
}

TEST(BridgeRace, CloseAllProxyConnsRacesNewConnections) {
  BridgeFixture f;
  (void)f.UpAndRunning();
  const netip::AddrPort at =
      netip::MustParseAddrPort(nlohmann::json::parse(f.b->StartProxy("socks5", "127.0.0.1:"))["addr"].get<std::string>());
  std::atomic<bool> stop{false};
  TaskGroup clients;
  for (int i = 0; i < 4; ++i) {
    clients.Go("race-client", [&] {
      while (!stop.load()) (void)RaceGreet(at);
    });
  }
  int closed = 0;
  // The sweeps run while the four clients keep reconnecting, so how many connections each one
  // finds depends on timing.
  for (int i = 0; i < 200; ++i) closed += f.b->CloseAllProxyConnsForTest();
  stop.store(true);
  // The clients use stop and at by reference, so they must end before the test returns.
  clients.Wait();
  EXPECT_GE(closed, 0);
  EXPECT_EQ(RaceGreet(at), std::string("\x05\x00", 2));  // still serving
}

TEST(BridgeRace, ClosePortForwardRacesAccepts) {
  BridgeFixture f;
  (void)f.UpAndRunning();
  auto echo = *netio::ListenTCP(netip::MustParseAddrPort("127.0.0.1:0"));
  const int echo_port = echo->LocalAddr().ip.port();
  // Accepts until the listener is closed, which makes Accept fail and ends the task.
  Task echo_task = Go("race-echo", [echo] {
    TaskGroup conns;
    for (;;) {
      auto c = echo->Accept();
      if (!c.ok()) return;
      conns.Go("race-echo-conn", [c = *c] {
        uint8_t buf[256];
        for (;;) {
          auto n = c->Read(buf);
          if (!n.ok() || !c->Write(std::span<const uint8_t>(buf, *n)).ok()) break;
        }
        (void)c->Close();
      });
    }
  });
  for (int round = 0; round < 10; ++round) {
    nlohmann::json r = nlohmann::json::parse(f.b->OpenPortForward("127.0.0.1", echo_port, 0));
    ASSERT_TRUE(r["ok"].get<bool>()) << r;
    const netip::AddrPort at(netip::MustParseAddr("127.0.0.1"), static_cast<uint16_t>(r["localPort"].get<int>()));
    std::atomic<bool> stop{false};
    TaskGroup clients;
    for (int i = 0; i < 3; ++i) {
      clients.Go("race-fwd-client", [&] {
        while (!stop.load()) {
          auto c = netio::DialTCP(Background(), at);
          // Dials may fail once the forward is closed; the loop then tries again until stop is
          // set.
          if (!c.ok()) continue;
          (void)(*c)->SetReadDeadline(Time::Now().Add(std::chrono::seconds(10)));
          (void)(*c)->Write("x");
          uint8_t buf[1];
          (void)(*c)->Read(buf);
        }
      });
    }
    // Gives the clients time to connect, so that the close below meets accepts and relays under
    // way.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // stop is set only after this call, so clients are still dialling while the forward shuts
    // down.
    EXPECT_EQ(f.b->ClosePortForward(r["token"]), R"({"ok":true})");
    stop.store(true);
    clients.Wait();
  }
  // After ten rounds of opening and closing, no target or token may be left behind.
  EXPECT_EQ(f.b->ActiveForwardsJSON(), R"({"byTarget":{},"withToken":[]})");
  (void)echo->Close();
  // The listener has to be closed before this join, or the task would stay blocked in Accept.
  echo_task.Join();
}

}  // namespace
}  // namespace halvern::bridge
