// Connection buffers that grow on demand within the stack's budget, between
// two stacks on an in-memory wire driven by one task.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "platform/tcpip/errors.h"
#include "platform/tcpip/test_util.h"

namespace halvern::tcpip {
namespace {

using testing::Pattern;
using testing::TwoStacks;

struct Transfer {
  std::shared_ptr<TcpEndpoint> from, to;
  std::vector<uint8_t> data, got;
  size_t sent = 0;
};

// Moves every transfer's data with non-blocking calls until all arrived;
// the largest claim either stack's connections made at any moment.
size_t RunAll(TwoStacks& t, std::vector<Transfer>& xs) {
  std::vector<uint8_t> buf(64 * 1024);
  size_t peak = 0;
  for (int rounds = 0; rounds < 100000; ++rounds) {
    bool done = true;
    for (Transfer& x : xs) {
      if (x.sent < x.data.size()) {
        auto w = x.from->TryWrite(std::span(x.data).subspan(x.sent));
        if (w.ok()) x.sent += *w;
      }
      for (auto r = x.to->TryRead(buf); r.ok(); r = x.to->TryRead(buf)) {
        x.got.insert(x.got.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(*r));
      }
      done = done && x.got.size() == x.data.size();
    }
    peak = std::max({peak, t.a->tcp_buffers().claimed(), t.b->tcp_buffers().claimed()});
    if (done) break;
    t.Pump();
    t.clock->Advance(kMillisecond);
  }
  return peak;
}

TEST(BufferBudgetTest, ALoneTransferGrowsItsBuffersAndManyShareTheBudget) {
  struct Case {
    size_t connections;
    size_t budget;
  };
  constexpr size_t kStart = 4096, kDefault = 256 * 1024, kBytes = 2 << 20;
  for (const Case& c : {Case{1, 8 << 20}, Case{16, 256 * 1024}}) {
    SCOPED_TRACE(c.connections);
    TcpSettings cfg;
    cfg.buf_start = kStart;
    cfg.buf_budget = c.budget;
    cfg.rcv_buf_default = cfg.snd_buf_default = kDefault;
    TwoStacks t(cfg);
    std::vector<Transfer> xs(c.connections);
    for (size_t i = 0; i < xs.size(); ++i) {
      auto [from, to] = t.Connect(false, static_cast<uint16_t>(1000 + i));
      xs[i] = {from, to, Pattern(kBytes, static_cast<uint32_t>(i + 1))};
    }
    const size_t peak = RunAll(t, xs);
    size_t largest_recv = 0, largest_send = 0;
    for (const Transfer& x : xs) {
      ASSERT_TRUE(x.got == x.data) << "transfer garbled or short";
      largest_recv = std::max(largest_recv, x.to->Info().recv_buffer_size);
      largest_send = std::max(largest_send, x.from->Info().send_buffer_size);
    }
    // Each stack's claims stay within its budget (the starting sizes alone
    // fit it here), and the budget is used, not left idle.
    EXPECT_LE(peak, c.budget);
    EXPECT_GT(peak, c.connections * 2 * kStart);
    if (c.connections == 1) {
      EXPECT_EQ(largest_recv, kDefault);
      EXPECT_EQ(largest_send, kDefault);
    }
    for (const Transfer& x : xs) {
      (void)x.from->Close();
      (void)x.to->Close();
    }
    t.Run(2 * kSecond);
    EXPECT_EQ(t.a->tcp_buffers().claimed(), 0u) << "claims outlive their connections";
    EXPECT_EQ(t.b->tcp_buffers().claimed(), 0u) << "claims outlive their connections";
  }
}

TEST(BufferBudgetTest, ASizeTheUserSetsHoldsBeyondTheBudget) {
  TcpSettings cfg;
  cfg.buf_start = 4096;
  cfg.buf_budget = 16 * 1024;
  TwoStacks t(cfg);
  auto [c, s] = t.Connect();
  s->SetReceiveBufferSize(512 * 1024);
  c->SetSendBufferSize(512 * 1024);
  std::vector<Transfer> xs{{c, s, Pattern(1 << 20)}};
  RunAll(t, xs);
  ASSERT_TRUE(xs[0].got == xs[0].data);
  EXPECT_EQ(s->Info().recv_buffer_size, 512u * 1024);
  EXPECT_EQ(c->Info().send_buffer_size, 512u * 1024);
  EXPECT_GE(s->Info().rcv_wnd, 256u * 1024) << "the window follows the set size";
}

}  // namespace
}  // namespace halvern::tcpip
