// The handler behind the real HTTP server on the in-memory listener:
// streaming watches, client disconnects and the recording bug report.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ipn/localapi/localapi.h"
#include "ipn/localapi/localapi_internal.h"
#include "ipn/localapi/localapi_test_util.h"
#include "net/httpserve/httpserve.h"
#include "net/httpserve/stream_test_util.h"
#include "net/memnet/listener.h"
#include "logtail/taps.h"
#include "runtime/task.h"

namespace halvern::localapi {
namespace {

using httpserve::RawClient;

// Runs the API handler behind an HTTP server on an in-memory listener, so the tests exchange raw
// request and response bytes with it. Each test dials, sends a handwritten request, reads the
// head, then pulls newline-ended records out of the chunked body with a buffer it keeps per
// connection. The fake backend in the test handler publishes notifications and counts watchers,
// which lets a test wait for registration before it publishes and see the watch end after a
// disconnect.
class LiveServer {
 public:
  LiveServer()
      : ln_(memnet::Listen("local-corvaned.sock:80")),
        srv_(ln_, [this](httpapi::ResponseWriter& w, const httpapi::Request& r) { t.h.ServeHTTP(w, r); }) {}

  RawClient Dial() {
    Result<std::shared_ptr<netio::Conn>> c = ln_->Dial(Background(), "tcp", "local-corvaned.sock:80");
    EXPECT_TRUE(c.ok());
    return RawClient(c.ok() ? *c : nullptr);
  }

  // Declared ahead of the listener and the server, so it is built first and destroyed last; the
  // server's callback reaches into it through the captured this pointer.
  TestHandler t;

 private:
  std::shared_ptr<memnet::Listener> ln_;
  httpserve::Server srv_;
};

// The next line of a chunked body.
std::string ReadLine(RawClient& c, std::string& pending) {
  // Chunk boundaries need not match line ends: a chunk may hold part of a line or several lines.
  // With "a\nb" pending, this call returns "a" and leaves "b" for the next one, so the same buffer
  // must be passed each time for a connection.
  while (pending.find('\n') == std::string::npos) {
    std::string chunk = c.ReadChunk();
    if (chunk.empty() || chunk == "<eof>") return "<eof>";
    pending += chunk;
  }
  const size_t nl = pending.find('\n');
  std::string line = pending.substr(0, nl);
  pending.erase(0, nl + 1);
  return line;
}

TEST(LocalAPIServerTest, WatchStreamsInitialStateThenEachNotification) {
  LiveServer s;
  s.t.b->initial.State = ipn::State::NeedsLogin;
  RawClient c = s.Dial();
  ASSERT_TRUE(c.Send("GET /localapi/v0/watch-ipn-bus?mask=524290 HTTP/1.1\r\nHost: local-corvaned.sock\r\n\r\n"));
  const std::string head = c.ReadHead();
  EXPECT_TRUE(head.starts_with("HTTP/1.1 200")) << head;
  EXPECT_NE(head.find("Content-Type: application/json"), std::string::npos) << head;
  // Publishing before the watch is registered could lose the notification, so the test waits for
  // it here.
  ASSERT_TRUE(s.t.b->WaitWatchers(1));

  std::string pending;
  const std::string initial = ReadLine(c, pending);
  EXPECT_NE(initial.find("\"State\":2"), std::string::npos) << initial;  // NeedsLogin
  for (const char* url : {"https://login.example/a", "https://login.example/b"}) {
    ipn::Notify n;
    n.BrowseToURL = url;
    s.t.b->Publish(n);  // returns once the line was flushed
    const std::string line = ReadLine(c, pending);
    EXPECT_NE(line.find(url), std::string::npos) << line;
    EXPECT_EQ(line.find('\t'), std::string::npos) << "compact JSON: " << line;
  }
  // Nothing is left over, so each notification produced exactly one line.
  EXPECT_TRUE(pending.empty());

  // The client going away ends the backend's watch.
  (void)c.conn().Close();
  EXPECT_TRUE(Eventually([&] { return s.t.b->Watchers() == 0; }));
  EXPECT_EQ(s.t.b->Calls().back(), "WatchEnded");
}

TEST(LocalAPIServerTest, ConcurrentWatchesEachGetEveryNotification) {
  LiveServer s;
  constexpr int kWatchers = 4;
  std::vector<RawClient> clients;
  for (int i = 0; i < kWatchers; ++i) {
    clients.push_back(s.Dial());
    ASSERT_TRUE(clients.back().Send("GET /localapi/v0/watch-ipn-bus HTTP/1.1\r\nHost: local-corvaned.sock\r\n\r\n"));
    EXPECT_TRUE(clients.back().ReadHead().starts_with("HTTP/1.1 200"));
  }
  // All four watches must be registered before round 0, or a late one would miss it and its reads
  // would be a round behind.
  ASSERT_TRUE(s.t.b->WaitWatchers(kWatchers));
  // One buffer per client keeps the bytes of different connections apart.
  std::vector<std::string> pending(kWatchers);
  for (int round = 0; round < 3; ++round) {
    ipn::Notify n;
    n.ErrMessage = "round " + std::to_string(round);
    s.t.b->Publish(n);
    for (int i = 0; i < kWatchers; ++i) {
      // These watches pass no mask, and the first line each client reads must already be round 0,
      // with no initial state ahead of it.
      EXPECT_NE(ReadLine(clients[i], pending[i]).find(*n.ErrMessage), std::string::npos);
    }
  }
  // Closing while the server may be writing: every watch still ends.
  for (RawClient& c : clients) (void)c.conn().Close();
  ipn::Notify last;
  last.ErrMessage = "after close";
  s.t.b->Publish(last);
  EXPECT_TRUE(Eventually([&] { return s.t.b->Watchers() == 0; }));
}

TEST(LocalAPIServerTest, LogTapStreamsRecordsUntilTheClientLeaves) {
  LiveServer s;
  RawClient c = s.Dial();
  ASSERT_TRUE(c.Send("GET /localapi/v0/logtap HTTP/1.1\r\nHost: local-corvaned.sock\r\n\r\n"));
  EXPECT_TRUE(c.ReadHead().starts_with("HTTP/1.1 200"));
  std::string pending;
  // In the raw literal, \n is the two-character JSON escape inside the text; the real newline that
  // ends the record was removed by ReadLine.
  EXPECT_EQ(ReadLine(c, pending), R"({"text":"[logtap connected]\n"})");
  // The tap is registered just after the greeting: keep offering records
  // until one arrives.
  std::atomic<bool> stop{false};
  std::thread sender([&] {
    while (!stop.load()) {
      logtail::TapSend("{\"text\":\"tapped\"}\n");
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  // This is an EXPECT so that a failure still reaches the stop and join below; leaving the test
  // with the thread joinable would terminate the process.
  EXPECT_EQ(ReadLine(c, pending), "{\"text\":\"tapped\"}");
  stop.store(true);
  sender.join();
  (void)c.conn().Close();
}

TEST(LocalAPIServerTest, RecordingBugReportWaitsForOneByte) {
  LiveServer s;
  // The counter is compared as a difference because it may already have been raised elsewhere in
  // the process.
  const int64_t before = MetricBugReportRequests()->Value();
  RawClient c = s.Dial();
  // The head promises a one-byte body but does not send it. The handler must answer with the first
  // marker while that byte is still outstanding.
  ASSERT_TRUE(
      c.Send("POST /localapi/v0/bugreport?record=true HTTP/1.1\r\nHost: local-corvaned.sock\r\nContent-Length: 1\r\n"
             "\r\n"));
  EXPECT_TRUE(c.ReadHead().starts_with("HTTP/1.1 200"));
  std::string pending;
  const std::string first = ReadLine(c, pending);
  EXPECT_TRUE(first.starts_with("BUG-")) << first;
  EXPECT_EQ(MetricBugReportRequests()->Value(), before + 1);
  // Component debug logging is on for the length of the recording: nonzero here, zero again after
  // the closing byte.
  EXPECT_FALSE(s.t.b->GetComponentDebugLogging("magicsock").IsZero());

  ASSERT_TRUE(c.Send("x"));
  const std::string end = ReadLine(c, pending);
  EXPECT_TRUE(end.starts_with("BUG-")) << end;
  EXPECT_NE(end, first);
  // Polled, since the reset may come after the end marker has reached the client.
  EXPECT_TRUE(Eventually([&] { return s.t.b->GetComponentDebugLogging("magicsock").IsZero(); }));
  bool logged_end = false;
  for (const std::string& l : s.t.Logs()) logged_end |= l == "user bugreport end: " + end;
  EXPECT_TRUE(logged_end);
}

}  // namespace
}  // namespace halvern::localapi
