/*
 * Exercises the event bus through its public calls, and its queue and name helpers directly, with
 * death tests for misuse. The shared fixture runs its bus on a fake clock, so the slow-subscriber
 * and give-up timers fire only when a test advances time. Tests keep in step with the bus's own
 * tasks by waiting on channels, captured log lines and recorded timer resets instead of sleeping.
 * Timed tests follow one order: publish, wait until the bus has armed its timer, advance the clock
 * or open the gate, then check the log and channels. Blocking callbacks share a gate that holds
 * one subscriber stuck while the test looks at the others.
 */
#include "util/eventbus/eventbus.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "qvtime/fake_clock.h"
#include "runtime/task.h"

namespace halvern::eventbus {

namespace testtypes {
// Has no kTypeName, so its event name is derived from the C++ type, giving "testtypes.Plain".
struct Plain {};
}  // namespace testtypes

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Names itself through kTypeName; the log and death-test checks below match that exact string.
struct Ping {
  static constexpr std::string_view kTypeName = "eventbus.Ping";
  int n = 0;
};
struct Pong {
  static constexpr std::string_view kTypeName = "eventbus.Pong";
  int n = 0;
};

// The two intervals differ so that WaitReset can tell by duration alone which timer the bus armed.
constexpr Duration kSlow = 2 * kSecond;
constexpr Duration kGiveUp = 7 * kSecond;

// Collects log lines; tests wait for them.
class LogSink {
 public:
  // The returned function keeps a bare pointer to this sink, so the sink must outlive whatever
  // logs through it.
  LogFunc Func() {
    return [this](const std::string& line) {
      MutexLock lk(mu_);
      lines_.push_back(line);
      cv_.SignalAll();
    };
  }
  // Blocks until there is a line that no earlier call returned. Lines are stepped over, not
  // removed, so All still sees the full log afterwards.
  std::string Next() {
    MutexLock lk(mu_);
    while (next_ >= lines_.size()) cv_.Wait(mu_);
    return lines_[next_++];
  }
  std::vector<std::string> All() {
    MutexLock lk(mu_);
    return lines_;
  }

 private:
  Mutex mu_;
  CondVar cv_;
  std::vector<std::string> lines_ HV_GUARDED_BY(mu_);
  size_t next_ HV_GUARDED_BY(mu_) = 0;
};

// A fake clock that reports every timer Reset, so a test can advance time
// right after the bus armed a timer, and not before.
class RecordingClock final : public qvtime::Clock {
 public:
  // Passed straight through: resets of these timers are not recorded, so WaitReset cannot see
  // them.
  std::shared_ptr<qvtime::TimerController> AfterFunc(Duration d, std::function<void()> f) override {
    return fake_->AfterFunc(d, std::move(f));
  }
  qvtime::Ticker NewTicker(Duration d) override { return fake_->NewTicker(d); }
  qvtime::Timer NewTimer(Duration d) override {
    qvtime::Timer t = fake_->NewTimer(d);
    // Only the controller is swapped, so the timer still fires from the fake clock while its Reset
    // calls go through Ctl. The duration given to NewTimer is not recorded; only later resets are.
    t.ctl = std::make_shared<Ctl>(t.ctl, this);
    return t;
  }
  Time Now() override { return fake_->Now(); }
  Duration Since(Time t) override { return fake_->Since(t); }

  void Advance(Duration d) { fake_->Advance(d); }
  // Waits for a Reset to d, skipping others.
  void WaitReset(Duration d) {
    // Entries up to and including the match are consumed. With 2s and 7s recorded, WaitReset(7s)
    // discards the 2s entry and returns; a second WaitReset(7s) then needs a new reset.
    MutexLock lk(mu_);
    for (;;) {
      while (resets_.empty()) cv_.Wait(mu_);
      const Duration got = resets_.front();
      resets_.pop_front();
      if (got == d) return;
    }
  }

 private:
  struct Ctl final : qvtime::TimerController {
    Ctl(std::shared_ptr<qvtime::TimerController> inner, RecordingClock* c) : inner(std::move(inner)), clock(c) {}
    bool Reset(Duration d) override {
      // The inner timer is armed before the reset is recorded. In the other order a waiting test
      // could advance the clock before the timer was set, and the timer would then miss that step.
      const bool was = inner->Reset(d);
      MutexLock lk(clock->mu_);
      clock->resets_.push_back(d);
      clock->cv_.SignalAll();
      return was;
    }
    bool Stop() override { return inner->Stop(); }
    std::shared_ptr<qvtime::TimerController> inner;
    // Not owned; the clock has to outlive the timers it hands out.
    RecordingClock* clock;
  };

  std::shared_ptr<qvtime::FakeClock> fake_ = qvtime::FakeClock::New();
  Mutex mu_;
  CondVar cv_;
  std::deque<Duration> resets_ HV_GUARDED_BY(mu_);
};

class BusTest : public ::testing::Test {
 protected:
  // The bus options use log_ and clock_, so both must stay declared before bus_; this also
  // destroys bus_ ahead of them.
  BusTest()
      : clock_(std::make_shared<RecordingClock>()),
        bus_(Bus::NewWithOptions(BusOptions{
            .logf = log_.Func(), .clock = clock_, .slow_subscriber_interval = kSlow, .give_up_at_close = kGiveUp})) {
    // The bus runs tasks of its own, so death tests re-execute the test binary rather than
    // continue in a bare fork of a threaded process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
  }
  ~BusTest() override {
    // Has to come before Close, which waits for a running callback or for the give-up timer.
    // Nobody advances the clock any more, so a callback still held at the gate would hang the
    // teardown.
    Release();  // lets blocked and abandoned callbacks finish
    bus_->Close();
  }

  void Release() {
    // A test may have opened the gate already; the flag keeps the destructor from closing it a
    // second time.
    if (!released_) gate_.Close();
    released_ = true;
  }

  // A Ping callback that reports each value on `started` and then waits for
  // the test's gate; it owns what it touches, as it may be abandoned.
  std::function<void(const Ping&)> BlockingCallback() {
    // Once the gate is closed Recv returns at once, so later events are reported without blocking.
    return [started = started_, gate = gate_](const Ping& p) {
      started.Send(p.n);
      gate.Recv();
    };
  }

  static std::string Prefix(int line) { return Sprintf("util/eventbus eventbus_test.cc:%d: ", line); }

  LogSink log_;
  std::shared_ptr<RecordingClock> clock_;
  std::shared_ptr<Bus> bus_;
  // Roomy enough that a callback can report its events without waiting for the test to read them;
  // the longest run here sends 18.
  Chan<int> started_{64};
  DoneChan gate_{0};
  bool released_ = false;
};

TEST(EventBusNames, TypeNamesAndCallerPrefixes) {
  EXPECT_EQ(EventType::Of<Ping>().Name(), "eventbus.Ping");
  EXPECT_EQ(EventType::Of<testtypes::Plain>().Name(), "testtypes.Plain");
  // A const reference names the same event type as the value, which is why SubscribeFunc<const
  // Ping&> can receive what Publish<Ping> sends.
  EXPECT_EQ(EventType::Of<const Ping&>(), EventType::Of<Ping>());
  EXPECT_FALSE(EventType::Of<Ping>() == EventType::Of<Pong>());

  // Only the innermost namespace survives, an anonymous one is skipped, and scopes inside template
  // arguments are left as they are.
  const std::vector<std::pair<std::string, std::string>> names = {
      {"halvern::netmon::ChangeDelta", "netmon.ChangeDelta"},
      {"halvern::eventbus::(anonymous namespace)::Local", "eventbus.Local"},
      {"Foo", "Foo"},
      {"ns::Tmpl<a::B, c::D>", "ns.Tmpl<a::B, c::D>"},
  };
  for (const auto& [in, want] : names) EXPECT_EQ(internal::EventTypeName(in), want) << in;

  // The path is cut after "native/halvern/engine/", or failing that after "native/". "native" must
  // be a whole path component, so "/x/mynative/foo" is kept in full, and a bare file name gets no
  // directory part.
  const std::vector<std::tuple<std::string, int, std::string>> prefixes = {
      {"/src/native/halvern/engine/wgengine/magicsock/magicsock.cc", 42, "wgengine/magicsock magicsock.cc:42: "},
      {"/src/native/platform/wireguard/device.cc", 7, "platform/wireguard device.cc:7: "},
      {"native/halvern/engine/health/health.cc", 3, "health health.cc:3: "},
      {"/x/mynative/foo/a.cc", 1, "/x/mynative/foo a.cc:1: "},
      {"F.cc", 42, "F.cc:42: "},
  };
  for (const auto& [file, line, want] : prefixes) EXPECT_EQ(internal::CallerPrefix(file, line), want) << file;
}

TEST(EventBusQueue, BoundedQueueReusesStorageAndRefusesOverflow) {
  Queue<int> q(3);
  // Peek on an empty queue yields a default value instead of aborting.
  EXPECT_EQ(q.Peek(), 0);
  for (int round = 0; round < 5; ++round) {
    // Interleaved adds and drops walk start forward and force compaction.
    q.Add(round * 10 + 1);
    q.Add(round * 10 + 2);
    q.Drop();
    q.Add(round * 10 + 3);
    q.Add(round * 10 + 4);
    // In round 0 the queue takes 1 and 2, drops 1, then takes 3 and 4, so 2, 3 and 4 fill all
    // three places.
    EXPECT_TRUE(q.Full());
    EXPECT_THAT(q.Snapshot(), ElementsAre(round * 10 + 2, round * 10 + 3, round * 10 + 4));
    q.Drop();
    q.Drop();
    q.Drop();
    EXPECT_TRUE(q.Empty());
  }
  q.Add(1);
  q.Add(2);
  q.Add(3);
  // This test does not use the fixture, so it has to choose the death-test style itself.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(q.Add(4), "Add on a full queue");
}

// A subscriber that always lags by one event never lets its queue run empty;
// the storage must still follow what is waiting, and shrink after a burst.
TEST(EventBusQueue, UnboundedQueueStorageFollowsWhatIsWaiting) {
  // A limit of 0 makes the queue unbounded.
  Queue<std::string> q(0);
  q.Add("0");
  for (int i = 1; i <= 200000; ++i) {
    q.Add(std::to_string(i));
    ASSERT_EQ(q.Peek(), std::to_string(i - 1));
    q.Drop();
    // One event waits at the end of each pass, so the queue never empties here. A bound of 16
    // slots after 200000 events shows that dropped slots are reclaimed without waiting for an
    // empty queue.
    ASSERT_LE(q.SlotCount(), 16u) << "after " << i << " events";
  }
  for (int i = 0; i < 100000; ++i) q.Add(std::to_string(i));
  // The leftover "200000" and the 100000 new events are all waiting, hence 100001 slots at least.
  EXPECT_GE(q.SlotCount(), 100001u);
  EXPECT_EQ(q.Peek(), "200000");
  q.Drop();
  for (int i = 0; i < 99990; ++i) {
    ASSERT_EQ(q.Peek(), std::to_string(i));
    q.Drop();
  }
  EXPECT_THAT(q.Snapshot(), ElementsAre("99990", "99991", "99992", "99993", "99994", "99995", "99996", "99997",
                                        "99998", "99999"));
  // Ten events are left of the burst, so the storage must have shrunk from over 100000 slots.
  EXPECT_LE(q.SlotCount(), 64u);
}

TEST_F(BusTest, ValueAndReferenceSubscriptionsReceiveEveryPublication) {
  auto pc = bus_->Client("pub");
  auto qc = bus_->Client("queue");
  auto fc = bus_->Client("func");
  // Holds more than the three events sent, so the callback never waits for the test.
  Chan<int> got(8);
  auto byref = SubscribeFunc<const Ping&>(fc, [got](const Ping& p) { got.Send(p.n); });
  auto byval = Subscribe<Ping>(qc);
  auto pub = Publish<Ping>(pc);
  for (int i = 1; i <= 3; ++i) pub->Publish(Ping{i});
  for (int i = 1; i <= 3; ++i) {
    EXPECT_EQ(got.Recv(), i);
    EXPECT_EQ(byval->Events().Recv().n, i);
  }
}

// Either a subscription or a bus watcher is enough to make ShouldPublish true, and closing it
// makes the answer false again.
TEST_F(BusTest, ShouldPublishFollowsSubscribersAndWatchers) {
  auto pc = bus_->Client("pub");
  auto pub = Publish<Ping>(pc);
  EXPECT_FALSE(pub->ShouldPublish());
  pub->Publish(Ping{1});  // nobody subscribes: taken and dropped

  auto sc = bus_->Client("sub");
  auto sub = Subscribe<Ping>(sc);
  EXPECT_TRUE(pub->ShouldPublish());
  sc->Close();
  EXPECT_FALSE(pub->ShouldPublish());

  auto watch = bus_->Debugger().WatchBus();
  EXPECT_TRUE(pub->ShouldPublish());
  watch->Close();
  EXPECT_FALSE(pub->ShouldPublish());

  // A closed publisher drops its events at once.
  auto sc2 = bus_->Client("sub2");
  auto sub2 = Subscribe<Ping>(sc2);
  pub->Close();
  pub->Publish(Ping{2});
  auto other = Publish<Ping>(pc);
  other->Publish(Ping{3});
  // The router may take its time over the first event, and then finds sub2
  // subscribed: that one may come first, the closed publisher's never.
  int n = sub2->Events().Recv().n;
  if (n == 1) n = sub2->Events().Recv().n;
  EXPECT_EQ(n, 3);
}

// Publishers of two types on three tasks; a queue client and a callback
// client subscribed to both must see one and the same order, keeping each
// publisher's order.
TEST_F(BusTest, OneTotalOrderAcrossTypesAndClients) {
  constexpr int kPerPublisher = 300;
  constexpr int kTotal = 3 * kPerPublisher;
  using Rec = std::pair<char, int>;

  auto qc = bus_->Client("queue");
  auto qping = Subscribe<Ping>(qc);
  auto qpong = Subscribe<Pong>(qc);
  Chan<std::vector<Rec>> qseq(1);
  Monitor mon = qc->Monitor([qping, qpong, qseq](const std::shared_ptr<Client>& c) {
    std::vector<Rec> seq;
    Ping pi;
    Pong po;
    while (seq.size() < kTotal) {
      // Select returns the index of the case that fired. The Done case lets the monitor end if its
      // client closes before all 900 events arrive.
      switch (Select(Recv(qping->Events(), &pi), Recv(qpong->Events(), &po), Recv(c->Done()))) {
        case 0:
          seq.push_back({'i', pi.n});
          break;
        case 1:
          seq.push_back({'o', po.n});
          break;
        default:
          return;
      }
    }
    qseq.Send(std::move(seq));
  });

  auto fc = bus_->Client("func");
  auto fseq = std::make_shared<std::vector<Rec>>();  // callbacks never overlap
  DoneChan fdone(0);
  auto fping = SubscribeFunc<Ping>(fc, [fseq, fdone](const Ping& p) {
    fseq->push_back({'i', p.n});
    // Just one push reaches 900, so fdone is closed once. The test reads *fseq only after
    // receiving from fdone, so the vector needs no lock.
    if (fseq->size() == kTotal) fdone.Close();
  });
  auto fpong = SubscribeFunc<Pong>(fc, [fseq, fdone](const Pong& p) {
    fseq->push_back({'o', p.n});
    if (fseq->size() == kTotal) fdone.Close();
  });

  {
    TaskGroup g;
    for (int id = 0; id < 3; ++id) {
      auto c = bus_->Client(Sprintf("pub%d", id));
      g.Go("publisher", [c, id] {
        auto ping = Publish<Ping>(c);
        auto pong = Publish<Pong>(c);
        for (int i = 0; i < kPerPublisher; ++i) {
          // The value carries its publisher: id 2 sends 2000 to 2299. Publisher 1 sends Pong and
          // the others Ping, so the order is checked across types too.
          if (id == 1) pong->Publish(Pong{id * 1000 + i});
          else ping->Publish(Ping{id * 1000 + i});
        }
      });
    }
  }
  const std::vector<Rec> q = qseq.Recv();
  fdone.Recv();
  ASSERT_EQ(q.size(), size_t{kTotal});
  EXPECT_EQ(q, *fseq);
  std::map<int, int> last;
  for (const auto& [kind, n] : q) {
    // Undoes the encoding: 2007 is event 7 of publisher 2. This works while kPerPublisher stays
    // below 1000.
    const int id = n / 1000;
    EXPECT_EQ(kind, id == 1 ? 'o' : 'i');
    if (last.contains(id)) {
      // Each publisher's values must rise by exactly one, which rules out loss, repeats and
      // reordering between its first and last event.
      EXPECT_EQ(n, last[id] + 1);
    }
    last[id] = n;
  }
  mon.Close();
}

// Client "a" subscribed first and is stuck closing (its callback does not
// return); "b" subscribed second. The router holds 16 events for "a".
class StalledRouterTest : public BusTest {
 protected:
  void SetUp() override {
    a_ = bus_->Client("a");
    b_ = bus_->Client("b");
    p_ = bus_->Client("p");
    // Kept on one line so that __LINE__ equals the line the bus records for this subscription;
    // splitting it would break the log check.
    a_line_ = __LINE__; sa_ = SubscribeFunc<Ping>(a_, BlockingCallback());
    sb_ = Subscribe<Ping>(b_);
    pub_ = Publish<Ping>(p_);
    // Event 0 parks a's callback at the gate and still reaches b, so the router is idle again
    // before the close begins.
    pub_->Publish(Ping{0});
    ASSERT_EQ(started_.Recv(), 0);
    ASSERT_EQ(sb_->Events().Recv().n, 0);

    // Close blocks until the callback returns or the give-up time passes, so it needs a task of
    // its own.
    closer_ = Go("close-a", [a = a_] { a->Close(); });
    clock_->WaitReset(kGiveUp);  // a's delivery now waits only for its callback
    for (int i = 1; i <= 16; ++i) pub_->Publish(Ping{i});
    // The router has no room for this one, so publishing it here would block SetUp.
    seventeenth_ = Go("publish-17", [pub = pub_, done = published17_] {
      pub->Publish(Ping{17});
      done.Close();
    });
  }
  void TearDown() override {
    // Lets a's close give up on its callback; if the test body has not done so already, the joins
    // would otherwise wait forever.
    clock_->Advance(kGiveUp);
    closer_.Join();
    seventeenth_.Join();
  }

  static std::vector<int> Values(const std::vector<PublishedEvent>& evs) {
    std::vector<int> out;
    for (const auto& e : evs) out.push_back(e.event.As<Ping>().n);
    return out;
  }

  std::shared_ptr<Client> a_, b_, p_;
  int a_line_ = 0;
  std::shared_ptr<SubscriberFunc<Ping>> sa_;
  std::shared_ptr<Subscriber<Ping>> sb_;
  std::shared_ptr<Publisher<Ping>> pub_;
  Task closer_, seventeenth_;
  DoneChan published17_{0};
};

TEST_F(StalledRouterTest, SixteenWaitThenPublishersWaitAndFanOutKeepsSubscriptionOrder) {
  std::vector<int> want;
  for (int i = 1; i <= 16; ++i) want.push_back(i);
  auto waiting = bus_->Debugger().PublishQueue();
  ASSERT_TRUE(waiting.has_value());
  EXPECT_EQ(Values(*waiting), want);  // the one being delivered first
  EXPECT_EQ((*waiting)[0].from, p_);
  Ping x;
  // Event 1 is still stuck at a, which subscribed first, so b must not have it yet.
  EXPECT_FALSE(sb_->Events().TryRecv(&x)) << "b was offered an event before a took it";
  // Looking at the queue takes nothing out of it: a second look still finds 16.
  EXPECT_EQ(Values(*bus_->Debugger().PublishQueue()).size(), 16u);
  // -1 means no case was ready, so the 17th Publish is still waiting.
  EXPECT_EQ(TrySelect(Recv(published17_)), -1);

  // Giving up on a frees the router, which then hands b everything that was held, in order and
  // without gaps.
  clock_->Advance(kGiveUp);
  EXPECT_EQ(log_.Next(), Prefix(a_line_) + "giving up on subscriber for eventbus.Ping after 7s at close");
  closer_.Join();
  published17_.Recv();
  for (int i = 1; i <= 17; ++i) EXPECT_EQ(sb_->Events().Recv().n, i);
}

TEST_F(StalledRouterTest, BusCloseDiscardsWaitingEventsAndReleasesPublishers) {
  bus_->Close();
  // The 17th publisher is released even though its event is thrown away.
  published17_.Recv();
  sb_->Done().Recv();
  b_->Done().Recv();
  Ping x;
  EXPECT_FALSE(sb_->Events().TryRecv(&x));
  pub_->Publish(Ping{18});  // returns at once
  // A closed bus reports no queue at all, whereas an idle one reports an empty list.
  EXPECT_FALSE(bus_->Debugger().PublishQueue().has_value());
  EXPECT_THAT(bus_->Debugger().Clients(), IsEmpty());
}

TEST_F(BusTest, CallbackFinishingWithinGiveUpIsWaitedForSilently) {
  auto c = bus_->Client("c");
  auto s = SubscribeFunc<Ping>(c, BlockingCallback());
  auto pub = Publish<Ping>(bus_->Client("p"));
  pub->Publish(Ping{1});
  ASSERT_EQ(started_.Recv(), 1);
  Task closer = Go("close", [c] { c->Close(); });
  // Seeing the 7s timer armed proves that Close is already waiting when the gate opens. Without
  // this step the callback could finish first and the wait would go untested.
  clock_->WaitReset(kGiveUp);
  Release();
  closer.Join();
  s->Done().Recv();
  EXPECT_THAT(log_.All(), IsEmpty());
}

TEST_F(BusTest, CallbackClosingItsOwnClientDoesNotWaitForItself) {
  auto c = bus_->Client("self");
  DoneChan closed(0);
  auto s = SubscribeFunc<Ping>(c, [c, closed](const Ping&) {
    c->Close();  // the clock never moves: waiting for itself would hang
    closed.Close();
  });
  // The publisher is a temporary, gone at the end of this statement; its event must still be
  // delivered.
  Publish<Ping>(bus_->Client("p"))->Publish(Ping{1});
  closed.Recv();
  c->Done().Recv();
  s->Done().Recv();
  EXPECT_THAT(log_.All(), IsEmpty());
}

enum class Kind { kQueue, kCallback };

// Runs the same checks for an event nobody reads from a queue and for a callback that does not
// return.
class SlowSubscriberTest : public BusTest, public ::testing::WithParamInterface<Kind> {};

// A subscriber holding an event is reported every interval, and the client's
// next event (of another type) waits for it.
TEST_P(SlowSubscriberTest, WarnsEveryIntervalAndHoldsTheClient) {
  auto c = bus_->Client("slow");
  Chan<int> pongs(8);
  auto spong = SubscribeFunc<Pong>(c, [pongs](const Pong& p) { pongs.Send(p.n); });
  std::shared_ptr<Subscriber<Ping>> queue;
  std::shared_ptr<SubscriberFunc<Ping>> func;
  int line;
  if (GetParam() == Kind::kQueue) {
    // As in the other branch, __LINE__ and the subscription share a line so that the expected log
    // prefix matches.
    line = __LINE__; queue = Subscribe<Ping>(c);
  } else {
    line = __LINE__; func = SubscribeFunc<Ping>(c, BlockingCallback());
  }
  auto pc = bus_->Client("p");
  Publish<Ping>(pc)->Publish(Ping{1});
  Publish<Pong>(pc)->Publish(Pong{2});

  for (int i = 1; i <= 2; ++i) {
    // Waiting for the reset first makes sure the next report's timer is armed; time advanced too
    // early would produce no log line and Next would hang.
    clock_->WaitReset(kSlow);
    clock_->Advance(kSlow);
    // The elapsed time adds up over reports of the same event: 2s, then 4s.
    EXPECT_EQ(log_.Next(), Prefix(line) + Sprintf("subscriber for eventbus.Ping is slow (%v elapsed)", i * kSlow));
  }
  int n;
  // Pong 2 was published to a subscriber that is ready, yet it stays behind the held Ping because
  // both belong to one client.
  EXPECT_FALSE(pongs.TryRecv(&n));
  if (queue) {
    EXPECT_EQ(queue->Events().Recv().n, 1);
  } else {
    EXPECT_EQ(started_.Recv(), 1);
    Release();
  }
  EXPECT_EQ(pongs.Recv(), 2);
}

INSTANTIATE_TEST_SUITE_P(Kinds, SlowSubscriberTest, ::testing::Values(Kind::kQueue, Kind::kCallback));

TEST_F(BusTest, ClosingASubscriberDropsItsEventsAndOthersStillArrive) {
  auto c = bus_->Client("c");
  auto ping = Subscribe<Ping>(c);
  auto pong = Subscribe<Pong>(c);
  auto pc = bus_->Client("p");
  auto pubi = Publish<Ping>(pc);
  auto pubo = Publish<Pong>(pc);
  pubi->Publish(Ping{1});  // offered and never read
  pubi->Publish(Ping{2});
  pubo->Publish(Pong{3});
  // Discards both the offered Ping 1 and the queued Ping 2, which lets Pong 3 move to the front of
  // the client's queue.
  ping->Close();
  ping->Done().Recv();
  EXPECT_EQ(pong->Events().Recv().n, 3);
  Ping x;
  EXPECT_FALSE(ping->Events().TryRecv(&x));
  EXPECT_THAT(bus_->Debugger().SubscribeTypes(c), ElementsAre(EventType::Of<Pong>()));
}

TEST_F(BusTest, StalledRouteWatcherHoldsTheRouterUntilClosed) {
  auto sc = bus_->Client("sub");
  auto sub = Subscribe<Ping>(sc);
  auto pc = bus_->Client("p");
  auto pub = Publish<Ping>(pc);
  auto watch = bus_->Debugger().WatchBus();
  RoutedEvent r;
  EXPECT_FALSE(watch->Events().TryRecv(&r));

  // Nobody reads the watcher here: its buffer absorbs these 100 events while the subscriber still
  // gets each one.
  for (int i = 1; i <= 100; ++i) {
    pub->Publish(Ping{i});
    EXPECT_EQ(sub->Events().Recv().n, i);
  }
  pub->Publish(Ping{101});  // taken; the router now waits in the watcher
  DoneChan published(0);
  Task t = Go("publish", [pub, published] {
    pub->Publish(Ping{102});
    published.Close();
  });
  Ping x;
  // Event 101 is missing here because the router passes an event to watchers before it delivers it
  // to subscribers.
  EXPECT_FALSE(sub->Events().TryRecv(&x));
  EXPECT_EQ(TrySelect(Recv(published)), -1);

  watch->Close();
  EXPECT_EQ(sub->Events().Recv().n, 101);
  EXPECT_EQ(sub->Events().Recv().n, 102);
  published.Recv();
  // Events buffered before the close stay readable after it. Event 101 never entered the full
  // buffer, so exactly 100 come out.
  for (int i = 1; i <= 100; ++i) {
    ASSERT_TRUE(watch->Events().TryRecv(&r));
    EXPECT_EQ(r.event.As<Ping>().n, i);
    EXPECT_EQ(r.from, pc);
    EXPECT_THAT(r.to, ElementsAre(sc));
  }
  EXPECT_FALSE(watch->Events().TryRecv(&r));
}

TEST_F(BusTest, ProbeLocksOnIdleAndClosingBus) {
  bus_->ProbeLocks();

  auto c = bus_->Client("c");
  auto s = SubscribeFunc<Ping>(c, BlockingCallback());
  Publish<Ping>(bus_->Client("p"))->Publish(Ping{1});
  ASSERT_EQ(started_.Recv(), 1);
  Task closer = Go("close-bus", [bus = bus_] { bus->Close(); });
  clock_->WaitReset(kGiveUp);  // Close now holds clientsMu while c closes
  Chan<int> client_closed_first(1);
  Task probe = Go("probe", [bus = bus_, c, client_closed_first] {
    bus->ProbeLocks();
    // Sends 1 if c was already closed when ProbeLocks returned. The probe has to wait for the lock
    // that the closing bus holds, so it cannot get through before c is done.
    client_closed_first.Send(TrySelect(Recv(c->Done())) == 0 ? 1 : 0);
  });
  clock_->Advance(kGiveUp);
  EXPECT_EQ(client_closed_first.Recv(), 1);
  closer.Join();
}

TEST_F(BusTest, DebuggerViews) {
  auto d = bus_->Debugger();
  auto zeta = bus_->Client("zeta");
  auto alpha1 = bus_->Client("alpha");
  auto alpha2 = bus_->Client("alpha");
  auto pc = bus_->Client("p");
  auto c = bus_->Client("c");
  auto sync = bus_->Client("sync");
  zeta->Close();
  std::vector<std::string> names;
  for (const auto& cl : d.Clients()) names.push_back(cl->Name());
  // Sorted by name, not by creation, and a closed client such as zeta is still listed. Names need
  // not be unique.
  EXPECT_THAT(names, ElementsAre("alpha", "alpha", "c", "p", "sync", "zeta"));
  EXPECT_NE(alpha1, alpha2);

  EXPECT_THAT(d.SubscribeTypes(alpha1), IsEmpty());
  // A client without subscriptions has no queue, which is reported as no value rather than as an
  // empty list.
  EXPECT_FALSE(d.SubscribeQueue(alpha1).has_value());
  auto idle = d.PublishQueue();
  ASSERT_TRUE(idle.has_value());
  EXPECT_THAT(*idle, IsEmpty());

  auto ping = Subscribe<Ping>(c);
  auto pong = Subscribe<Pong>(c);
  auto syncsub = Subscribe<testtypes::Plain>(sync);
  auto pubi = Publish<Ping>(pc);
  auto pubo = Publish<Pong>(pc);
  auto pubs = Publish<testtypes::Plain>(pc);
  pubi->Publish(Ping{1});
  pubo->Publish(Pong{2});
  pubs->Publish({});
  syncsub->Events().Recv();  // routed after both reached c
  auto q = d.SubscribeQueue(c);
  ASSERT_TRUE(q.has_value());
  // The Ping already offered to the unread subscriber still counts as waiting, ahead of the Pong.
  ASSERT_EQ(q->size(), 2u);
  EXPECT_EQ((*q)[0].event.As<Ping>().n, 1);
  EXPECT_EQ((*q)[1].event.As<Pong>().n, 2);
  EXPECT_EQ((*q)[0].from, pc);
  EXPECT_EQ((*q)[0].to, c);

  std::vector<std::string> types;
  for (EventType t : d.PublishTypes(pc)) types.push_back(t.Name());
  // Sorted here so that the check does not depend on the order PublishTypes returns.
  std::sort(types.begin(), types.end());
  EXPECT_THAT(types, ElementsAre("eventbus.Ping", "eventbus.Pong", "testtypes.Plain"));
  pc->Close();
  EXPECT_THAT(d.PublishTypes(pc), IsEmpty());
  c->Close();
  EXPECT_FALSE(d.SubscribeQueue(c).has_value());
}

TEST_F(BusTest, MonitorEndsWithItsClient) {
  // A default-made monitor has nothing to run: Close and Wait return at once and Done is already
  // ready.
  Monitor zero;
  zero.Close();
  zero.Wait();
  EXPECT_EQ(TrySelect(Recv(zero.Done())), 0);

  auto c = bus_->Client("mon");
  auto s = Subscribe<Ping>(c);
  Chan<int> got(4);
  Monitor m = c->Monitor([s, got](const std::shared_ptr<Client>& cli) {
    for (;;) {
      Ping p;
      if (Select(Recv(s->Events(), &p), Recv(cli->Done())) == 1) return;
      got.Send(p.n);
    }
  });
  Publish<Ping>(bus_->Client("p"))->Publish(Ping{5});
  EXPECT_EQ(got.Recv(), 5);
  // Closes the client, which ends the function through its Done case, and waits for it; both
  // checks below can therefore poll instead of blocking.
  m.Close();
  EXPECT_EQ(TrySelect(Recv(m.Done())), 0);
  EXPECT_EQ(TrySelect(Recv(s->Done())), 0);
}

TEST_F(BusTest, ClientOfAClosedBusIsClosed) {
  bus_->Close();
  // A closed bus still hands out a client, but one that is closed from the start, so Done is ready
  // and Publish aborts.
  auto c = bus_->Client("late");
  EXPECT_EQ(TrySelect(Recv(c->Done())), 0);
  EXPECT_DEATH(Publish<Ping>(c), "cannot Publish on a closed client");
}

TEST_F(BusTest, ProgrammingErrorsAbort) {
  auto c = bus_->Client("c");
  auto s = Subscribe<Ping>(c);
  EXPECT_DEATH(Subscribe<Ping>(c), "double subscription for event eventbus\\.Ping");
  // A client may subscribe to a type once, whether through a queue or a callback.
  EXPECT_DEATH(SubscribeFunc<Ping>(c, [](const Ping&) {}), "double subscription for event eventbus\\.Ping");

  auto other = Bus::New();
  auto foreign = other->Client("foreign");
  auto d = bus_->Debugger();
  EXPECT_DEATH(d.SubscribeQueue(foreign), "SubscribeQueue given client belonging to wrong bus");
  EXPECT_DEATH(d.PublishTypes(foreign), "SubscribeQueue given client belonging to wrong bus");
  EXPECT_DEATH(d.SubscribeTypes(foreign), "SubscribeQueue given client belonging to wrong bus");
  // The fixture closes only its own bus, so this one is closed here.
  other->Close();

  c->Close();
  // The abort happens in the child process, so c and the bus stay usable for the checks that
  // follow.
  EXPECT_DEATH(Publish<Ping>(c), "cannot Publish on a closed client");
  EXPECT_DEATH(Subscribe<Pong>(c), "cannot Subscribe on a closed client");
  EXPECT_DEATH(SubscribeFunc<Pong>(c, [](const Pong&) {}), "cannot SubscribeFunc on a closed client");
}

}  // namespace
}  // namespace halvern::eventbus
