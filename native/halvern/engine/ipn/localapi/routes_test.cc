// The core routes against a scripted backend, called directly.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <string>
#include <vector>

#include "envknob/envknob.h"
#include "ipn/localapi/localapi.h"
#include "ipn/localapi/localapi_internal.h"
#include "ipn/localapi/localapi_test_util.h"
#include "types/wire/codec.h"

namespace halvern::localapi {
namespace {

using localapitest::FakeBackend;

// Checks the exact 403 text of every listed route, so rewording a refusal in a handler has to be
// matched here.
TEST(LocalAPIRoutesTest, PermissionRefusals) {
  struct Case {
    const char* method;
    const char* route;
    const char* text;
  };
  const std::vector<Case> read_routes = {
      {"GET", "status", "status access denied"},
      {"GET", "prefs", "prefs access denied"},
      {"GET", "watch-ipn-bus", "watch ipn bus access denied"},
      {"POST", "resume-ipn-bus", "watch ipn bus access denied"},
      {"GET", "check-ip-forwarding", "IP forwarding check access denied"},
      {"GET", "check-udp-gro-forwarding", "UDP GRO forwarding check access denied"},
      {"POST", "bugreport", "bugreport access denied"},
      {"GET", "whois", "whois access denied"},
      {"GET", "check-so-mark-in-use", "SO_MARK check access denied"},
      {"GET", "serve-config", "serve config denied"},
  };
  const std::vector<Case> write_routes = {
      {"PATCH", "prefs", "prefs write access denied"},
      {"POST", "check-prefs", "checkprefs access denied"},
      {"POST", "start", "access denied"},
      {"POST", "login-interactive", "login access denied"},
      {"POST", "logout", "logout access denied"},
      {"POST", "reset-auth", "reset-auth modify access denied"},
      {"POST", "reload-config", "access denied"},
      {"POST", "disconnect-control", "access denied"},
      {"GET", "set-udp-gro-forwarding", "UDP GRO forwarding set access denied"},
      {"GET", "goroutines", "goroutine dump access denied"},
      {"GET", "metrics", "metric access denied"},
      {"GET", "pprof", "profile access denied"},
      {"GET", "logtap", "logtap access denied"},
      {"GET", "id-token", "id-token access denied"},
      {"PATCH", "alpha-set-device-attrs", "set-device-attrs access denied"},
      {"POST", "serve-config", "serve config denied"},
  };
  // The first pass denies everything and walks the read routes. The second grants read only and
  // walks the write routes; PATCH prefs needs that, because with read denied it would stop at
  // "prefs access denied" before it got to the write check.
  for (bool read_only : {false, true}) {
    for (const Case& c : read_only ? write_routes : read_routes) {
      TestHandler t;
      t.h.PermitRead = read_only;
      t.h.PermitWrite = false;
      FlushingRecorder w = t.Do(c.method, std::string("/localapi/v0/") + c.route, "{}");
      EXPECT_EQ(w.rec.code(), 403) << c.route;
      EXPECT_EQ(w.rec.body(), std::string(c.text) + "\n") << c.route;
      // A refusal has to come before the backend is used, so any recorded call other than Prefs
      // fails the test.
      for (const std::string& call : t.b->Calls()) {
        EXPECT_TRUE(call == "Prefs") << c.route << " called " << call;  // only the PATCH read check
      }
    }
  }
}

// The permissions are left as TestHandler sets them, so these requests get past the 403 checks to
// the method check. The mix of 400 and 405 is part of what is pinned.
TEST(LocalAPIRoutesTest, MethodRefusals) {
  struct Case {
    const char* method;
    const char* route;
    int code;
    const char* text;
  };
  const std::vector<Case> cases = {
      {"POST", "prefs", 405, "unsupported method"},
      {"GET", "check-prefs", 405, "unsupported method"},
      {"GET", "start", 400, "want POST"},
      {"GET", "login-interactive", 400, "want POST"},
      {"GET", "logout", 400, "want POST"},
      {"GET", "reset-auth", 405, "use POST"},
      {"GET", "reload-config", 405, "use POST"},
      {"GET", "disconnect-control", 405, "use POST"},
      {"GET", "resume-ipn-bus", 400, "want POST"},
      {"POST", "logtap", 405, "GET required"},
      {"GET", "bugreport", 405, "only POST allowed"},
      {"POST", "alpha-set-device-attrs", 405, "only PATCH allowed"},
      {"PUT", "serve-config", 405, "method not allowed"},
  };
  for (const Case& c : cases) {
    TestHandler t;
    FlushingRecorder w = t.Do(c.method, std::string("/localapi/v0/") + c.route);
    EXPECT_EQ(w.rec.code(), c.code) << c.route;
    EXPECT_EQ(w.rec.body(), std::string(c.text) + "\n") << c.route;
    // No backend call may be recorded: the method is refused before any work starts.
    EXPECT_TRUE(t.b->Calls().empty()) << c.route;
  }
}

// Covers the default and both clear values: "abc" is not a boolean and so keeps the default of
// true, like a missing parameter.
TEST(LocalAPIRoutesTest, StatusPeersParameter) {
  struct Case {
    const char* query;
    bool want_peers;
  };
  const std::vector<Case> cases = {{"", true},         {"?peers=0", false}, {"?peers=f", false},
                                   {"?peers=False", false}, {"?peers=abc", true}, {"?peers=1", true}};
  for (const Case& c : cases) {
    TestHandler t;
    // Starts as the opposite of the expected value, so the test also fails if status_fn is never
    // called.
    bool saw = !c.want_peers;
    t.b->status_fn = [&](ipnstate::StatusBuilder& sb) {
      saw = sb.WantPeers;
      sb.MutateStatus([](ipnstate::Status* st) { st->BackendState = "Running"; });
    };
    FlushingRecorder w = t.Do("GET", std::string("/localapi/v0/status") + c.query);
    EXPECT_EQ(w.rec.code(), 200) << c.query;
    EXPECT_EQ(saw, c.want_peers) << c.query;
    EXPECT_EQ(w.rec.sent_header().Get("Content-Type"), "application/json");
    // The newline and tab in the search text check the indented form as well as the field.
    EXPECT_NE(w.rec.body().find("\n\t\"BackendState\": \"Running\""), std::string::npos) << w.rec.body();
    EXPECT_TRUE(w.rec.body().ends_with("}\n"));
  }
}

// Uses one handler from start to end, so the steps build on each other: the edit count after the
// good PATCH is 1 only because the malformed one before it recorded none.
TEST(LocalAPIRoutesTest, Prefs) {
  TestHandler t;
  t.b->prefs.Hostname = "box";
  FlushingRecorder get = t.Do("GET", "/localapi/v0/prefs");
  EXPECT_EQ(get.rec.code(), 200);
  EXPECT_TRUE(get.rec.body().starts_with("{\n\t\"")) << get.rec.body();
  EXPECT_NE(get.rec.body().find("\t\"Hostname\": \"box\""), std::string::npos);
  EXPECT_TRUE(get.rec.body().ends_with("}\n"));

  FlushingRecorder bad = t.Do("PATCH", "/localapi/v0/prefs", "{not json");
  EXPECT_EQ(bad.rec.code(), 400);
  EXPECT_TRUE(t.b->Edits().empty());

  FlushingRecorder ok = t.Do("PATCH", "/localapi/v0/prefs", R"({"Hostname":"new","HostnameSet":true})");
  EXPECT_EQ(ok.rec.code(), 200) << ok.rec.body();
  EXPECT_NE(ok.rec.body().find("\"Hostname\": \"new\""), std::string::npos);
  ASSERT_EQ(t.b->Edits().size(), 1u);
  EXPECT_TRUE(t.b->Edits()[0].HostnameSet);

  // A refused edit is 400 with a JSON body, while the failing app connector step further down is
  // 500. The two codes tell which of the two backend calls failed.
  t.b->FailWith("EditPrefsAs", Errorf("can't set Internal fields"));
  FlushingRecorder refused = t.Do("PATCH", "/localapi/v0/prefs", R"({"WantRunning":true,"WantRunningSet":true})");
  EXPECT_EQ(refused.rec.code(), 400);
  EXPECT_EQ(refused.rec.body(), "{\"Error\":\"can't set Internal fields\"}\n");

  t.b->FailWith("MaybeClearAppConnector", Errorf("appc: clear routes error: x"));
  FlushingRecorder appc = t.Do("PATCH", "/localapi/v0/prefs", "{}");
  EXPECT_EQ(appc.rec.code(), 500);
  EXPECT_EQ(appc.rec.sent_header().Get("Content-Type"), "application/json");
  EXPECT_EQ(appc.rec.body(), "{\"Error\":\"appc: clear routes error: x\"}\n");
}

// Three outcomes: accepted gives {}, unparsable gives a plain text 400, and a refusal by the
// backend gives 200 with the reason.
TEST(LocalAPIRoutesTest, CheckPrefs) {
  TestHandler t;
  EXPECT_EQ(t.Do("POST", "/localapi/v0/check-prefs", "{}").rec.body(), "{}\n");
  FlushingRecorder bad = t.Do("POST", "/localapi/v0/check-prefs", "[");
  EXPECT_EQ(bad.rec.code(), 400);
  EXPECT_EQ(bad.rec.body(), "invalid JSON body\n");
  t.b->FailWith("CheckPrefs", Errorf("exit node and subnet routes conflict"));
  FlushingRecorder refused = t.Do("POST", "/localapi/v0/check-prefs", "{}");
  EXPECT_EQ(refused.rec.code(), 200);
  EXPECT_EQ(refused.rec.body(), "{\"Error\":\"exit node and subnet routes conflict\"}\n");
}

TEST(LocalAPIRoutesTest, LifeCycleRoutes) {
  struct Case {
    const char* route;
    const char* op;
    int ok_code;
    const char* fail_body;
  };
  // Each op is the name of a backend method, used both to make it fail and to compare the recorded
  // calls. Only reset-auth puts a prefix before the backend's error text.
  const std::vector<Case> cases = {
      {"login-interactive", "StartLoginInteractiveAs", 204, "boom\n"},
      {"logout", "Logout", 204, "boom\n"},
      {"reset-auth", "ResetAuth", 204, "reset-auth failed: boom\n"},
  };
  for (const Case& c : cases) {
    TestHandler t;
    EXPECT_EQ(t.Do("POST", std::string("/localapi/v0/") + c.route).rec.code(), c.ok_code) << c.route;
    t.b->FailWith(c.op, Errorf("boom"));
    FlushingRecorder w = t.Do("POST", std::string("/localapi/v0/") + c.route);
    EXPECT_EQ(w.rec.code(), 500) << c.route;
    EXPECT_EQ(w.rec.body(), c.fail_body) << c.route;
    // The list holds the same name twice: one call for the request that worked and one for the
    // request that failed, with nothing else called and nothing retried.
    EXPECT_EQ(t.b->Calls(), (std::vector<std::string>{c.op, c.op}));
  }
  TestHandler t;
  FlushingRecorder dc = t.Do("POST", "/localapi/v0/disconnect-control");
  EXPECT_EQ(dc.rec.code(), 200);
  EXPECT_EQ(dc.rec.body(), "");
  EXPECT_EQ(t.b->Calls(), std::vector<std::string>{"DisconnectControl"});
}

// Follows the start options from the JSON into the backend, then goes through the failures in
// turn.
TEST(LocalAPIRoutesTest, Start) {
  TestHandler t;
  FlushingRecorder ok = t.Do("POST", "/localapi/v0/start",
                             R"({"FrontendLogID":"fe1","UpdatePrefs":{"Hostname":"box"},"AuthKey":"qvkey-x"})");
  EXPECT_EQ(ok.rec.code(), 204) << ok.rec.body();
  ASSERT_EQ(t.b->starts.size(), 1u);
  EXPECT_EQ(t.b->starts[0].FrontendLogID, "fe1");
  EXPECT_EQ(t.b->starts[0].AuthKey, "qvkey-x");
  ASSERT_TRUE(t.b->starts[0].UpdatePrefs.has_value());
  EXPECT_EQ(t.b->starts[0].UpdatePrefs->Hostname, "box");

  // An explicit null must leave UpdatePrefs empty, which is different from preferences with
  // default values.
  EXPECT_EQ(t.Do("POST", "/localapi/v0/start", R"({"UpdatePrefs":null})").rec.code(), 204);
  EXPECT_FALSE(t.b->starts[1].UpdatePrefs.has_value());

  EXPECT_EQ(t.Do("POST", "/localapi/v0/start", "{oops").rec.code(), 400);
  t.b->FailWith("Start", Errorf("no state store"));
  FlushingRecorder fail = t.Do("POST", "/localapi/v0/start", "{}");
  EXPECT_EQ(fail.rec.code(), 500);
  EXPECT_EQ(fail.rec.body(), "no state store\n");
  // The text below differs from the "Start" failure set up above, which shows that the store is
  // asked before Start is tried.
  t.b->state_store_unhealthy = true;
  FlushingRecorder sick = t.Do("POST", "/localapi/v0/start", "{}");
  EXPECT_EQ(sick.rec.code(), 500);
  EXPECT_EQ(sick.rec.body(), "cannot start backend when state store is unhealthy\n");
  // Still the two starts from the top of the test: the malformed body, the failed start and the
  // unhealthy store added none.
  EXPECT_EQ(t.b->starts.size(), 2u);
}

// Both cases are answers to a good request, so the failure is found in Err and not in the status.
TEST(LocalAPIRoutesTest, ReloadConfig) {
  TestHandler t;
  FlushingRecorder none = t.Do("POST", "/localapi/v0/reload-config");
  EXPECT_EQ(none.rec.code(), 200);
  EXPECT_EQ(none.rec.body(), "{\"Reloaded\":false,\"Err\":\"\"}\n");
  t.b->reload_result = {false, Errorf("error setting config: bad")};
  EXPECT_EQ(t.Do("POST", "/localapi/v0/reload-config").rec.body(),
            "{\"Reloaded\":false,\"Err\":\"error setting config: bad\"}\n");
}

// An empty warning keeps its key, and a failing change is reported in the same form as a failing
// check.
TEST(LocalAPIRoutesTest, ForwardingChecks) {
  TestHandler t;
  EXPECT_EQ(t.Do("GET", "/localapi/v0/check-ip-forwarding").rec.body(), "{\"Warning\":\"\"}\n");
  t.b->FailWith("SetUDPGROForwarding", Errorf("UDP GRO forwarding cannot be enabled in userspace mode"));
  EXPECT_EQ(t.Do("POST", "/localapi/v0/set-udp-gro-forwarding").rec.body(),
            "{\"Warning\":\"UDP GRO forwarding cannot be enabled in userspace mode\"}\n");
}

TEST(LocalAPIRoutesTest, SOMarkDeviceAttrsAndUserMetrics) {
  TestHandler t;
  EXPECT_EQ(t.Do("GET", "/localapi/v0/check-so-mark-in-use").rec.body(), "{\"UseSOMark\":true}\n");
  t.b->netstack = false;
  EXPECT_EQ(t.Do("GET", "/localapi/v0/check-so-mark-in-use").rec.body(), "{\"UseSOMark\":false}\n");

  // This body ends in the middle of the object. It must not reach the backend, which the size of 1
  // checked further down confirms.
  EXPECT_EQ(t.Do("PATCH", "/localapi/v0/alpha-set-device-attrs", "{\"a\":").rec.code(), 400);
  FlushingRecorder ok = t.Do("PATCH", "/localapi/v0/alpha-set-device-attrs", R"({"custom:x":1,"custom:y":null})");
  EXPECT_EQ(ok.rec.code(), 200);
  EXPECT_EQ(ok.rec.body(), "{}\n");
  ASSERT_EQ(t.b->device_attrs.size(), 1u);
  // The value is compared as text, so the number 1 from the request is expected as "1".
  EXPECT_EQ(t.b->device_attrs[0].at("custom:x").str(), "1");
  t.b->FailWith("SetDeviceAttrs", Errorf("not running"));
  FlushingRecorder fail = t.Do("PATCH", "/localapi/v0/alpha-set-device-attrs", "{}");
  EXPECT_EQ(fail.rec.code(), 500);
  EXPECT_EQ(fail.rec.body(), "not running\n");

  // Needs no permission, and counts every call.
  t.h.PermitRead = t.h.PermitWrite = false;
  // The counter belongs to the process and other tests may have moved it, so only the difference
  // is compared.
  const int64_t before = MetricUserMetricsCalls()->Value();
  EXPECT_EQ(t.Do("GET", "/localapi/v0/usermetrics").rec.code(), 200);
  EXPECT_EQ(MetricUserMetricsCalls()->Value(), before + 1);
}

// Every mask here is refused before a watch begins, with its own text or with "bad mask" for what
// does not parse.
TEST(LocalAPIRoutesTest, WatchMaskChecks) {
  struct Case {
    const char* mask;
    const char* text;
  };
  const std::vector<Case> cases = {
      {"524288", "NotifySuspendWhenBehind requires NotifyInitialState"},
      {"abc", "bad mask"},
      {"-1", "bad mask"},
      {"0x2", "bad mask"},
      {"18446744073709551616", "bad mask"},
      {"65536", "NotifyInProcessNoDisconnect is only valid for in-process IPN bus subscribers"},
      {"256", "the NotifyRateLimit IPN bus subscription bit is no longer supported"},
      {"8",
       "the NotifyInitialNetMap IPN bus subscription bit is no longer supported; seed from NotifyInitialStatus "
       "instead"},
  };
  for (const Case& c : cases) {
    TestHandler t;
    FlushingRecorder w = t.Do("GET", std::string("/localapi/v0/watch-ipn-bus?mask=") + c.mask);
    EXPECT_EQ(w.rec.code(), 400) << c.mask;
    EXPECT_EQ(w.rec.body(), std::string(c.text) + "\n") << c.mask;
    EXPECT_TRUE(t.b->Calls().empty()) << c.mask;
  }
  // Without a flusher there is no stream.
  TestHandler t;
  // Unlike the recorder that Do returns, this one offers no flusher. The value of the mask plays
  // no part, since the flusher is checked first.
  httpapi::ResponseRecorder plain;
  t.h.ServeHTTP(plain, TestHandler::Req("GET", "/localapi/v0/watch-ipn-bus?mask=2"));
  EXPECT_EQ(plain.code(), 500);
  EXPECT_EQ(plain.body(), "not a flusher\n");
}

// The backend's own error text is passed on with the 404, including the session name taken from
// the query.
TEST(LocalAPIRoutesTest, ResumeUnknownSession) {
  TestHandler t;
  FlushingRecorder w = t.Do("POST", "/localapi/v0/resume-ipn-bus?session=abc123");
  EXPECT_EQ(w.rec.code(), 404);
  EXPECT_EQ(w.rec.body(), "no IPN bus watch session \"abc123\"\n");
}

TEST(LocalAPIRoutesTest, IDToken) {
  TestHandler t;
  // This request also lacks an audience, yet it must get the 503: the network map is checked
  // first.
  FlushingRecorder nomap = t.Do("GET", "/localapi/v0/id-token");
  EXPECT_EQ(nomap.rec.code(), 503);
  EXPECT_EQ(nomap.rec.body(), "no netmap\n");

  t.b->netmap = std::make_shared<netmap::NetworkMap>();
  // %20%20 decodes to two blanks, which trimming reduces to an empty audience.
  FlushingRecorder noaud = t.Do("GET", "/localapi/v0/id-token?aud=%20%20");
  EXPECT_EQ(noaud.rec.code(), 400);
  EXPECT_EQ(noaud.rec.body(), "no audience requested\n");

  // Declared before the callback, which writes to them by reference, so that the request can be
  // checked after Do returns.
  std::string sent_path, sent_body;
  t.b->noise_fn = [&](httpclient::Request req) -> Result<httpclient::Response> {
    sent_path = req.method + " " + req.url.path;
    sent_body = *httpclient::ReadAll(*req.body, 1 << 20);
    httpclient::Response resp;
    // An unusual success code, to show that the remote status is passed on as it is. X-Secret
    // serves the opposite check: headers must not get through.
    resp.status_code = 201;
    resp.header.Set("X-Secret", "no");
    resp.body = httpapi::StringBody("{\"IDToken\":\"tok\"}");
    return resp;
  };
  FlushingRecorder ok = t.Do("GET", "/localapi/v0/id-token?aud=%20sts.example%20");
  EXPECT_EQ(ok.rec.code(), 201);
  EXPECT_EQ(ok.rec.body(), "{\"IDToken\":\"tok\"}");
  EXPECT_EQ(ok.rec.sent_header().Get("X-Secret"), "");
  EXPECT_EQ(sent_path, "POST /machine/id-token");
  EXPECT_NE(sent_body.find("\"CapVersion\":148"), std::string::npos) << sent_body;
  // The blanks around the audience in the query are gone in the request that was sent.
  EXPECT_NE(sent_body.find("\"Audience\":\"sts.example\""), std::string::npos) << sent_body;

  t.b->FailWith("DoNoiseRequest", Errorf("no client"));
  FlushingRecorder fail = t.Do("GET", "/localapi/v0/id-token?aud=x");
  EXPECT_EQ(fail.rec.code(), 500);
  EXPECT_EQ(fail.rec.body(), "no client\n");
}

// A secret knob may be named in the log but its value may not appear in any line. The environment
// belongs to the whole process, so the variable is removed again at the end.
TEST(LocalAPIRoutesTest, BugReportMarkerAndRedactedKnobs) {
  ::setenv("QV_AUTHKEY", "qvkey-secret-1", 1);
  ASSERT_EQ(envknob::String("QV_AUTHKEY"), "qvkey-secret-1");  // now a seen knob
  TestHandler t;
  const int64_t before = MetricBugReportRequests()->Value();
  FlushingRecorder w = t.Do("POST", "/localapi/v0/bugreport?note=disk%20full");
  EXPECT_EQ(w.rec.code(), 200);
  EXPECT_EQ(w.rec.sent_header().Get("Content-Type"), "text/plain");
  // Expects a log ID of 64 hex digits, 14 digits of date and time with a Z, and 16 random hex
  // digits, followed by one newline.
  EXPECT_TRUE(std::regex_match(w.rec.body(), std::regex("^BUG-[0-9a-f]{64}-[0-9]{14}Z-[0-9a-f]{16}\n$")))
      << w.rec.body();
  // The metric stays put because "record" was not asked for; serveBugReport counts only requests
  // that go on to record.
  EXPECT_EQ(MetricBugReportRequests()->Value(), before);
  const std::vector<std::string> logs = t.Logs();
  bool saw_knob = false, saw_note = false, saw_netmap = false;
  for (const std::string& l : logs) {
    EXPECT_EQ(l.find("qvkey-secret-1"), std::string::npos) << l;
    if (l.find("QV_AUTHKEY") != std::string::npos && l.find("<redacted>") != std::string::npos) saw_knob = true;
    if (l == "user bugreport note: disk full") saw_note = true;
    if (l == "user bugreport netmap: no active netmap") saw_netmap = true;
  }
  EXPECT_TRUE(saw_knob && saw_note && saw_netmap);
  // The flush comes from a destructor in serveBugReport, so it has to be the last call even on the
  // early return taken here.
  EXPECT_EQ(t.b->Calls().back(), "TryFlushLogs");
  ::unsetenv("QV_AUTHKEY");
}

TEST(LocalAPIRoutesTest, BugReportCorvnetLockStatus) {
  // The length of 8 is needed because the literal contains a zero byte; without it the string
  // would stop after "[v". The 1 that follows is the level passed to JSON().
  const std::string record = std::string("[v\0JSON]", 8) + "1{\"UserBugReportCorvnetLockStatus\":{\"Enabled\":true";
  for (const bool enabled : {false, true}) {
    TestHandler t;
    ipnstate::CorvnetLockStatus st;
    st.Enabled = enabled;
    // Set in both rounds, so the round with enabled false shows that Enabled alone keeps the
    // signature out of the log.
    st.NodeKeySignature = ipnstate::NodeKeySig();
    t.b->SetLockStatus(st);
    EXPECT_EQ(t.Do("POST", "/localapi/v0/bugreport").rec.code(), 200);
    int records = 0, signatures = 0;
    for (const std::string& l : t.Logs()) {
      // rfind with position 0 can match only at the start of the line, which makes it a prefix
      // test.
      if (l.rfind(record, 0) == 0) ++records;
      if (l.rfind("user bugreport corvnet lock signature: ", 0) == 0) ++signatures;
    }
    EXPECT_EQ(records, enabled ? 1 : 0) << "enabled=" << enabled;
    EXPECT_EQ(signatures, enabled ? 1 : 0) << "enabled=" << enabled;
  }
}

// With "record" a failing component switch is logged, and the request still runs to its end with
// 200.
TEST(LocalAPIRoutesTest, BugReportRecordLogsFailedComponentSwitch) {
  TestHandler t;
  t.b->FailWith("SetComponentDebugLogging", Errorf("store is read-only"));
  // The body holds one byte, which is what the handler waits for, so the recording ends at once
  // and the test does not hang.
  FlushingRecorder w = t.Do("POST", "/localapi/v0/bugreport?record=true", "x");
  EXPECT_EQ(w.rec.code(), 200);
  const std::vector<std::string> logs = t.Logs();
  const std::string want = "bugreport: error setting component \"magicsock\" logging: store is read-only";
  EXPECT_NE(std::find(logs.begin(), logs.end(), want), logs.end());
  // A switch that failed is not undone at the end.
  const std::vector<std::string> calls = t.b->Calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "DebugLoggingOff:magicsock"), 0);
}

TEST(LocalAPIRoutesTest, GoroutinesAndMetrics) {
  TestHandler t;
  FlushingRecorder g = t.Do("GET", "/localapi/v0/goroutines");
  EXPECT_EQ(g.rec.code(), 200);
  EXPECT_EQ(g.rec.sent_header().Get("Content-Type"), "text/plain");
  // The same number as kGoroutineDumpMax in the handler's file, written out here.
  EXPECT_LE(g.rec.body().size(), 2097152u);

  const int64_t before = MetricDebugMetricsCalls()->Value();
  // Write access is taken away for a single call to show that a refused request still moves the
  // counter: one refused and one answered call make before + 2.
  t.h.PermitWrite = false;
  EXPECT_EQ(t.Do("GET", "/localapi/v0/metrics").rec.code(), 403);
  t.h.PermitWrite = true;
  FlushingRecorder m = t.Do("GET", "/localapi/v0/metrics");
  EXPECT_EQ(m.rec.code(), 200);
  EXPECT_EQ(MetricDebugMetricsCalls()->Value(), before + 2);  // the refused call counts too
  EXPECT_NE(m.rec.body().find("localapi_debugmetric_requests"), std::string::npos);

  FlushingRecorder p = t.Do("GET", "/localapi/v0/pprof?name=heap");
  EXPECT_EQ(p.rec.code(), 503);
  EXPECT_EQ(p.rec.body(), "not implemented on this platform\n");
}

// One known node can be reached by address and by key. Each row names the expected status, a piece
// of the body and the last backend call, which shows how far the handler got.
TEST(LocalAPIRoutesTest, WhoIs) {
  TestHandler t;
  corvcfg::Node node;
  node.Name = "peer.example.";
  node.Addresses = std::vector<netip::Prefix>{*netip::ParsePrefix("100.64.0.7/32")};
  corvcfg::UserProfile up;
  up.LoginName = "alice@example.com";
  const FakeBackend::WhoIsResult who{corvcfg::NodeView(std::make_shared<const corvcfg::Node>(node)),
                                     corvcfg::UserProfileView(std::make_shared<const corvcfg::UserProfile>(up))};
  // Registered under port 0 as well as 443, because a query without a port is looked up with port
  // 0.
  t.b->whois_by_addr[*netip::ParseAddrPort("100.64.0.7:0")] = who;
  t.b->whois_by_addr[*netip::ParseAddrPort("100.64.0.7:443")] = who;
  const std::string known_key = "nodekey:" + std::string(64, 'a');
  t.b->whois_by_key[known_key] = who;
  t.b->caps[corvcfg::peercap::Cap("example.com/cap/x")] = std::vector<corvcfg::RawMessage>{corvcfg::RawMessage("{}")};

  struct Case {
    std::string query;
    int code;
    std::string body_part;
    std::string last_call;
  };
  // Rows with an empty last_call must be refused before the backend is asked. Where WhoIs is the
  // last call, the lookup took place but the request failed before any capabilities were fetched.
  const std::vector<Case> cases = {
      {"", 400, "missing 'addr' parameter\n", ""},
      {"addr=100.64.0.7", 200, "\"LoginName\": \"alice@example.com\"", "PeerCaps(100.64.0.7)"},
      {"addr=100.64.0.7:443&proto=tcp", 200, "\"Name\": \"peer.example.\"", "PeerCaps(100.64.0.7)"},
      {"addr=100.64.0.7&dst_ip=100.64.0.1", 200, "example.com/cap/x", "PeerCapsForIP(100.64.0.7, 100.64.0.1)"},
      {"addr=100.64.0.7&svc_name=svc:web", 200, "example.com/cap/x", "PeerCapsForService(100.64.0.7, svc:web)"},
      {"addr=" + known_key, 200, "alice@example.com", "PeerCaps(100.64.0.7)"},
      {"addr=nodekey:" + std::string(64, 'b'), 404, "no match for IP:port\n", "WhoIsNodeKey"},
      {"addr=nodekey:zz", 400, "invalid nodekey in 'addr' parameter\n", ""},
      {"addr=100.64.0.9:80", 404, "no match for IP:port\n", "WhoIs(\"\", 100.64.0.9:80)"},
      {"addr=not-an-ip", 400, "invalid 'addr' parameter\n", ""},
      {"addr=100.64.0.7&svc_name=web", 400, "invalid svc_name\n", "WhoIs(\"\", 100.64.0.7:0)"},
      // An invalid service name is only reported after a successful lookup.
      {"addr=100.64.0.9&svc_name=web", 404, "no match for IP:port\n", "WhoIs(\"\", 100.64.0.9:0)"},
      {"addr=100.64.0.7&dst_ip=nope", 400, "invalid dst_ip\n", "WhoIs(\"\", 100.64.0.7:0)"},
  };
  for (const Case& c : cases) {
    const size_t calls_before = t.b->Calls().size();
    FlushingRecorder w = t.Do("GET", "/localapi/v0/whois?" + c.query);
    EXPECT_EQ(w.rec.code(), c.code) << c.query;
    EXPECT_NE(w.rec.body().find(c.body_part), std::string::npos) << c.query << ": " << w.rec.body();
    const std::vector<std::string> calls = t.b->Calls();
    // The handler is shared by all rows and its call list keeps growing, so each row is measured
    // against the count taken before its request.
    if (c.last_call.empty()) {
      EXPECT_EQ(calls.size(), calls_before) << c.query;
    } else {
      ASSERT_GT(calls.size(), calls_before) << c.query;
      EXPECT_EQ(calls.back(), c.last_call) << c.query;
    }
    if (c.code == 200) {
      EXPECT_FALSE(w.rec.body().ends_with("\n")) << c.query;
      EXPECT_TRUE(w.rec.body().starts_with("{\n\t\"Node\": {")) << w.rec.body();
    }
  }
  EXPECT_NE(t.Do("GET", "/localapi/v0/whois?addr=100.64.0.7:443&proto=tcp").rec.body().find("\"UserProfile\""),
            std::string::npos);
  // The last call is the one for the capabilities, so the lookup is the one before it. It shows
  // that proto is passed through; the rows without that parameter show "" instead.
  EXPECT_EQ(t.b->Calls()[t.b->Calls().size() - 2], "WhoIs(\"tcp\", 100.64.0.7:443)");
}

// Builds a configuration with a single handler at "/" that serves either a path or a proxy target.
// Callers leave the other argument empty, which lets the test switch between allowed and refused
// kinds.
ipn::ServeConfig PathServeConfig(const std::string& path, const std::string& proxy) {
  ipn::HTTPHandler hh;
  hh.Path = path;
  hh.Proxy = proxy;
  ipn::WebServerConfig web;
  web.Handlers.emplace();
  (*web.Handlers)["/"] = hh;
  ipn::ServeConfig sc;
  sc.Web.emplace();
  (*sc.Web)[ipn::HostPort("box.devnet.corvnet.invalid:443")] = web;
  return sc;
}

// Steps share one stored configuration, so their order matters: no configuration, a tagged write,
// a stale write, an untagged write, and then failures that must leave the result alone.
TEST(LocalAPIRoutesTest, ServeConfig) {
  TestHandler t;
  FlushingRecorder empty = t.Do("GET", "/localapi/v0/serve-config");
  EXPECT_EQ(empty.rec.code(), 200);
  EXPECT_EQ(empty.rec.body(), "null");
  const std::string etag0 = empty.rec.sent_header().Get("Etag");
  EXPECT_TRUE(std::regex_match(etag0, std::regex("^[0-9a-f]{64}$"))) << etag0;
  // Even the absence of a configuration has a tag, so a client can insist on being the first to
  // write one.
  EXPECT_EQ(etag0, FakeBackend::ETagOf(nullptr));

  const std::string plain = *wire::Marshal(PathServeConfig("", "http://127.0.0.1:8080"));
  // Builds a new request each time it is called, always with the tag from before the first write.
  // That makes the first use succeed and the second one stale.
  const auto post = [&] {
    httpapi::Request r = TestHandler::Req("POST", "/localapi/v0/serve-config", plain);
    r.header.Set("If-Match", etag0);
    return r;
  };
  EXPECT_EQ(t.Do(post()).rec.code(), 200);

  FlushingRecorder got = t.Do("GET", "/localapi/v0/serve-config");
  EXPECT_EQ(got.rec.body(), plain);
  EXPECT_EQ(got.rec.sent_header().Get("Etag"), FakeBackend::ETagOf(t.b->serve_config.get()));

  // A writer holding the old tag loses; one without a tag replaces.
  FlushingRecorder stale = t.Do(post());
  EXPECT_EQ(stale.rec.code(), 412);
  EXPECT_EQ(stale.rec.body(), "etag mismatch\n");
  EXPECT_EQ(t.Do("POST", "/localapi/v0/serve-config", "{}").rec.code(), 200);
  EXPECT_EQ(t.Do("GET", "/localapi/v0/serve-config").rec.body(), "{}");

  // A file path and a Unix socket are both refused with 401 for this caller, while the http proxy
  // target used earlier was accepted.
  for (const auto& sc : {PathServeConfig("/srv/www", ""), PathServeConfig("", "unix:/run/app.sock")}) {
    FlushingRecorder denied = t.Do("POST", "/localapi/v0/serve-config", *wire::Marshal(sc));
    EXPECT_EQ(denied.rec.code(), 401);
    EXPECT_EQ(denied.rec.body(),
              "must be root, or be an operator and able to run 'sudo corvane' to serve a path or Unix socket\n");
  }
  // Still the {} stored by the untagged write, so neither refused request changed anything.
  EXPECT_EQ(t.Do("GET", "/localapi/v0/serve-config").rec.body(), "{}");

  // Errors of this route use the key "error" in lower case, unlike the "Error" of the prefs
  // routes. Even a body that does not parse is answered with 500 here.
  FlushingRecorder bad = t.Do("POST", "/localapi/v0/serve-config", "{\"TCP\":");
  EXPECT_EQ(bad.rec.code(), 500);
  EXPECT_EQ(bad.rec.sent_header().Get("Content-Type"), "application/json");
  EXPECT_TRUE(bad.rec.body().starts_with("{\"error\":\"decoding config: ")) << bad.rec.body();

  t.b->FailWith("SetServeConfig", Errorf("invalid port"));
  FlushingRecorder other = t.Do("POST", "/localapi/v0/serve-config", "{}");
  EXPECT_EQ(other.rec.code(), 500);
  EXPECT_EQ(other.rec.body(), "{\"error\":\"updating config: invalid port\"}\n");
}

}  // namespace
}  // namespace halvern::localapi
