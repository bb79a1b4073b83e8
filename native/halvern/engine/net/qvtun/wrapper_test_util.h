// File: net/qvtun/wrapper_test_util.h
//
// A check the wrapper's unit and interop tests run over each kind of device.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "net/packet/header.h"
#include "net/qvtun/wrapper.h"

namespace halvern::qvtun::testutil {

// Over a started wrapper without a filter: each injected packet reaches a
// Read that waits on the device, whether it is injected while that Read
// waits (even rounds) or while it is still on its way there (odd ones).
// Device packets (a kernel's router solicitations) are dropped, so the Read
// is repeated until it returns one. A lost wake-up would leave the Read
// waiting: after 60 s the wrapper is closed so the test fails instead of
// hanging.
inline void ExpectInjectionsWakeReads(Wrapper& w, int rounds = 200) {
  std::vector<uint8_t> storage(16 + 65535);
  uint8_t* const buf = storage.data();
  size_t size = 0;
  for (int round = 0; round < rounds; round++) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::vector<uint8_t> payload = {0, 9, 0, 9, 0, 12, 0, 0, uint8_t(round >> 8), uint8_t(round)};
    auto pkt = packet::Generate(packet::IP4Header(ipproto::kUDP, uint16_t(round), netip::MustParseAddr("100.64.0.1"),
                                                  netip::MustParseAddr("100.64.0.2")),
                                payload);
    ASSERT_TRUE(pkt.ok());
    auto read = std::async(std::launch::async, [&] {
      for (;;) {
        Result<size_t> n = w.Read({&buf, 1}, {&size, 1}, 16);
        if (!n.ok() || *n > 0) return n;
      }
    });
    if (round % 2 == 0) {
      // Until it waits, or has returned (an error, checked below).
      while (w.OutboundQueueStateForTest().blocked_reads == 0 &&
             read.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
        std::this_thread::yield();
      }
    }
    EXPECT_FALSE(w.InjectOutbound(*pkt));
    if (read.wait_for(std::chrono::seconds(60)) == std::future_status::timeout) {
      ADD_FAILURE() << "Read still waiting on the device after an injection";
      w.Close();
      return;
    }
    auto n = read.get();
    ASSERT_TRUE(n.ok()) << n.error().Message();
    ASSERT_EQ(*n, 1u);
    EXPECT_EQ(std::vector<uint8_t>(buf + 16, buf + 16 + size), *pkt);
  }
}

}  // namespace halvern::qvtun::testutil
