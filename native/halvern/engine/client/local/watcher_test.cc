// The notification watcher against the real watch route, and its decoder.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "client/local/local.h"
#include "client/local/local_internal.h"
#include "client/local/local_test_util.h"
#include "net/netio/conn.h"

namespace halvern::local {
namespace {

TEST(LocalWatcherTest, StreamsInitialStateThenEachNotification) {
  ClientHarness t;
  t.b->initial.State = ipn::State::NeedsLogin;
  Result<std::shared_ptr<IPNBusWatcher>> w = t.lc.WatchIPNBus(Background(), 0x5006);
  ASSERT_TRUE(w.ok()) << w.error().Message();
  // 0x5006 is 5 * 4096 + 6 = 20486; the mask goes out in decimal.
  EXPECT_EQ(t.srv.Last().query, "mask=20486");
  // Waits until the backend has the watcher, so that what is published below has someone to reach.
  ASSERT_TRUE(t.b->WaitWatchers(1));

  Result<ipn::Notify> first = (*w)->Next();
  ASSERT_TRUE(first.ok()) << first.error().Message();
  ASSERT_TRUE(first->State.has_value());
  EXPECT_EQ(*first->State, ipn::State::NeedsLogin);

  ipn::Notify n;
  n.BrowseToURL = "https://login.example/a";
  n.FilesWaiting.emplace();
  t.b->Publish(n);
  ipn::Notify m;
  // Braces and escaped quotes inside a string must not end the value early in ValueScanner.
  m.ErrMessage = "second {with} \"braces\"";
  t.b->Publish(m);
  Result<ipn::Notify> a = (*w)->Next();
  ASSERT_TRUE(a.ok()) << a.error().Message();
  EXPECT_EQ(a->BrowseToURL.value_or(""), "https://login.example/a");
  EXPECT_TRUE(a->FilesWaiting.has_value());
  EXPECT_FALSE(a->State.has_value());
  Result<ipn::Notify> b = (*w)->Next();
  ASSERT_TRUE(b.ok()) << b.error().Message();
  EXPECT_EQ(b->ErrMessage.value_or(""), "second {with} \"braces\"");

  // An Error tests true when it holds a failure, so EXPECT_FALSE means that Close succeeded.
  EXPECT_FALSE((*w)->Close());
  // The server notices the closed connection in its own time, hence the polling.
  EXPECT_TRUE(LocalEventually([&] { return t.b->Watchers() == 0; }));
}

// The refusal comes from WatchIPNBus itself, not from a first Next. The mask 0x80000 is 524288 and
// did reach the server, as the recorded query shows.
TEST(LocalWatcherTest, RefusedMaskGivesTheStatusLineOnly) {
  ClientHarness t;
  Result<std::shared_ptr<IPNBusWatcher>> w = t.lc.WatchIPNBus(Background(), 0x80000);
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error().Message(), "400 Bad Request");
  EXPECT_EQ(t.srv.Last().query, "mask=524288");
}

// Close runs while Next is reading, so Next must close the body itself and report ErrClosed
// instead of the read error.
TEST(LocalWatcherTest, CloseFromAnotherTaskEndsABlockedNext) {
  ClientHarness t;
  Result<std::shared_ptr<IPNBusWatcher>> w = t.lc.WatchIPNBus(Background(), 0);
  ASSERT_TRUE(w.ok()) << w.error().Message();
  ASSERT_TRUE(t.b->WaitWatchers(1));
  std::atomic<bool> returned{false};
  Error next_err;
  std::thread reader([&] {
    // Written before returned is set and read only after join, so it needs no lock.
    next_err = (*w)->Next().error();
    returned = true;
  });
  // Let the reader block; Close must not wait for it.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE((*w)->Close());
  EXPECT_TRUE(LocalEventually([&] { return returned.load(); }));
  reader.join();
  EXPECT_TRUE(Is(next_err, netio::ErrClosed())) << next_err.String();
  EXPECT_TRUE(LocalEventually([&] { return t.b->Watchers() == 0; }));
  EXPECT_EQ(t.b->Calls().back(), "WatchEnded");

  // A second Close does nothing; Next after Close fails at once.
  EXPECT_FALSE((*w)->Close());
  EXPECT_TRUE(Is((*w)->Next().error(), netio::ErrClosed()));
}

// The caller's context ends here without a Close, so Next takes its ctx_.IsDone() branch and
// returns the cancel error.
TEST(LocalWatcherTest, EndingTheCallersContextEndsNext) {
  ClientHarness t;
  auto [ctx, cancel] = WithCancel(Background());
  Result<std::shared_ptr<IPNBusWatcher>> w = t.lc.WatchIPNBus(ctx, 0);
  ASSERT_TRUE(w.ok()) << w.error().Message();
  ASSERT_TRUE(t.b->WaitWatchers(1));
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    cancel();
  });
  Result<ipn::Notify> n = (*w)->Next();
  canceller.join();
  ASSERT_FALSE(n.ok());
  EXPECT_TRUE(Is(n.error(), ErrContextCanceled())) << n.error().Message();
  EXPECT_TRUE(LocalEventually([&] { return t.b->Watchers() == 0; }));
  EXPECT_FALSE((*w)->Close());
}

// Two closers and a reader meet on one watcher, twenty times over, so that Close can fall before,
// during or after a read. Whichever side comes first, body_closed_ lets just one of them close the
// body.
TEST(LocalWatcherTest, CloseRacesNext) {
  ClientHarness t;
  for (int i = 0; i < 20; ++i) {
    Result<std::shared_ptr<IPNBusWatcher>> w = t.lc.WatchIPNBus(Background(), 0);
    ASSERT_TRUE(w.ok()) << w.error().Message();
    // Each thread holds its own shared_ptr copy, so the watcher lives until the last one is done.
    std::thread reader([w = *w] {
      while (w->Next().ok()) {
      }
    });
    std::thread closer([w = *w] { (void)w->Close(); });
    (void)(*w)->Close();
    closer.join();
    reader.join();
  }
  EXPECT_TRUE(LocalEventually([&] { return t.b->Watchers() == 0; }));
}

TEST(LocalWatcherTest, ServerEndingTheStreamGivesEOF) {
  ClientHarness t;
  Result<std::shared_ptr<IPNBusWatcher>> w = t.lc.WatchIPNBus(Background(), 0);
  ASSERT_TRUE(w.ok());
  ASSERT_TRUE(t.b->WaitWatchers(1));
  ipn::Notify n;
  n.ErrMessage = "last";
  t.b->Publish(n);
  // The watch may end before anything is read; the published notification must still come out
  // ahead of ErrEOF.
  t.b->EndWatches();
  Result<ipn::Notify> last = (*w)->Next();
  ASSERT_TRUE(last.ok()) << last.error().Message();
  EXPECT_EQ(last->ErrMessage.value_or(""), "last");
  Result<ipn::Notify> end = (*w)->Next();
  ASSERT_FALSE(end.ok());
  EXPECT_TRUE(Is(end.error(), netio::ErrEOF())) << end.error().Message();
  EXPECT_FALSE((*w)->Close());
}

// The cases cover values on separate lines, brackets inside strings, nesting, a bare scalar and a
// stray bracket. In the second, the escaped quote must not close the string, so the value ends at
// the brace after it and {} follows as its own value.
TEST(LocalWatcherTest, ValueScannerFindsEachValue) {
  struct Case {
    std::string stream;
    std::vector<std::string> values;
  } cases[] = {
      {"{\"a\":1}\n{\"b\":2}\n", {"{\"a\":1}", "{\"b\":2}"}},
      {"  {\"s\":\"}{\\\"\"}{}", {"{\"s\":\"}{\\\"\"}", "{}"}},
      {"{\"n\":{\"m\":[1,{\"x\":\"]\"}]}}", {"{\"n\":{\"m\":[1,{\"x\":\"]\"}]}}"}},
      {"null {}", {"null", "{}"}},
      {"}", {"}"}},
  };
  for (const Case& c : cases) {
    // Fed one byte at a time, as a slow stream would.
    std::vector<std::string> got;
    std::string buf;
    internal::ValueScanner sc;
    // One pass more than there are bytes: the last adds nothing and sets eof, which is what brings
    // out the lone "}".
    for (size_t i = 0; i <= c.stream.size(); ++i) {
      const bool eof = i == c.stream.size();
      if (!eof) buf += c.stream[i];
      for (size_t end; (end = sc.Scan(buf, eof)) != std::string_view::npos;) {
        got.push_back(buf.substr(sc.start(), end - sc.start()));
        buf.erase(0, end);
        // The scanner's positions refer to the buffer before the erase, so both are reset
        // together.
        sc = internal::ValueScanner();
      }
    }
    EXPECT_EQ(got, c.values) << c.stream;
  }
}

// A round trip: the decoded notification is marshalled again and the two texts are compared, which
// covers the members set here without comparing them one by one.
TEST(LocalWatcherTest, DecodeReadsWhatTheEngineWrites) {
  ipn::Notify n;
  n.Version = "1.2.3";
  n.SessionID = "s1";
  n.ErrMessage = "oops";
  n.State = ipn::State::Running;
  n.BrowseToURL = "https://x.example/";
  n.FilesWaiting.emplace();
  n.LocalTCPPort = 4242;
  n.SuggestedExitNode = corvcfg::StableNodeID("nEXIT");
  ipn::PartialFile pf;
  pf.Name = "f.txt";
  pf.Received = 9;
  n.IncomingFiles = std::vector<ipn::PartialFile>{pf};
  ipn::Prefs prefs = ipn::NewPrefs();
  prefs.Hostname = "box";
  n.Prefs = ipn::PrefsView(std::make_shared<const ipn::Prefs>(prefs));
  auto st = std::make_shared<ipnstate::Status>();
  st->BackendState = "Running";
  n.InitialStatus = st;
  Result<std::string> js = n.MarshalJSON();
  ASSERT_TRUE(js.ok());
  ipn::Notify got;
  ASSERT_FALSE(internal::DecodeNotify(*js, &got)) << *js;
  EXPECT_EQ(*got.MarshalJSON(), *js);
  ASSERT_TRUE(got.Prefs.Valid());
  EXPECT_EQ(got.Prefs->Hostname, "box");

  // Both must fail: the first is not an object, the second is cut off after a key.
  EXPECT_TRUE(internal::DecodeNotify("[1]", &got));
  EXPECT_TRUE(internal::DecodeNotify("{\"State\":", &got));
}

}  // namespace
}  // namespace halvern::local
