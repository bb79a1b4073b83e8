/*
 * Checks the event text and the logger's life cycle. A fake clock drives the tickers, so the
 * ten-second write needs no real wait, and a memory buffer shows what reached the uploader.
 */
#include "log/sockstatlog/sockstatlog.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "qvtime/fake_clock.h"
#include "runtime/task.h"

namespace halvern::sockstatlog {
namespace {

template <typename Pred>
void WaitFor(Pred pred) {
  // The limit is real time, since the tasks waited for run on real threads of control even when
  // their clock is fake.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (!pred()) {
    ASSERT_LT(std::chrono::steady_clock::now(), give_up) << "condition never became true";
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

TEST(EventTest, Encoding) {
  Event e{.Time = 5, .Duration = 7};
  EXPECT_EQ(EncodeEvent(e), R"({"t":5,"d":7,"s":{}})");
  e.IsCellularInterface = 1;
  e.Stats[sockstats::Label::LogtailLogger] = {1, 2};
  e.Stats[sockstats::Label::NetlogLogger] = {3, 4};
  // Labels sort as text, so "10" comes before "3" although 3 is the smaller number.
  EXPECT_EQ(EncodeEvent(e), R"({"t":5,"d":7,"c":1,"s":{"10":[3,4],"3":[1,2]}})");
}

TEST(SockstatlogTest, NoUploader) {
  Logger l({});
  EXPECT_EQ(l.LogID(), "");
  EXPECT_FALSE(l.Write("x").ok());
  l.Flush();
  l.Shutdown(Background());
}

TEST(SockstatlogTest, EnableStartsOnePairAndRestartsFresh) {
  auto clock = qvtime::FakeClock::New();
  std::shared_ptr<logtail::Buffer> buf = logtail::NewMemoryBuffer(16);
  const logid::PrivateID id = *logid::NewPrivateID();
  Logger l({.logger = logtail::NewLogger({.private_id = id, .skip_client_time = true, .discard_stderr = true,
                                          .buffer = buf}),
            .clock = clock});
  EXPECT_EQ(l.LogID(), id.Public().MarshalText());
  EXPECT_FALSE(l.Enqueue({}));  // no queue before the first switch-on

  const int64_t started = TasksStarted();
  l.SetLoggingEnabled(true);
  // Finds logging already on and does nothing, so the count below stays at 2.
  l.SetLoggingEnabled(true);
  EXPECT_EQ(TasksStarted() - started, 2);
  // Each task makes one ticker, so two pending timers show that both have started.
  WaitFor([&] { return clock->PendingTimers() == 2; });

  ASSERT_TRUE(l.Enqueue({.Time = 1, .Duration = 2}));
  l.SetLoggingEnabled(false);
  EXPECT_EQ(clock->PendingTimers(), 0u);  // both tasks ended

  // A fresh pair on a fresh context finds the event still queued.
  l.SetLoggingEnabled(true);
  EXPECT_EQ(TasksStarted() - started, 4);
  // The clock may advance only once the new writer's ticker exists; a ticker made afterwards would
  // miss the ten seconds and the line would never arrive.
  WaitFor([&] { return clock->PendingTimers() == 2; });
  clock->Advance(10 * kSecond);
  std::string line;
  WaitFor([&] {
    Result<std::string_view> r = buf->TryReadLine();
    if (r.ok()) line = *r;
    return !line.empty();
  });
  EXPECT_EQ(line, "{\"t\":1,\"d\":2,\"s\":{}}\n");
  l.Shutdown(Background());
  EXPECT_EQ(clock->PendingTimers(), 0u);
}

}  // namespace
}  // namespace halvern::sockstatlog
