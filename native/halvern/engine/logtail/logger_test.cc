#include "logtail/logger.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "logtail/collector_test_util.h"
#include "net/netmon/change_delta.h"
#include "qvtime/fake_clock.h"
#include "util/zstdframe/zstdframe.h"

namespace halvern::logtail {
namespace {

// Waits for a condition that other tasks make true; fails after a minute.
template <typename Pred>
void WaitFor(Pred pred) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (!pred()) {
    ASSERT_LT(std::chrono::steady_clock::now(), give_up) << "condition never became true";
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

class StderrCapture {
 public:
  StderrFunc Func() {
    return [this](std::string_view s) {
      MutexLock lock(mu_);
      text_.append(s);
    };
  }
  std::string Text() {
    MutexLock lock(mu_);
    return text_;
  }

 private:
  Mutex mu_;
  std::string text_;
};

// Hides its records from the uploader until opened, so that a batch holds
// exactly what a test wrote before, however the uploader task is scheduled.
class GatedBuffer final : public Buffer {
 public:
  explicit GatedBuffer(std::shared_ptr<Buffer> inner) : inner_(std::move(inner)) {}
  Result<std::string_view> TryReadLine() override {
    if (!open_.load()) {
      ++closed_reads_;
      std::string trigger;
      {
        MutexLock lock(mu_);
        trigger = std::exchange(open_on_write_, "");
      }
      // The read still finds nothing, but by the time it returns the gate is
      // open and the awaited record written: the window a reader must close.
      if (!trigger.empty()) {
        trigger_waiting_.store(true);
        WaitFor([&] { return Wrote(trigger); });
        open_.store(true);
      }
      return std::string_view();
    }
    return inner_->TryReadLine();
  }
  Result<size_t> Write(std::string_view record) override {
    {
      MutexLock lock(mu_);
      written_.emplace_back(record);
    }
    return inner_->Write(record);
  }
  void Open() { open_.store(true); }
  // The next read that finds the gate closed waits until a record holding
  // `text` is written, then opens the gate.
  void OpenOnWrite(std::string text) {
    MutexLock lock(mu_);
    open_on_write_ = std::move(text);
  }
  // A read armed by OpenOnWrite has begun and waits.
  bool TriggerWaiting() const { return trigger_waiting_.load(); }
  bool Wrote(std::string_view text) {
    MutexLock lock(mu_);
    return std::any_of(written_.begin(), written_.end(),
                       [&](const std::string& r) { return r.find(text) != std::string::npos; });
  }
  // Reads that found the gate closed: the uploader has started and is idle.
  int ClosedReads() const { return closed_reads_.load(); }

 private:
  std::shared_ptr<Buffer> inner_;
  std::atomic<bool> open_{false};
  std::atomic<int> closed_reads_{0};
  std::atomic<bool> trigger_waiting_{false};
  Mutex mu_;
  std::vector<std::string> written_ HV_GUARDED_BY(mu_);
  std::string open_on_write_ HV_GUARDED_BY(mu_);
};

// Fails its first read.
class FailOnceBuffer final : public Buffer {
 public:
  Result<std::string_view> TryReadLine() override {
    if (!failed_.exchange(true)) return Error::New("boom");
    return inner_->TryReadLine();
  }
  Result<size_t> Write(std::string_view record) override { return inner_->Write(record); }

 private:
  std::shared_ptr<Buffer> inner_ = NewMemoryBuffer(8);
  std::atomic<bool> failed_{false};
};

logid::PrivateID ID(uint8_t fill) {
  logid::IDBytes b;
  b.fill(fill);
  return logid::PrivateID(b);
}

class LoggerTest : public ::testing::Test {
 protected:
  // A logger on the fake clock whose records are uploaded only when the test
  // calls Flush (so a test decides what forms a batch).
  std::unique_ptr<Logger> Make(LoggerConfig cfg) {
    gate = std::make_shared<GatedBuffer>(cfg.buffer ? cfg.buffer : std::shared_ptr<Buffer>(NewMemoryBuffer(256)));
    cfg.buffer = gate;
    cfg.collection = "coll";
    if (cfg.private_id.IsZero()) cfg.private_id = ID(0x11);
    cfg.base_url = collector.URL();
    cfg.clock = clock;
    cfg.stderr_func = err.Func();
    if (!cfg.flush_delay_fn) cfg.flush_delay_fn = [] { return kSecond; };
    return NewLogger(std::move(cfg));
  }
  httpstub::Request NextRequest() { return collector.requests.Recv(); }
  // Lets the uploader see the records and fires the flush timer.
  void Flush() {
    gate->Open();
    clock->Advance(kSecond);
  }

  Collector collector;
  std::shared_ptr<qvtime::FakeClock> clock = qvtime::FakeClock::New();
  StderrCapture err;
  std::shared_ptr<GatedBuffer> gate;
};

TEST_F(LoggerTest, GoldenBatch) {
  auto lg = Make({.copy_id = ID(0x22), .include_proc_id = true, .include_proc_sequence = true});
  const std::string json_marker("[v\0JSON]", 8);
  ASSERT_EQ(*lg->Write("hello"), 5u);
  ASSERT_TRUE(lg->Write("magicsock: [v1] verbose\n").ok());
  ASSERT_TRUE(lg->Write("control: " + json_marker + "2{\"controltime\":42}").ok());
  ASSERT_TRUE(lg->Write(R"({"logtail":{"x":1},"a":"b"})").ok());
  EXPECT_EQ(*lg->Write(""), 0u);
  Flush();
  const httpstub::Request req = NextRequest();

  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.target, "/c/coll/" + ID(0x11).MarshalText() + "?copyId=" + ID(0x22).MarshalText());
  EXPECT_FALSE(req.header.Has("User-Agent"));
  EXPECT_FALSE(req.header.Has("Content-Encoding"));
  std::smatch m;
  ASSERT_TRUE(std::regex_search(req.body, m, std::regex("\"proc_id\":([1-9][0-9]*),")));
  const std::string meta = R"({"logtail":{"client_time":"2023-11-14T22:13:20Z","proc_id":)" + m[1].str();
  EXPECT_EQ(req.body, "[" + meta + R"(,"proc_seq":1},"text":"hello"})" "\n," +
                          meta + R"(,"proc_seq":2},"v":1,"text":"magicsock: verbose\n"})" "\n," +
                          meta + R"(,"proc_seq":3},"v":2,"controltime":42})" "\n," +
                          meta + R"(,"proc_seq":4,"error":{"detail":"duplicate logtail member","bad_data":{"x":1}}},"a":"b"})"
                          "\n]");
  // Level 0 lines are echoed with a line feed; the level 1 line is not.
  EXPECT_EQ(err.Text().substr(0, 6), "hello\n");
  EXPECT_EQ(err.Text().find("verbose"), std::string::npos);
}

TEST_F(LoggerTest, NoCopyIDNoQuery) {
  auto lg = Make({.skip_client_time = true});
  lg->Logf("n=%d", 7);
  Flush();
  const httpstub::Request req = NextRequest();
  EXPECT_EQ(req.target, "/c/coll/" + ID(0x11).MarshalText());
  EXPECT_EQ(req.body, "[{\"text\":\"n=7\"}\n]");
}

TEST_F(LoggerTest, CompressedBodyDecodesToTheBatch) {
  auto lg = Make({.skip_client_time = true, .compress_logs = true});
  for (int i = 0; i < 40; ++i) lg->Logf("line %d of a repetitive log", i);
  Flush();
  const httpstub::Request req = NextRequest();
  EXPECT_EQ(req.header.Get("Content-Encoding"), "zstd");
  EXPECT_FALSE(req.header.Has("User-Agent"));

  // Unique per process: builds may run this test side by side.
  const std::string path = ::testing::TempDir() + "/logtail_batch." + std::to_string(::getpid()) + ".zst";
  { std::ofstream(path, std::ios::binary) << req.body; }
  FILE* p = ::popen(("zstd -d -c -q " + path).c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string batch;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) batch.append(buf, n);
  ASSERT_EQ(::pclose(p), 0);
  std::remove(path.c_str());

  EXPECT_EQ(req.header.Get("Orig-Content-Length"), std::to_string(batch.size()));
  EXPECT_EQ(batch.substr(0, 34), "[{\"text\":\"line 0 of a repetitive l");
  EXPECT_NE(batch.find("{\"text\":\"line 39 of a repetitive log\"}\n]"), std::string::npos);
  EXPECT_LT(req.body.size() + 64, batch.size());
}

TEST_F(LoggerTest, SmallBodyIsNotCompressed) {
  auto lg = Make({.skip_client_time = true, .compress_logs = true});
  lg->Logf("short");
  Flush();
  const httpstub::Request req = NextRequest();
  EXPECT_FALSE(req.header.Has("Content-Encoding"));
  EXPECT_EQ(req.body, "[{\"text\":\"short\"}\n]");
}

TEST_F(LoggerTest, RetryDelays) {
  struct Case {
    std::string retry_after;
    Duration quiet;  // the retry has not happened after this
    Duration due;    // ... and has after this
  };
  for (const Case& c : std::vector<Case>{
           {"10", 10 * kSecond - kMillisecond, 10 * kSecond},
           {"900", 300 * kSecond - kMillisecond, 300 * kSecond},
           {"", 30 * kSecond - kMillisecond, 60 * kSecond},
           {"soon", 30 * kSecond - kMillisecond, 60 * kSecond},
       }) {
    SCOPED_TRACE("Retry-After " + c.retry_after);
    Collector col;
    col.Plan({.status = 503, .retry_after = c.retry_after, .body = " busy \n"});
    auto clk = qvtime::FakeClock::New();
    StderrCapture cap;
    auto lg = NewLogger({.collection = "coll",
                         .private_id = ID(1),
                         .base_url = col.URL(),
                         .skip_client_time = true,
                         .clock = clk,
                         .stderr_func = cap.Func(),
                         .flush_delay_fn = [] { return Duration(0); }});
    lg->Logf("x");
    col.requests.Recv();
    WaitFor([&] { return clk->PendingTimers() == 1; });
    clk->Advance(c.quiet);
    EXPECT_EQ(clk->PendingTimers(), 1u);
    EXPECT_EQ(col.requests.Len(), 0u);
    clk->Advance(c.due - c.quiet);
    EXPECT_EQ(col.requests.Recv().body, "[{\"text\":\"x\"}\n]");
    WaitFor([&] { return cap.Text().find("succeeded") != std::string::npos; });
    // The clock may stand past the random retry time when the uploader reads
    // it, so only an exact delay gives an exact duration.
    const std::string since = c.due - c.quiet == kMillisecond ? "0" : "[0-9]+";
    EXPECT_TRUE(std::regex_match(cap.Text(), std::regex("x\nlogtail: upload: log upload of 15 bytes not-compressed "
                                                        "failed 503: busy\nlogtail: upload succeeded after 1 "
                                                        "failures and " + since + "s\n")))
        << cap.Text();
  }
}

TEST_F(LoggerTest, FullBufferReportsDropsBeforeTheNextLine) {
  auto lg = Make({.skip_client_time = true, .buffer = NewMemoryBuffer(2)});
  lg->Logf("one");
  lg->Logf("two");
  Result<size_t> third = lg->Write("three");
  ASSERT_FALSE(third.ok());
  EXPECT_EQ(third.error().Message(), "logtail: buffer full");
  Flush();
  EXPECT_EQ(NextRequest().body, "[{\"text\":\"one\"}\n,{\"text\":\"two\"}\n]");
  ASSERT_TRUE(lg->Write("four").ok());
  Flush();
  EXPECT_EQ(NextRequest().body, "[{\"text\":\"----------- 1 logs dropped ----------\"}\n,{\"text\":\"four\"}\n]");
  EXPECT_NE(err.Text().find("RAW-STDERR: ----------- 1 logs dropped ----------"), std::string::npos);
}

TEST_F(LoggerTest, ReadErrorIsReportedAndReadingGoesOn) {
  auto lg = Make({.skip_client_time = true, .buffer = std::make_shared<FailOnceBuffer>()});
  lg->Logf("kept");
  Flush();
  EXPECT_EQ(NextRequest().body,
            R"([{"logtail":{"client_time":"2023-11-14T22:13:21Z","error":{"detail":"reading ringbuffer: boom"}}}])");
  EXPECT_EQ(NextRequest().body, "[{\"text\":\"kept\"}\n]");
}

TEST_F(LoggerTest, ShutdownCancelsAHangingUpload) {
  collector.Plan({.hang = true});
  auto lg = Make({.skip_client_time = true});
  lg->Logf("stuck");
  gate->Open();
  lg->StartFlush();
  NextRequest();
  auto [ctx, cancel] = WithCancel(Background());
  cancel();
  EXPECT_FALSE(lg->Shutdown(ctx));
  EXPECT_FALSE(lg->Shutdown(Background()));  // returns at once
  collector.Release();
  EXPECT_EQ(collector.requests.Len(), 0u);
}

TEST_F(LoggerTest, ShutdownUploadsWhatIsWaiting) {
  auto lg = Make({.skip_client_time = true});
  WaitFor([&] { return gate->ClosedReads() > 0; });  // the uploader found nothing and waits
  gate->Open();
  lg->Logf("bye");  // no flush: the timer is not due
  EXPECT_FALSE(lg->Close());
  // The collector saw the request before the uploader got its answer.
  httpstub::Request req;
  ASSERT_TRUE(collector.requests.TryRecv(&req));
  EXPECT_EQ(req.body.rfind("[{\"text\":\"bye\"}\n", 0), 0u);
  // A stopped logger takes lines but never uploads them.
  const int64_t requests = lg->HTTPRequests();
  ASSERT_TRUE(lg->Write("after").ok());
  lg->StartFlush();
  EXPECT_FALSE(lg->Close());
  EXPECT_EQ(lg->HTTPRequests(), requests);
}

TEST_F(LoggerTest, ShutdownUploadsALineThatArrivesAsItBegins) {
  // The uploader's last empty read begins before "bye" shows, and shutdown
  // has begun by the time it looks: one more read must still find the line.
  auto lg = Make({.skip_client_time = true});
  lg->Logf("bye");
  gate->OpenOnWrite("logger closing down");
  lg->StartFlush();
  WaitFor([&] { return gate->TriggerWaiting(); });
  EXPECT_FALSE(lg->Close());
  httpstub::Request req;
  ASSERT_TRUE(collector.requests.TryRecv(&req));
  EXPECT_EQ(req.body.rfind("[{\"text\":\"bye\"}\n", 0), 0u) << req.body;
}

TEST_F(LoggerTest, ShutdownDuringAnUploadSendsWhatCameAfterIt) {
  collector.Plan({.hang = true});
  auto lg = Make({.skip_client_time = true});
  lg->Logf("first");
  gate->Open();
  lg->StartFlush();
  EXPECT_EQ(NextRequest().body.rfind("[{\"text\":\"first\"}\n", 0), 0u);
  lg->Logf("late");
  std::thread closer([&] { EXPECT_FALSE(lg->Close()); });
  WaitFor([&] { return gate->Wrote("logger closing down"); });
  collector.Release();
  closer.join();
  httpstub::Request req;
  ASSERT_TRUE(collector.requests.TryRecv(&req));
  EXPECT_EQ(req.body.rfind("[{\"text\":\"late\"}\n", 0), 0u) << req.body;
}

TEST(LoggerKnobTest, BadFlushDelayStopsTheProcess) {
  EXPECT_DEATH(
      {
        ::setenv("QV_DEBUG_LOGTAIL_FLUSHDELAY", "soon", 1);
        NewLogger({.collection = "c", .discard_stderr = true});
      },
      "invalid QV_DEBUG_LOGTAIL_FLUSHDELAY: ");
}

TEST(LoggerBusTest, NetworkChangesAreReported) {
  auto bus = eventbus::Bus::New();
  StderrCapture cap;
  auto lg = NewLogger({.collection = "c", .stderr_func = cap.Func(), .event_bus = bus});
  auto pub = eventbus::Publish<netmon::ChangeDelta>(bus->Client("test"));
  auto up = std::make_shared<netmon::State>();
  up->HaveV4 = true;
  pub->Publish(*netmon::NewChangeDelta(nullptr, up, Duration(0), false));
  pub->Publish(*netmon::NewChangeDelta(up, std::make_shared<netmon::State>(), Duration(0), false));
  WaitFor([&] { return cap.Text().size() >= 66; });
  EXPECT_EQ(cap.Text(), "logtail: internet back up\nlogtail: network changed, but is not up\n");
  lg.reset();
  bus->Close();
}

TEST(LoggerNoURLTest, NeverUploads) {
  StderrCapture cap;
  auto lg = NewLogger({.collection = "c", .private_id = ID(3), .stderr_func = cap.Func()});
  lg->Logf("kept");
  lg->StartFlush();
  EXPECT_FALSE(lg->Close());
  EXPECT_EQ(lg->HTTPRequests(), 0);
  EXPECT_EQ(lg->PrivateID(), ID(3));
}

}  // namespace
}  // namespace halvern::logtail
