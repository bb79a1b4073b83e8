#include "wgengine/magicsock/disco_sender.h"

#include <gtest/gtest.h>

#include <vector>

#include "base/mutex.h"
#include "runtime/chan.h"
#include "runtime/context.h"
#include "runtime/task.h"

namespace halvern::magicsock {
namespace {

// Jobs run one after the other in their order; a full queue refuses and
// counts; Close drops what is still queued and refuses what comes after.
TEST(DiscoSenderTest, RunsInOrderRefusesWhenFullDropsAtClose) {
  DiscoSender s(2);
  DoneChan release(0), started(0);
  Mutex mu;
  std::vector<int> ran;
  auto record = [&](int i) {
    return [&, i] {
      MutexLock l(mu);
      ran.push_back(i);
    };
  };
  ASSERT_TRUE(s.TryEnqueue([&] {
    started.Close();
    release.Recv();
  }));
  started.Recv();  // the first job holds the task
  EXPECT_TRUE(s.TryEnqueue(record(1)));
  EXPECT_TRUE(s.TryEnqueue(record(2)));
  EXPECT_FALSE(s.TryEnqueue(record(3)));
  EXPECT_EQ(s.Dropped(), 1);
  release.Close();
  DoneChan last(0);
  while (!s.TryEnqueue([last] { last.Close(); })) {
  }
  last.Recv();
  {
    MutexLock l(mu);
    EXPECT_EQ(ran, (std::vector<int>{1, 2}));
  }

  DoneChan hold(0), holding(0);
  ASSERT_TRUE(s.TryEnqueue([&] {
    holding.Close();
    hold.Recv();
  }));
  holding.Recv();
  ASSERT_TRUE(s.TryEnqueue(record(4)));
  Task closer = Go("closer", [&] { s.Close(); });
  // Close waits for the running job; queued ones never run. A refusal that
  // counts no drop comes from the closed sender.
  for (;;) {
    const int64_t dropped = s.Dropped();
    if (!s.TryEnqueue(record(5)) && s.Dropped() == dropped) break;
  }
  hold.Close();
  closer.Join();
  EXPECT_FALSE(s.TryEnqueue(record(6)));
  MutexLock l(mu);
  EXPECT_EQ(ran, (std::vector<int>{1, 2}));
}

// A job may drop the sender's last owner: the sender goes, and its task
// ends by itself once the job returns.
TEST(DiscoSenderTest, JobMayDestroyItsSender) {
  auto s = std::make_shared<std::unique_ptr<DiscoSender>>(std::make_unique<DiscoSender>(4));
  DoneChan gone(0);
  ASSERT_TRUE((*s)->TryEnqueue([s, gone] {
    s->reset();
    gone.Close();
  }));
  auto [ctx, cancel] = WithTimeout(Background(), 20 * kSecond);  // only a hang takes this long
  EXPECT_EQ(Select(Recv(gone), Recv(ctx.Done())), 0);
  cancel();
}

}  // namespace
}  // namespace halvern::magicsock
