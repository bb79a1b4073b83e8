#include "platform/wireguard/in_order.h"

#include <gtest/gtest.h>

#include <random>
#include <thread>
#include <vector>

#include "runtime/chan.h"

namespace halvern::wireguard {
namespace {

struct Batch {
  uint64_t seq = 0;
};

// A batch finished out of turn is left for the finisher of the batch ahead
// of it, which sends both; neither finisher waits.
TEST(InOrderTest, EarlyBatchGoesOutWithTheOneAhead) {
  InOrder<Batch, 4> order;
  Batch b[3] = {{0}, {1}, {2}};
  std::vector<uint64_t> sent;
  auto send = [&](Batch* x) { sent.push_back(x->seq); };
  order.Finish(2, &b[2], send);
  order.Finish(1, &b[1], send);
  EXPECT_TRUE(sent.empty());
  order.Finish(0, &b[0], send);
  EXPECT_EQ(sent, (std::vector<uint64_t>{0, 1, 2}));
}

// The pipeline's shape: a reader numbers batches taken from a free list of
// the order's depth, workers finish them in any order, and the sender frees
// each one; the slots come round many times and nothing is lost or reordered.
TEST(InOrderTest, WorkersFinishingInAnyOrderSendInOrder) {
  constexpr size_t kDepth = 4;
  constexpr uint64_t kBatches = 20000;
  InOrder<Batch, kDepth> order;
  Chan<Batch*> work(kDepth), free_list(kDepth);
  Batch pool[kDepth];
  for (auto& b : pool) free_list.Send(&b);
  std::vector<uint64_t> sent;
  auto send = [&](Batch* b) {
    sent.push_back(b->seq);
    free_list.Send(b);
  };
  std::vector<std::thread> workers;
  for (int w = 0; w < 3; w++) {
    workers.emplace_back([&, w] {
      std::minstd_rand rng(w);
      Batch* b = nullptr;
      while (work.Recv(&b)) {
        if (rng() % 4 == 0) std::this_thread::yield();
        order.Finish(b->seq, b, send);
      }
    });
  }
  Batch* b = nullptr;
  for (uint64_t seq = 0; seq < kBatches && free_list.Recv(&b); seq++) {
    b->seq = seq;
    // Some batches are finished by the reader itself, as small ones are.
    if (seq % 5 == 0) {
      order.Finish(seq, b, send);
    } else {
      work.Send(b);
    }
  }
  work.Close();
  for (auto& t : workers) t.join();
  ASSERT_EQ(sent.size(), kBatches);
  for (uint64_t i = 0; i < kBatches; i++) ASSERT_EQ(sent[i], i);
}

}  // namespace
}  // namespace halvern::wireguard
