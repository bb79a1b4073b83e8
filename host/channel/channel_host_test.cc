/*
 * Drives the channel host from the UI's side and from the plugin's side, with a hand-drained queue
 * in between. Nothing reaches replies or the event lists until RunPending, so each test can put a
 * close, a cancel or a new listen between sending and delivery. Worker threads are joined before
 * the queue is drained, which fixes the order of their posts.
 */
#include "host/channel/channel_host.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "qvtime/fake_clock.h"

namespace velmora::channel {
namespace {

struct HostFixture : ::testing::Test {
  std::shared_ptr<ManualMainQueue> main = ManualMainQueue::New(halvern::qvtime::FakeClock::New());
  // Built from main, so it must stay declared after it.
  ChannelHost host{main};
  std::vector<MethodResult> replies;

  // Calls method on the window's "ch" channel, collecting the reply.
  void Call(Window& w, const std::string& method) {
    // The callback holds this, so it must run, or be dropped, while the fixture lives.
    w.InvokeMethod("ch", {method, {}}, [this](const MethodResult& r) { replies.push_back(r); });
  }
};

TEST_F(HostFixture, AnswersOnceOnTheMainThread) {
  Window& w = host.Open(0);
  std::vector<Reply> held;
  w.registrar("HalvernPlugin").SetMethodHandler("ch", [&](const MethodCall& c, Reply r) {
    if (c.method == "twice") {
      EXPECT_TRUE(r.Answer(MethodResult::Success("first")));
      EXPECT_FALSE(r.Answer(MethodResult::Error("e", "second")));
    } else if (c.method == "thread") {
      // Joined inside the handler, so this answer is posted before the next call starts and the
      // expected order holds.
      std::thread([r] { r.Success(int64_t{7}); }).join();
    } else if (c.method == "hold") {
      // The copy keeps the call open after the handler returns; clearing held later drops the last
      // one.
      held.push_back(r);
    } else if (c.method == "error") {
      r.Error("bad_args", "missing id", "d");
    }
    // any other method: the reply goes unanswered
  });
  Call(w, "twice");
  Call(w, "thread");
  Call(w, "forgotten");
  Call(w, "error");
  Call(w, "hold");
  w.InvokeMethod("other", {"x", {}}, [this](const MethodResult& r) { replies.push_back(r); });
  EXPECT_TRUE(replies.empty());  // never inside the call
  main->RunPending();
  // Four answers from "ch" and one from the unknown channel, in posting order. "hold" is absent
  // because its Reply is still alive.
  EXPECT_EQ(replies, (std::vector<MethodResult>{MethodResult::Success("first"), MethodResult::Success(int64_t{7}),
                                                MethodResult::Error("embedded_error", "no reply"),
                                                MethodResult::Error("bad_args", "missing id", "d"),
                                                MethodResult::NotImplemented()}));
  held.clear();
  main->RunPending();
  EXPECT_EQ(replies.back(), MethodResult::Error("embedded_error", "no reply"));
}

TEST_F(HostFixture, RepliesAndEventsToAClosedWindowAreDropped) {
  Window& w = host.Open(5);
  std::vector<Reply> held;
  w.registrar("HalvernPlugin").SetMethodHandler("ch", [&](const MethodCall&, Reply r) { held.push_back(r); });
  Call(w, "later");
  // Close drops the host's shared_ptr, the only one here, so w must not be used after this line.
  // The held Reply has just a weak pointer to the window.
  host.Close(5);
  EXPECT_EQ(host.Find(5), nullptr);
  held.front().Success("late");
  main->RunPending();
  EXPECT_TRUE(replies.empty());
}

// Keeps one sink per listen, so sinks[0] belongs to the first listen and sinks[1] to the second,
// and a test can go on sending through a retired one.
class RecordingStream : public StreamHandler {
 public:
  void OnListen(const Value& args, EventSink sink) override {
    listens.push_back(args);
    sinks.push_back(sink);
  }
  void OnCancel(const Value&) override { cancels++; }
  std::vector<Value> listens;
  std::vector<EventSink> sinks;
  int cancels = 0;
};

TEST_F(HostFixture, EventsReachTheCurrentListenerOfEachToken) {
  auto main_stream = std::make_shared<RecordingStream>();
  auto child_stream = std::make_shared<RecordingStream>();
  Window& w0 = host.Open(0);
  Window& w9 = host.Open(9);
  w0.registrar("HalvernPlugin").SetStreamHandler("events", main_stream);
  w9.registrar("HalvernPlugin").SetStreamHandler("events", child_stream);
  EXPECT_EQ(w9.registrar("HalvernPlugin").token(), 9);
  std::vector<std::string> got0, got9;
  auto record = [](std::vector<std::string>& into) {
    // Holds the list by reference, so the list must outlive the deliveries, and events must be
    // strings because the result of As is dereferenced unchecked.
    return [&into](const Value& v) { into.push_back(*v.As<std::string>()); };
  };
  w0.Listen("events", "a0", record(got0));
  w9.Listen("events", {}, record(got9));
  // OnListen runs inside Listen, so this needs no drain.
  ASSERT_EQ(main_stream->listens, std::vector<Value>{"a0"});
  main_stream->sinks[0].Send("s1");
  std::thread([&] { child_stream->sinks[0].Send("c1"); }).join();
  main->RunPending();
  EXPECT_EQ(got0, std::vector<std::string>{"s1"});
  EXPECT_EQ(got9, std::vector<std::string>{"c1"});

  // A new listen retires the old sink; a cancel retires the new one.
  w0.Listen("events", {}, record(got0));
  main_stream->sinks[0].Send("stale");
  // Window 0's count is now 2. The sink marked 1 is turned away at delivery, and this one, marked
  // 2, gets through.
  main_stream->sinks[1].Send("s2");
  main->RunPending();
  w0.Cancel("events", {});
  w0.Cancel("events", {});  // not listening: the handler is not told twice
  // The count is still 2 after the cancel; it is the cleared callback that stops this event.
  main_stream->sinks[1].Send("after cancel");
  main->RunPending();
  EXPECT_EQ(got0, (std::vector<std::string>{"s1", "s2"}));
  EXPECT_EQ(main_stream->cancels, 1);
  // Both windows use the channel name "events", yet cancelling in window 0 leaves window 9's
  // handler untouched.
  EXPECT_EQ(child_stream->cancels, 0);
}

}  // namespace
}  // namespace velmora::channel
