// The request checks, headers, route selection and logging of the handler.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ipn/localapi/localapi.h"
#include "ipn/localapi/localapi_internal.h"
#include "ipn/localapi/localapi_test_util.h"

namespace halvern::localapi {
namespace {

// The root path answers with the name whatever the method is.
TEST(LocalAPIHandlerTest, RootAnswersNameForEveryMethod) {
  TestHandler t;
  for (const char* m : {"GET", "POST", "DELETE"}) {
    FlushingRecorder w = t.Do(m, "/");
    EXPECT_EQ(w.rec.code(), 200) << m;
    EXPECT_EQ(w.rec.body(), "corvaned\n") << m;
  }
}

TEST(LocalAPIHandlerTest, RefusesBrowserAndForeignHostRequests) {
  struct Case {
    const char* name;
    const char* header;
    const char* value;
    const char* host;
    int want;
  };
  // A null header leaves both headers unset, so those rows test the host alone. An empty host is
  // accepted, but the right name with a port added is not.
  const std::vector<Case> cases = {
      {"origin", "Origin", "http://evil.example", "local-corvaned.sock", 403},
      {"referer", "Referer", "http://evil.example/x", "local-corvaned.sock", 403},
      {"host with port", nullptr, nullptr, "local-corvaned.sock:80", 403},
      {"loopback host", nullptr, nullptr, "127.0.0.1", 403},
      {"localhost", nullptr, nullptr, "localhost", 403},
      {"empty host", nullptr, nullptr, "", 200},
      {"exact host", nullptr, nullptr, "local-corvaned.sock", 200},
  };
  for (const Case& c : cases) {
    // A fresh handler for each case starts the recorded calls and deadlock checks at zero.
    TestHandler t;
    httpapi::Request r = TestHandler::Req("GET", "/localapi/v0/status");
    if (c.header != nullptr) r.header.Set(c.header, c.value);
    r.host = c.host;
    // The counter outlives the single handler, so the test compares it before and after instead of
    // expecting a fixed value.
    const int64_t before = MetricInvalidRequests()->Value();
    FlushingRecorder w = t.Do(r);
    EXPECT_EQ(w.rec.code(), c.want) << c.name;
    if (c.want == 403) {
      EXPECT_EQ(w.rec.body(), "invalid localapi request\n") << c.name;
      EXPECT_EQ(MetricInvalidRequests()->Value(), before + 1) << c.name;
      // A refused request must not touch the backend at all, not even for the deadlock check that
      // other requests trigger.
      EXPECT_TRUE(t.b->Calls().empty()) << c.name;
      EXPECT_EQ(t.b->DeadlockChecks(), 0) << c.name;
    } else {
      EXPECT_EQ(MetricInvalidRequests()->Value(), before) << c.name;
    }
  }
}

TEST(LocalAPIHandlerTest, NoBackendIs500) {
  // The routes must be registered before the Handler on the next line, since its creation fixes
  // the table.
  EnsureRoutes();
  Handler h;
  FlushingRecorder w;
  h.ServeHTTP(w, TestHandler::Req("GET", "/localapi/v0/status"));
  EXPECT_EQ(w.rec.code(), 500);
  EXPECT_EQ(w.rec.body(), "server has no local backend\n");
}

TEST(LocalAPIHandlerTest, CommonHeadersAndDeadlockCheckOnFoundAndNotFound) {
  // One known and one unknown route: the headers and the deadlock check must not depend on whether
  // a route was found.
  for (const char* target : {"/localapi/v0/status", "/localapi/v0/no-such-route"}) {
    TestHandler t;
    FlushingRecorder w = t.Do("GET", target);
    const httpapi::Header& hd = w.rec.sent_header();
    // The number is spelled out, so raising the capability version means changing this line too.
    EXPECT_EQ(hd.Get("Corvane-Cap"), "148") << target;
    EXPECT_FALSE(hd.Get("Corvane-Version").empty()) << target;
    EXPECT_EQ(hd.Get("Content-Security-Policy"),
              "default-src 'none'; frame-ancestors 'none'; script-src 'none'; script-src-elem 'none'; "
              "script-src-attr 'none'")
        << target;
    EXPECT_EQ(hd.Get("X-Frame-Options"), "DENY") << target;
    EXPECT_EQ(hd.Get("X-Content-Type-Options"), "nosniff") << target;
    EXPECT_EQ(t.b->DeadlockChecks(), 1) << target;
    // Zero in flight after the return shows that the deadlock check was also ended, on the 404
    // path as well.
    EXPECT_EQ(t.b->InFlight(), 0) << target;
  }
}

TEST(LocalAPIHandlerTest, HandlerForPath) {
  EnsureRoutes();
  struct Case {
    const char* path;
    bool found;
    const char* route;
  };
  // A route registered with a trailing slash matches everything below it, any other only its exact
  // path, so "statusx" and "status/x" both miss. The route returned is the registered part:
  // "/localapi/v0/file-put/n1/x/y" gives "/localapi/v0/file-put/".
  const std::vector<Case> cases = {
      {"/", true, "/"},
      {"/localapi/v0/status", true, "/localapi/v0/status"},
      {"/localapi/v0/", false, ""},
      {"/localapi/v0", false, ""},
      {"/localapi/v0/status/x", false, ""},
      {"/localapi/v0/statusx", false, ""},
      {"/other/status", false, ""},
      {"/localapi/v0/files/", true, "/localapi/v0/files/"},
      {"/localapi/v0/files/a%20b.txt", true, "/localapi/v0/files/"},
      {"/localapi/v0/file-put/n1/x/y", true, "/localapi/v0/file-put/"},
  };
  for (const Case& c : cases) {
    auto [fn, route, found] = handlerForPath(c.path);
    EXPECT_EQ(found, c.found) << c.path;
    EXPECT_EQ(route, c.route) << c.path;
    // The function must be empty exactly when nothing was found.
    EXPECT_EQ(static_cast<bool>(fn), c.found) << c.path;
  }
  TestHandler t;
  for (const char* target : {"/localapi/v0/", "/localapi/v0/nope", "/localapi/v0/status/x"}) {
    FlushingRecorder w = t.Do("GET", target);
    EXPECT_EQ(w.rec.code(), 404) << target;
    EXPECT_EQ(w.rec.body(), "404 page not found\n") << target;
  }
  // The query is no part of the path.
  EXPECT_EQ(t.Do("GET", "/localapi/v0/status?peers=false").rec.code(), 200);
}

TEST(LocalAPIHandlerTest, ValidHost) {
  EXPECT_TRUE(validHost(""));
  EXPECT_TRUE(validHost("local-corvaned.sock"));
  // The comparison is exact: a port, a loopback name or different letter case is enough to fail.
  for (const char* h : {"local-corvaned.sock:80", "localhost", "127.0.0.1", "[::1]", "LOCAL-CORVANED.SOCK"}) {
    EXPECT_FALSE(validHost(h)) << h;
  }
}

TEST(LocalAPIHandlerTest, FileRoutesAbsentUnlessTheirFeatureRegistersThem) {
  EnsureRoutes();
  EXPECT_FALSE(CoreHadFileRoutes());
  // Element 2 of the tuple is the found flag. The files/ and file-put/ paths do resolve in this
  // program, so absence is tested with file-targets.
  EXPECT_FALSE(std::get<2>(handlerForPath("/localapi/v0/file-targets")));
}

TEST(LocalAPIHandlerTest, LogsChangingRequestsByRouteOnly) {
  TestHandler t;
  FlushingRecorder w = t.Do("PUT", "/localapi/v0/file-put/n123/secret-plan.txt", "data");
  // The echoed path proves that the handler received the full request, including the file name.
  EXPECT_EQ(w.rec.body(), "PUT /localapi/v0/file-put/n123/secret-plan.txt");
  (void)t.Do("GET", "/localapi/v0/status");
  (void)t.Do("HEAD", "/localapi/v0/prefs");
  // Comparing the whole list shows two things: GET and HEAD log nothing, and the PUT entry stops
  // at the route, which keeps "n123/secret-plan.txt" out of the log.
  EXPECT_EQ(t.Logs(), std::vector<std::string>{"localapi: [PUT] /localapi/v0/file-put/"});
}

TEST(LocalAPIHandlerTest, ForwardableRoutes) {
  EnsureRoutes();
  for (const char* r : {"status", "prefs", "watch-ipn-bus"}) EXPECT_TRUE(IsForwardable(r)) << r;
  // "nope" is not registered, so an unknown name counts as not forwardable.
  for (const char* r : {"logout", "bugreport", "serve-config", "nope"}) EXPECT_FALSE(IsForwardable(r)) << r;
}

// EXPECT_DEATH runs its statement in a child process, so neither the abort nor the Handler created
// there affects this one. A new name that comes too late dies with the same "duplicate" message as
// a name already taken.
TEST(LocalAPIHandlerDeathTest, DuplicateRegistrationAborts) {
  EnsureRoutes();
  EXPECT_DEATH(Register("status", [](Handler&, httpapi::ResponseWriter&, const httpapi::Request&) {}),
               "duplicate LocalAPI handler registration: status");
  // The table is fixed once a Handler exists.
  EXPECT_DEATH(
      {
        Handler h;
        Register("brand-new", [](Handler&, httpapi::ResponseWriter&, const httpapi::Request&) {});
      },
      "duplicate LocalAPI handler registration: brand-new");
}

TEST(LocalAPIHandlerTest, WriteErrorJSON) {
  httpapi::ResponseRecorder w;
  // The quotes inside the message must come out escaped, or the body would not be valid JSON.
  WriteErrorJSON(w, Errorf("bad \"thing\""));
  EXPECT_EQ(w.code(), 500);
  EXPECT_EQ(w.sent_header().Get("Content-Type"), "application/json");
  EXPECT_EQ(w.body(), "{\"error\":\"bad \\\"thing\\\"\"}\n");
  // The first recorder already holds a status and a body, so the second case needs its own.
  httpapi::ResponseRecorder nil;
  // An empty Error still produces an error object with a fixed text, so the client never gets an
  // empty message.
  WriteErrorJSON(nil, Error());
  EXPECT_EQ(nil.body(), "{\"error\":\"unexpected nil error\"}\n");
}

}  // namespace
}  // namespace halvern::localapi
