/*
 * Sends control-to-node requests straight to a test node's backend and checks the status and body
 * of each recorded answer. The main concern is that private key text never shows up, whether the
 * map comes from the node itself or from a candidate in the request.
 */
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "ipn/ipnlocal/backend_package.h"
#include "ipn/ipnlocal/serve_test_util.h"

namespace halvern::ipnlocal {
namespace {

using testing::ServeNode;

// The length is taken before body is moved away; read afterwards, it could be wrong.
httpapi::ResponseRecorder c2nCall(LocalBackend& b, std::string method, std::string path, std::string body = "") {
  httpapi::Request r;
  r.method = std::move(method);
  r.path = std::move(path);
  r.content_length = static_cast<int64_t>(body.size());
  r.body = httpapi::StringBody(std::move(body));
  httpapi::ResponseRecorder w;
  b.handleC2N(w, r);
  return w;
}

// The node's keys never leave through a control-to-node answer: the
// preferences are sanitised and a candidate map is built inside the backend.
TEST(BackendC2N, AnswersCarryNoPrivateKeys) {
  registerPackage();
  ServeNode n;
  struct Case {
    std::string method, path, body;
    int code;
  };
  const Case cases[] = {
      {"GET", "/debug/prefs", "", 200},
      {"GET", "/debug/netmap", "", 200},
      {"POST", "/debug/netmap", R"({"candidate":{"Node":{"ID":7,"Name":"cand.","Key":")" +
                                    key::NewNode().Public().String() + R"("}}})",
       200},
      {"GET", "/debug/health", "", 200},
      {"GET", "/vip-services", "", 200},
      {"POST", "/vip-services", "", 405},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    httpapi::ResponseRecorder w = c2nCall(*n.b, c.method, c.path, c.body);
    EXPECT_EQ(w.code(), c.code) << w.body();
    EXPECT_THAT(w.body(), ::testing::Not(::testing::HasSubstr("privkey:")));
  }
  // Finding the candidate's name shows that the posted map really was answered, so the missing key
  // text above is not just the result of an empty body.
  EXPECT_THAT(c2nCall(*n.b, "POST", "/debug/netmap", R"({"candidate":{"Node":{"ID":7,"Name":"cand.","Key":")" +
                                                           key::NewNode().Public().String() + R"("}}})")
                  .body(),
              ::testing::HasSubstr("cand."));
}

}  // namespace
}  // namespace halvern::ipnlocal
