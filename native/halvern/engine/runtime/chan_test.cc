/*
 * Tests channels and select by running real tasks against them. The blocking tests first wait
 * until the other side is parked, by polling the channel's blocked counts, and only then send,
 * receive or close, so the outcome does not hang on scheduling. The select tests check the
 * returned case index along with the values moved. The stress test joins its producers, lets the
 * buffer empty, closes a stop channel and then compares what arrived with what was sent.
 */
#include "runtime/chan.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <set>
#include <thread>
#include <vector>

#include "runtime/task.h"

namespace halvern {
namespace {

// Waits until `n` tasks are parked on c's send (or receive) side, so what the
// test does next happens to blocked operations.
template <typename T>
void AwaitBlocked(const Chan<T>& c, bool senders, size_t n) {
  while ((senders ? c.BlockedSenders() : c.BlockedReceivers()) < n) std::this_thread::yield();
}

TEST(ChanTest, BufferedQueueKeepsOrderAndBlocksWhenFull) {
  Chan<int> c(2);
  EXPECT_TRUE(c.TrySend(1));
  EXPECT_TRUE(c.TrySend(2));
  EXPECT_FALSE(c.TrySend(3));  // full
  EXPECT_EQ(c.Len(), 2u);
  EXPECT_EQ(c.Recv(), 1);
  EXPECT_EQ(c.Recv(), 2);
  int v = 7;
  EXPECT_FALSE(c.TryRecv(&v));  // empty
  // A failed TryRecv must leave the output alone, so v keeps the 7 it was given.
  EXPECT_EQ(v, 7);

  // A send on a full queue parks until a receive makes room.
  c.Send(1);
  c.Send(2);
  Task t = Go("sender", [&] { c.Send(3); });
  AwaitBlocked(c, true, 1);
  EXPECT_EQ(c.Len(), 2u);
  // Taking 1 frees a slot for the parked 3, which has to queue behind 2; the later receives check
  // that order.
  EXPECT_EQ(c.Recv(), 1);
  t.Join();
  EXPECT_EQ(c.BlockedSenders(), 0u);
  EXPECT_EQ(c.Recv(), 2);
  EXPECT_EQ(c.Recv(), 3);
}

TEST(ChanTest, HandOffSendWaitsForReceiver) {
  Chan<int> c(0);
  EXPECT_FALSE(c.TrySend(1));  // nobody receiving
  std::atomic<bool> sent{false};
  Task t = Go("sender", [&] {
    c.Send(42);
    // Set only after Send returns, so a true value before the receive below would mean the send
    // did not wait.
    sent = true;
  });
  while (c.BlockedSenders() == 0 && !sent) std::this_thread::yield();
  ASSERT_FALSE(sent) << "the send finished with nobody receiving";
  EXPECT_EQ(c.Len(), 0u);  // a hand-off holds nothing
  EXPECT_EQ(c.Recv(), 42);
  t.Join();
  EXPECT_TRUE(sent);
  EXPECT_EQ(c.BlockedSenders(), 0u);
}

TEST(ChanTest, CloseWakesEveryWaiterAndDrainsBuffer) {
  Chan<int> c(1);
  c.Send(5);
  Chan<int> empty(0);
  std::atomic<int> woken{0};
  TaskGroup g;
  for (int i = 0; i < 4; ++i) {
    g.Go("recv", [&] {
      int v = -1;
      // Unlike a failed TryRecv on an open channel, Recv on a closed one overwrites the output: v
      // goes from -1 to 0.
      EXPECT_FALSE(empty.Recv(&v));
      EXPECT_EQ(v, 0);
      woken++;
    });
  }
  // Without this wait a task could reach Recv after the close, and the test would no longer show
  // that closing wakes parked receivers.
  AwaitBlocked(empty, false, 4);
  EXPECT_EQ(woken, 0);
  empty.Close();
  g.Wait();
  EXPECT_EQ(woken, 4);
  c.Close();
  int v = 0;
  EXPECT_TRUE(c.Recv(&v));  // buffered value survives close
  EXPECT_EQ(v, 5);
  EXPECT_FALSE(c.Recv(&v));
}

TEST(ChanDeathTest, SendOnClosedAndDoubleCloseAbort) {
  Chan<int> c(1);
  c.Close();
  // EXPECT_DEATH runs its statement in a child process, so the abort leaves this process and c as
  // they were for the next check.
  EXPECT_DEATH(c.Send(1), "send on closed channel");
  EXPECT_DEATH(c.Close(), "close of closed channel");
}

TEST(ChanTest, BlockedSenderFailsWhenClosed) {
  Chan<int> c(0);
  EXPECT_DEATH(
      {
        Task t = Go("closer", [&] {
          // The closer task starts inside the death statement, so it lives in the child process;
          // it closes only once the main thread's send is parked, which makes this the blocked
          // case and not a send on an already closed channel.
          AwaitBlocked(c, true, 1);
          c.Close();
        });
        c.Send(1);
      },
      "send on closed channel");
}

TEST(SelectTest, PicksAtRandomAmongReadyCases) {
  Chan<int> a(1), b(1);
  std::map<int, int> hits;
  // A fair choice over 2000 rounds averages 1000 hits a side with a standard deviation of about
  // 22, so the bound of 700 lies more than 13 deviations away.
  for (int i = 0; i < 2000; ++i) {
    a.TrySend(1);
    b.TrySend(2);
    int v = 0;
    const int k = Select(Recv(a, &v), Recv(b, &v));
    hits[k]++;
    // Case 0 reads a, which holds 1, and case 1 reads b, which holds 2; a mismatch means the index
    // and the value came from different cases.
    EXPECT_EQ(v, k + 1);
    // Drain the other so both are ready next round.
    int dummy;
    (k == 0 ? b : a).TryRecv(&dummy);
  }
  // Both sides chosen a fair share (bounds are far from 1000 to stay robust).
  EXPECT_GT(hits[0], 700);
  EXPECT_GT(hits[1], 700);
}

TEST(SelectTest, AbsentQueueTakesNoPartAndTrySelectReportsNone) {
  Chan<int> nil;
  Chan<int> ready(1);
  ready.Send(3);
  int v = 0;
  // The absent channel still takes up index 0, so the ready one is reported as 1.
  EXPECT_EQ(Select(Recv(nil, &v), Recv(ready, &v)), 1);
  EXPECT_EQ(v, 3);
  // The Select above took the only value, so neither case can proceed now.
  EXPECT_EQ(TrySelect(Recv(nil, &v), Recv(ready, &v)), -1);
  EXPECT_EQ(TrySelect(Send(nil, 1)), -1);
}

TEST(SelectTest, SendCaseMovesValueOnlyWhenChosen) {
  Chan<std::string> full(1), open(1);
  full.Send("x");
  const int k = Select(Send(full, std::string("a")), Send(open, std::string("b")));
  EXPECT_EQ(k, 1);
  EXPECT_EQ(open.Recv(), "b");
  EXPECT_EQ(full.Len(), 1u);
}

TEST(SelectTest, ClosedQueueReportsNotOk) {
  DoneChan done(0);
  Chan<int> data(0);
  Task t = Go("closer", [&] {
    AwaitBlocked(done, false, 1);
    // Select has to be parked on both channels at once; seeing it on done alone would not prove
    // that.
    EXPECT_EQ(data.BlockedReceivers(), 1u);
    done.Close();
  });
  bool ok = true;
  int v = 0;
  EXPECT_EQ(Select(Recv(data, &v), Recv(done, static_cast<Unit*>(nullptr), &ok)), 1);
  EXPECT_FALSE(ok);
}

// Many producers and consumers, some through select: every value arrives once.
TEST(SelectTest, NeverLosesOrDuplicatesValuesUnderStress) {
  constexpr int kProducers = 4, kPerProducer = 2000;
  Chan<int> a(0), b(3);
  DoneChan stop(0);
  // One vector per consumer, so they append without a lock; the main thread reads them after the
  // consumers are joined.
  std::vector<std::vector<int>> got(4);
  TaskGroup consumers;
  for (int c = 0; c < 4; ++c) {
    consumers.Go("consumer", [&, c] {
      for (;;) {
        int v = 0;
        bool ok = true;
        const int k = Select(Recv(a, &v), Recv(b, &v), Recv(stop, static_cast<Unit*>(nullptr), &ok));
        if (k == 2) return;
        got[c].push_back(v);
      }
    });
  }
  TaskGroup producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.Go("producer", [&, p] {
      for (int i = 0; i < kPerProducer; ++i) {
        // Producers get disjoint ranges: p = 1 sends 2000 to 3999, and the four together send 0 to
        // 7999 once each.
        const int v = p * kPerProducer + i;
        // Even values go through select and odd ones through a plain Send, so both kinds of sender
        // compete on the same channels.
        if (i % 2 == 0) {
          Select(Send(a, v), Send(b, v));
        } else {
          (p % 2 == 0 ? a : b).Send(v);
        }
      }
    });
  }
  // Once the producers are done, a holds nothing because it has no buffer; only b can still have
  // values waiting.
  producers.Wait();
  // Let consumers drain the buffer before stopping them.
  while (b.Len() > 0) std::this_thread::yield();
  stop.Close();
  consumers.Wait();
  std::set<int> all;
  size_t n = 0;
  for (auto& g : got) {
    n += g.size();
    all.insert(g.begin(), g.end());
  }
  // The total alone would miss one lost value offset by one duplicate; the set size catches that,
  // since it would drop below 8000.
  EXPECT_EQ(n, size_t{kProducers * kPerProducer});
  EXPECT_EQ(all.size(), size_t{kProducers * kPerProducer});
}

TEST(ChanTest, ClosedChanIsRaised) {
  bool ok = true;
  Unit u;
  // True here means the receive could proceed at once; ok is what tells a closed channel from a
  // delivered value.
  EXPECT_TRUE(ClosedChan().TryRecv(&u, &ok));
  EXPECT_FALSE(ok);
}

}  // namespace
}  // namespace halvern

namespace halvern {
namespace {

TEST(ChanTest, BoolElements) {
  Chan<bool> c(2);
  c.Send(true);
  c.Send(false);
  EXPECT_TRUE(c.Recv());
  // This false is the second element sent, not a report of failure, since this form of Recv
  // returns the value itself.
  EXPECT_FALSE(c.Recv());
}

}  // namespace
}  // namespace halvern
