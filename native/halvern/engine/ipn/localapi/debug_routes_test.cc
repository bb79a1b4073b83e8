// The debug routes over the in-memory listener.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "corvcfg/hostinfo.h"
#include "ipn/localapi/localapi.h"
#include "ipn/localapi/net_server_test_util.h"
#include "qvtime/fake_clock.h"
#include "util/eventbus/eventbus.h"

namespace halvern::localapi {
namespace {

// One server serves the whole test, so the order of the steps matters: calls recorded by the
// backend pile up, and write permission is taken away last because nothing here gives it back.
TEST(LocalAPIDebugRoutesTest, Actions) {
  NetServer s;
  // The failover action writes the region the backend returns and then "done\n" with nothing
  // between, so region 7 must come back as "7done\n".
  s.t.b->failover_region = 7;
  // The GET row names a valid action and still gets 405, so the method is checked before the
  // action. A missing netmap is 400 when asked for as a debug action but 404 on the two packet
  // filter routes.
  RunNetCases(s, {
                     {"POST", "/localapi/v0/debug?action=failover-zuzu", "", 200, "7done\n"},
                     {"POST", "/localapi/v0/debug?action=current-netmap", "", 400, "no netmap\n"},
                     {"POST", "/localapi/v0/debug-packet-filter-rules", "", 404, "no netmap\n"},
                     {"POST", "/localapi/v0/debug-packet-filter-matches", "", 404, "no netmap\n"},
                     {"GET", "/localapi/v0/debug?action=rebind", "", 405, "POST required\n"},
                     {"POST", "/localapi/v0/debug", "", 400, "missing parameter 'action'\n"},
                     {"POST", "/localapi/v0/debug?action=nope", "", 400, "unknown action \"nope\"\n"},
                     {"POST", "/localapi/v0/debug?action=break-tcp-conns", "", 400,
                      "TCP connection breaking not available on this platform\n"},
                     {"POST", "/localapi/v0/debug?action=force-prefer-zuzu", "12", 200, "done\n"},
                     {"POST", "/localapi/v0/debug?action=force-prefer-zuzu", "\"x\"", 400,
                      "json: cannot unmarshal string into value of type int\n"},
                     {"POST", "/localapi/v0/debug?action=peer-relay-servers", "", 200, "[]\n"},
                 });
  // Exactly one entry proves that the body "12" reached the backend as a number, while the string
  // body failed to decode before any call was made.
  EXPECT_EQ(s.t.b->forced_regions, std::vector<int>{12});

  // The header names only "notify"; any other value leaves the form value
  // in charge.
  httpapi::Header h;
  h.Set("Debug-Action", "rebind");
  // Header and query disagree on purpose. The two checks below show that the query's restun ran
  // and that the header's rebind did not.
  EXPECT_EQ(s.Do("POST", "/localapi/v0/debug?action=restun", "", h).status, 200);
  EXPECT_TRUE(Called(s.t.b->Calls(), "DebugReSTUN"));
  EXPECT_FALSE(Called(s.t.b->Calls(), "DebugRebind"));
  h.Set("Debug-Action", "notify");
  // The query still says restun, but the header now wins and the body is decoded as the
  // notification to send.
  NetAnswer n = s.Do("POST", "/localapi/v0/debug?action=restun", "{\"ErrMessage\":\"hi\"}", h);
  EXPECT_EQ(n.status, 200);
  // This has to be an ASSERT, since the next line reads element 0 and would run past an empty
  // vector.
  ASSERT_EQ(s.t.b->notifies.size(), 1u);
  EXPECT_EQ(s.t.b->notifies[0].ErrMessage.value_or(""), "hi");

  // The same action gave the platform message in the table above. With an error planted in the
  // backend method, the route must pass that error's own text on, followed by a newline.
  s.t.b->FailWith("DebugBreakTCPConns", Error::New("refused outside development builds"));
  EXPECT_EQ(s.Do("POST", "/localapi/v0/debug?action=break-tcp-conns").body, "refused outside development builds\n");

  // With write access gone, the permission check comes before the method check: GET with
  // action=rebind was 405 above and is 403 now.
  s.t.h.PermitWrite = false;
  RunNetCases(s, {
                     {"GET", "/localapi/v0/debug?action=rebind", "", 403, "debug access denied\n"},
                     {"POST", "/localapi/v0/debug-log", "{}", 403, "debug-log access denied\n"},
                     {"POST", "/localapi/v0/debug-dial-types", "", 403, "debug-dial-types access denied\n"},
                     {"GET", "/localapi/v0/debug-bus-events", "", 403, "event bus access denied\n"},
                     {"POST", "/localapi/v0/component-debug-logging", "", 403, "debug access denied\n"},
                 });
  // IsForwardable takes the bare route name, without the "/localapi/v0/" prefix.
  for (const char* route : {"debug", "debug-log", "debug-dial-types", "debug-bus-events", "component-debug-logging",
                            "debug-optional-features"}) {
    EXPECT_FALSE(IsForwardable(route)) << route;
  }
}

TEST(LocalAPIDebugRoutesTest, ComponentLoggingAndFeatures) {
  NetServer s;
  // A non-zero expiry is stored first so that switching logging off leaves something to observe.
  s.t.b->debug_logging["magicsock"] = Time::Unix(2000000000, 0);
  RunNetCases(s, {
                     {"POST", "/localapi/v0/component-debug-logging?component=magicsock&secs=abc", "", 200,
                      "{\"Error\":\"\"}\n"},
                     {"POST", "/localapi/v0/component-debug-logging?component=radio&secs=10", "", 200,
                      "{\"Error\":\"unknown component \\\"radio\\\"\"}\n"},
                 });
  // "abc" is not a number, yet the request succeeded and turned the component off, so unreadable
  // seconds act like zero. The unknown component also answers 200 and reports its failure only
  // inside the JSON.
  EXPECT_TRUE(Called(s.t.b->Calls(), "DebugLoggingOff:magicsock"));
  EXPECT_TRUE(s.t.b->GetComponentDebugLogging("magicsock").IsZero());

  NetAnswer f = s.Do("GET", "/localapi/v0/debug-optional-features");
  EXPECT_EQ(f.status, 200);
  // Only the start of the object is compared, so the test holds whatever features are listed.
  EXPECT_TRUE(f.body.starts_with("{\"Features\":{")) << f.body;
}

// The route lets 60 lines through at once and makes the next one wait on the handler's clock.
// Sending 61 lines therefore leaves exactly one held back until the test moves the clock.
TEST(LocalAPIDebugRoutesTest, DebugLogWaitsForTokensOnTheHandlersClock) {
  NetServer s;
  std::shared_ptr<qvtime::FakeClock> clock = qvtime::FakeClock::New();
  // The clock must be in place before the request starts, because the waiting timer is created on
  // it.
  s.t.h.set_clock(clock);
  std::string body = "{\"Lines\":[";
  for (int i = 0; i < 61; i++) body += (i > 0 ? ",\"line " : "\"line ") + std::to_string(i) + "\"";
  body += "]}";
  // The request blocks until the clock advances, and this thread is the one that advances it, so
  // the request needs a thread of its own.
  auto done = std::async(std::launch::async, [&] { return s.Do("POST", "/localapi/v0/debug-log", body).status; });
  // Counts only lines with the route's prefix, so anything else the handler logs does not disturb
  // the totals.
  const auto logged = [&] {
    size_t n = 0;
    for (const std::string& l : s.t.Logs()) n += l.starts_with("debug-log: line ");
    return n;
  };
  // Both conditions are needed. Sixty lines can be visible before the handler has set its timer,
  // and advancing the clock at that moment would not fire a timer created afterwards.
  ASSERT_TRUE(Eventually([&] { return logged() == 60 && clock->PendingTimers() > 0; }));
  // This sleep is in real time while the fake clock stands still. It gives a line that ignores the
  // limit a chance to show up before the count is repeated.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(logged(), 60u);
  clock->Advance(40 * kMillisecond);
  // Waiting for the answer first makes the counts below final, as the handler has finished by
  // then.
  EXPECT_EQ(done.get(), 204);
  EXPECT_EQ(logged(), 61u);
  EXPECT_TRUE(Called(s.t.b->Calls(), "TryFlushLogs"));
  EXPECT_EQ(s.Do("POST", "/localapi/v0/debug-log", "{").body, "invalid JSON body\n");
}

TEST(LocalAPIDebugRoutesTest, DialTypesWritesOneLinePerDialer) {
  NetServer s;
  // Nothing is expected to listen on loopback port 1. A failed dial is a result to report and not
  // a failed request, so the status is still 200.
  NetAnswer a = s.Do("POST", "/localapi/v0/debug-dial-types?ip=127.0.0.1&port=1&network=tcp");
  EXPECT_EQ(a.status, 200);
  // Four newlines for four dialers also means that no error text may contain a line break of its
  // own.
  EXPECT_EQ(std::count(a.body.begin(), a.body.end(), '\n'), 4) << a.body;
  for (const char* name : {"[SystemDial] connected=false", "[UserDial] connected=false",
                           "[PeerDial] connected=false", "[BareDial] connected=false"}) {
    EXPECT_NE(a.body.find(name), std::string::npos) << name << " in " << a.body;
  }
  NetAnswer v6 = s.Do("POST", "/localapi/v0/debug-dial-types?ip=fd7a:115c:a1e0::1&port=22&network=tcp");
  EXPECT_EQ(v6.status, 400);
  EXPECT_TRUE(v6.body.starts_with("invalid address \"fd7a:115c:a1e0::1:22\": ")) << v6.body;
}

// It has no JSON writer, which the last test relies on to get the "failed to marshal" text for it.
struct PingEvent {
  int n = 0;
};

TEST(LocalAPIDebugRoutesTest, BusEventsStreamCountedEvents) {
  NetServer s;
  std::shared_ptr<eventbus::Bus> bus = eventbus::Bus::New();
  s.t.h.set_event_bus(bus);
  std::shared_ptr<eventbus::Client> pub_cli = bus->Client("test.pub");
  std::shared_ptr<eventbus::Client> sub_cli = bus->Client("test.sub");
  // The callback does nothing; the subscription is there so that the events and the graph have
  // "test.sub" as a receiver.
  auto sub = eventbus::SubscribeFunc<PingEvent>(sub_cli, [](const PingEvent&) {});
  auto pub = eventbus::Publish<PingEvent>(pub_cli);

  // The event stream stays open, so it is read chunk by chunk on a raw connection and not through
  // Do, which returns a finished answer.
  httpserve::RawClient c = s.Raw();
  ASSERT_TRUE(c.Send("GET /localapi/v0/debug-bus-events HTTP/1.1\r\nHost: local-corvaned.sock\r\n\r\n"));
  EXPECT_TRUE(c.ReadHead().starts_with("HTTP/1.1 200"));
  std::string stream = c.ReadChunk();
  EXPECT_EQ(stream, "{\"Event\":\"[event listener connected]\\n\"}\n");
  stream.clear();
  // The monitor is registered after the first line: publish until two
  // events came through.
  std::atomic<bool> stop{false};
  std::thread publisher([&] {
    // The bound ends the thread even if stop is never set: 2000 rounds of 5 ms are about ten
    // seconds.
    for (int i = 0; i < 2000 && !stop; i++) {
      pub->Publish(PingEvent{i});
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  // Chunk borders need not match event borders, so the text is collected and searched as a whole.
  while (stream.find("\"Count\":1,") == std::string::npos) {
    std::string chunk = c.ReadChunk();
    if (chunk.empty() || chunk == "<eof>") break;
    stream += chunk;
  }
  stop = true;
  // The thread must be joined before it goes out of scope, since destroying a joinable std::thread
  // terminates the program.
  publisher.join();
  // Count belongs to the stream and not to the publisher: if the first three pings were missed,
  // the ping with n = 3 still arrives as Count 0.
  EXPECT_TRUE(stream.starts_with("{\"Count\":0,\"Type\":")) << stream;
  // The "}{" shows that events follow each other without a newline, unlike the greeting line.
  EXPECT_NE(stream.find("}{\"Count\":1,"), std::string::npos) << stream;
  EXPECT_NE(stream.find("\"From\":\"test.pub\",\"To\":[\"test.sub\"]"), std::string::npos) << stream;
  c.conn().Close();

  NetAnswer graph = s.Do("GET", "/localapi/v0/debug-bus-graph");
  EXPECT_EQ(graph.status, 200);
  EXPECT_NE(graph.body.find("{\"Name\":\"PingEvent\",\"Publisher\":\"test.pub\",\"Subscribers\":[\"test.sub\"]}"),
            std::string::npos)
      << graph.body;
  // Both permissions are removed to show that the queue route depends on neither.
  s.t.h.PermitWrite = false;
  s.t.h.PermitRead = false;
  NetAnswer queues = s.Do("GET", "/localapi/v0/debug-bus-queues");
  EXPECT_EQ(queues.status, 200);
  EXPECT_TRUE(queues.body.starts_with("{\"publishQueueDepth\":")) << queues.body;
  EXPECT_NE(queues.body.find("\"name\":\"test.pub\""), std::string::npos) << queues.body;
  sub_cli->Close();
  pub_cli->Close();
  bus->Close();
}

// An event whose own JSON writer fails.
struct UnwritableEvent {
  Result<std::string> MarshalJSON() const { return Errorf("cannot write"); }
};

TEST(LocalAPIDebugRoutesTest, BusEventsCarryEachEventsJSON) {
  NetServer s;
  std::shared_ptr<eventbus::Bus> bus = eventbus::Bus::New();
  s.t.h.set_event_bus(bus);
  std::shared_ptr<eventbus::Client> pub_cli = bus->Client("test.pub");
  std::shared_ptr<eventbus::Client> sub_cli = bus->Client("test.sub");
  auto sub_service = eventbus::SubscribeFunc<corvcfg::Service>(sub_cli, [](const corvcfg::Service&) {});
  auto sub_unwritable = eventbus::SubscribeFunc<UnwritableEvent>(sub_cli, [](const UnwritableEvent&) {});
  auto sub_ping = eventbus::SubscribeFunc<PingEvent>(sub_cli, [](const PingEvent&) {});
  auto pub_service = eventbus::Publish<corvcfg::Service>(pub_cli);
  auto pub_unwritable = eventbus::Publish<UnwritableEvent>(pub_cli);
  auto pub_ping = eventbus::Publish<PingEvent>(pub_cli);

  // When an event cannot be written as JSON, its Event field becomes this string instead of an
  // object, and the stream goes on.
  const std::string no_json = "\"Event\":\"failed to marshal JSON for ";
  // The service entry is left open after Port because more fields may follow, while the two
  // failures are matched up to their closing brace. Type names are taken from EventType so that
  // they need not be spelled out here.
  const std::vector<std::string> wanted = {
      "\"Type\":\"corvcfg.Service\",\"From\":\"test.pub\",\"To\":[\"test.sub\"],"
      "\"Event\":{\"Proto\":\"peerapi4\",\"Port\":41641",
      no_json + eventbus::EventType::Of<UnwritableEvent>().Name() + "\"}",
      no_json + eventbus::EventType::Of<PingEvent>().Name() + "\"}",
  };
  httpserve::RawClient c = s.Raw();
  ASSERT_TRUE(c.Send("GET /localapi/v0/debug-bus-events HTTP/1.1\r\nHost: local-corvaned.sock\r\n\r\n"));
  EXPECT_TRUE(c.ReadHead().starts_with("HTTP/1.1 200"));
  EXPECT_EQ(c.ReadChunk(), "{\"Event\":\"[event listener connected]\\n\"}\n");
  // Events published before the monitor is registered are not seen: keep
  // publishing until each kind came through.
  std::atomic<bool> stop{false};
  std::thread publisher([&] {
    corvcfg::Service svc;
    svc.Proto = corvcfg::ServiceProto("peerapi4");
    svc.Port = 41641;
    for (int i = 0; i < 2000 && !stop; i++) {
      pub_service->Publish(svc);
      pub_unwritable->Publish(UnwritableEvent{});
      pub_ping->Publish(PingEvent{i});
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (!stop) c.conn().Close();  // ends the reader's wait when an event never shows
  });
  std::string stream;
  // Searches everything read so far, so the three kinds may arrive in any order.
  auto all_seen = [&] {
    for (const std::string& w : wanted) {
      if (stream.find(w) == std::string::npos) return false;
    }
    return true;
  };
  while (!all_seen()) {
    std::string chunk = c.ReadChunk();
    if (chunk.empty() || chunk == "<eof>") break;
    stream += chunk;
  }
  stop = true;
  publisher.join();
  // The loop may also have ended on a closed connection, so each text is checked again and a
  // failure names the one that is missing.
  for (const std::string& w : wanted) EXPECT_NE(stream.find(w), std::string::npos) << w << "\n" << stream;
  c.conn().Close();
  sub_cli->Close();
  pub_cli->Close();
  bus->Close();
}

}  // namespace
}  // namespace halvern::localapi
