// The network-lock routes over real HTTP: curl against the handler on a
// loopback listener, with the fake backend behind it.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/basetest/temp_dir.h"
#include "ipn/localapi/localapi_test_util.h"
#include "net/httpserve/httpserve.h"
#include "net/httpserve/httpserve_test_util.h"
#include "net/netio/socket.h"
#include "qka/aum.h"
#include "types/key/nl.h"
#include "types/key/node.h"
#include "types/wire/codec.h"

namespace halvern::localapi {
namespace {

// The JSON text of v (base64 for bytes).
template <typename T>
std::string qkaTestJSON(const T& v) {
  // A failed marshal gives an empty string. Spliced into a request body, as after "Public": in the
  // init test, that leaves a value missing, so the JSON is malformed and the route's 200 check
  // fails.
  Result<std::string> js = wire::Marshal(v);
  return js.ok() ? *js : "";
}

// Builds the same value on every call, so the tests can compare separately built copies: the one
// the backend returns, its hash as a fork point, and its raw bytes as a body. The single signature
// matters to the cosign check, which expects two afterwards.
qka::AUM qkaTestAUM() {
  qka::AUM a;
  a.MessageKind = qka::AUMKind::kNoOp;
  a.PrevAUMHash = qka::PrevAUMHash(std::vector<uint8_t>(32, 1));
  a.Signatures.push_back({.KeyID = {1, 2}, .Signature = {3}});
  return a;
}

// The result is binary and may hold NUL bytes, so use it by size and not as a C string. It serves
// both as a request body and as the expected body of a raw reply.
std::string qkaTestRaw(const qka::AUM& a) {
  const std::vector<uint8_t> raw = a.Serialize();
  return std::string(raw.begin(), raw.end());
}

// Runs one TestHandler behind a real listener. Tests script the fake backend through t_.b, send a
// request with Call, then read back what the backend recorded. Backend state and its call list
// survive a second Serve, since only the server is replaced.
class QKARoutesCurlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp keeps the test body from running, but TearDown still runs; resetting the
    // null server_ is then a no-op.
    if (!httpserve::HaveCurl()) GTEST_SKIP() << "curl is not installed";
    Serve(true, true);
  }
  void TearDown() override { server_.reset(); }

  // (Re)starts the server with these permissions; the handler is only read
  // by the server's tasks while it runs.
  void Serve(bool read, bool write) {
    // The old server has to go before the two permission flags are written, because its tasks read
    // the handler without a lock taken here.
    server_.reset();
    t_.h.PermitRead = read;
    t_.h.PermitWrite = write;
    // Port 0 lets the system pick a free port, so parallel runs do not collide. Call gets the real
    // address from server_->Addr().
    Result<std::shared_ptr<netio::Listener>> ln = netio::ListenTCP(*netip::ParseAddrPort("127.0.0.1:0"));
    ASSERT_TRUE(ln.ok()) << ln.error().Message();
    // The lambda holds a bare this pointer, so the server must not outlive the fixture; TearDown
    // drops it first.
    server_ = std::make_unique<httpserve::Server>(
        *ln, [this](httpapi::ResponseWriter& w, const httpapi::Request& r) { t_.h.ServeHTTP(w, r); });
  }

  // method on "/localapi/v0/<route>" with body (sent as is) when not empty.
  httpserve::CurlReply Call(const std::string& method, const std::string& route, const std::string& body = "") {
    // The local API answers only its own host name.
    std::vector<std::string> args = {"-X", method, "-H", "Host: local-corvaned.sock", "-H", "Expect:",
                                     "-H", "Content-Type: application/octet-stream"};
    // A POST with an empty body still goes through --data-binary, with an empty file, so it is
    // sent as a real zero-length body. GET and PUT without a body carry none.
    if (!body.empty() || method == "POST") {
      const std::string file = dir_ + "/body";
      // The temporary stream closes at the end of this statement, so the bytes are on disk before
      // curl opens the file. Going through a file keeps NUL bytes intact and lets bodies over 1
      // MiB through, which a command-line argument could not do. Each call overwrites the previous
      // body.
      std::ofstream(file, std::ios::binary | std::ios::trunc) << body;
      args.push_back("--data-binary");
      args.push_back("@" + file);
    }
    // The bare "Expect:" argument makes curl drop that header, so large bodies are sent without
    // waiting for a 100 Continue.
    return httpserve::Curl(server_->Addr(), "/localapi/v0/" + route, args);
  }

  TestHandler t_;
  const basetest::TempDir tmp_{"qka-routes"};
  // Initialised from tmp_, so it must stay declared after it.
  const std::string dir_ = tmp_.str();
  std::unique_ptr<httpserve::Server> server_;
};

// All steps share one fake backend. Lock() hands back the recorded arguments, so it is called
// again after each request whose arguments are checked.
TEST_F(QKARoutesCurlTest, SuccessRepliesAndWhatReachesTheBackend) {
  ipnstate::CorvnetLockStatus st;
  st.Enabled = true;
  st.StateID = 42;
  // Invalid UTF-8 in metadata still encodes.
  st.TrustedKeys = std::vector<ipnstate::QKAKey>{{.Kind = "25519", .Metadata = std::map<std::string, std::string>{
                                                                             {"m", "\xff"}}, .Votes = 2}};
  t_.b->SetLockStatus(st);
  // Two entries, so that a limit of 1 visibly drops the "checkpoint" one.
  t_.b->lock_log = {{.Change = "add-key", .Raw = {1}}, {.Change = "checkpoint", .Raw = {2}}};
  t_.b->lock_affected_sigs = {{1, 2, 3}, {4}};
  t_.b->lock_recovery_aum = qkaTestAUM();
  t_.b->lock_deeplink = {.IsValid = true, .NodeKey = "nk", .DeviceName = "dev"};

  httpserve::CurlReply r = Call("GET", "qka/status");
  EXPECT_EQ(r.code, 200);
  EXPECT_EQ(r.Header("content-type"), "application/json");
  // Pins the layout as well as the value: tab-indented, with Enabled as the first member.
  EXPECT_NE(r.body.find("{\n\t\"Enabled\": true,"), std::string::npos) << r.body;
  EXPECT_NE(r.body.find("\"StateID\": 42"), std::string::npos) << r.body;
  // The lone 0xff byte comes back as the replacement character, written as a six-character escape
  // and not as raw UTF-8.
  EXPECT_NE(r.body.find("\"m\": \"\\ufffd\""), std::string::npos) << r.body;

  const std::vector<uint8_t> pub(32, 5);
  // The body is deliberately loose: "kind", "VOTES" and "supportdisablement" differ in case from
  // the fields they fill, and text follows the closing brace. All of it is accepted. Byte values
  // travel as base64: "AQI=" is {1, 2} and "Aw==" is {3}.
  r = Call("POST", "qka/init",
           "{\"keys\":[{\"kind\":1,\"VOTES\":3,\"Public\":" + qkaTestJSON(pub) +
               ",\"Meta\":{\"a\":\"b\"}}],\"DisablementValues\":[\"AQI=\"],\"supportdisablement\":\"Aw==\"} trailing");
  EXPECT_EQ(r.code, 200) << r.body;
  EXPECT_NE(r.body.find("\"StateID\": 42"), std::string::npos) << r.body;
  localapitest::FakeBackend::LockCalls c = t_.b->Lock();
  ASSERT_EQ(c.init_keys.size(), 1u);
  EXPECT_EQ(c.init_keys[0].Kind, qka::KeyKind::k25519);
  EXPECT_EQ(c.init_keys[0].Votes, 3u);
  EXPECT_EQ(c.init_keys[0].Public, pub);
  EXPECT_EQ(c.init_keys[0].Meta.at("a"), "b");
  EXPECT_EQ(c.init_disablement, (std::vector<std::vector<uint8_t>>{{1, 2}}));
  EXPECT_EQ(c.init_support, std::vector<uint8_t>{3});

  const key::NodePublic nk = key::NewNode().Public();
  r = Call("POST", "qka/sign", "{\"NodeKey\":\"" + nk.MarshalText() + "\",\"RotationPublic\":\"BQY=\"}");
  EXPECT_EQ(r.code, 200);
  EXPECT_EQ(r.body, "");
  c = t_.b->Lock();
  EXPECT_EQ(c.sign_key, nk);
  EXPECT_EQ(c.sign_rotation, (std::vector<uint8_t>{5, 6}));

  r = Call("POST", "qka/modify", "{\"AddKeys\":[],\"RemoveKeys\":[{\"Kind\":1,\"Votes\":1,\"Public\":\"AA==\"}]}");
  // A successful modify answers 204, unlike sign, which answers 200 with an equally empty body.
  EXPECT_EQ(r.code, 204);
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(t_.b->Lock().modify_remove.size(), 1u);

  const key::NLPrivate lock_key = key::NewNLPrivate();
  r = Call("POST", "qka/wrap-preauth-key",
           "{\"QVKey\":\"qvkey-auth-1\",\"QKAKey\":\"" + lock_key.MarshalText() + "\"}");
  EXPECT_EQ(r.code, 200);
  EXPECT_EQ(r.body, "qvkey-auth-1--QLfake-" + lock_key.Public().CLIString());
  // The request carried the private key as text; matching the public half shows it was parsed into
  // the same key pair.
  EXPECT_EQ(t_.b->Lock().wrap_key, lock_key.Public());

  r = Call("POST", "qka/verify-deeplink", "{\"url\":\"corvane://sign-device/v1/?nk=1\"}");
  EXPECT_EQ(r.code, 200);
  EXPECT_EQ(r.Header("content-type"), "application/json");
  // Compared whole, because empty strings and a zero Version must be written out and not omitted,
  // and the reply ends in a newline.
  EXPECT_EQ(r.body,
            "{\n\t\"IsValid\": true,\n\t\"Error\": \"\",\n\t\"Version\": 0,\n\t\"NodeKey\": \"nk\",\n\t\"QLPub\": "
            "\"\",\n\t\"DeviceName\": \"dev\",\n\t\"OSName\": \"\",\n\t\"EmailAddress\": \"\"\n}\n");
  EXPECT_EQ(t_.b->Lock().deeplink_url, "corvane://sign-device/v1/?nk=1");

  // The explicit length 7 keeps the bytes after the NUL; built from the literal alone, the string
  // would stop at "sec". The secret is taken as raw bytes, not text.
  r = Call("POST", "qka/disable", std::string("sec\0ret", 7));
  EXPECT_EQ(r.code, 200);
  EXPECT_EQ(t_.b->Lock().disable_secret, (std::vector<uint8_t>{'s', 'e', 'c', 0, 'r', 'e', 't'}));

  r = Call("POST", "qka/force-local-disable", "{\"any\":1}");
  EXPECT_EQ(r.code, 200);
  EXPECT_TRUE(Called(t_.b->Calls(), "CorvnetLockForceLocalDisable"));

  r = Call("GET", "qka/log");
  EXPECT_EQ(r.code, 200);
  // With no limit parameter the backend is asked for 50 entries.
  EXPECT_EQ(t_.b->Lock().log_limit, 50);
  EXPECT_NE(r.body.find("\"Change\": \"checkpoint\""), std::string::npos) << r.body;
  r = Call("GET", "qka/log?limit=1");
  EXPECT_EQ(t_.b->Lock().log_limit, 1);
  EXPECT_EQ(r.body.find("checkpoint"), std::string::npos) << r.body;
  // %2B is an escaped plus sign, so the value read is +9999999999. It parses as a 64-bit number
  // but exceeds the int range, so it is capped at the largest int and not refused. The 20-digit
  // value in ErrorRows does not fit 64 bits and gets a 400.
  r = Call("GET", "qka/log?limit=%2B9999999999");
  EXPECT_EQ(r.code, 200);
  EXPECT_EQ(t_.b->Lock().log_limit, std::numeric_limits<int>::max());

  r = Call("POST", "qka/affected-sigs", "key-id");
  EXPECT_EQ(r.code, 200);
  // The scripted signatures {1, 2, 3} and {4} as base64 strings.
  EXPECT_EQ(r.body, "[\n\t\"AQID\",\n\t\"BA==\"\n]\n");
  EXPECT_EQ(t_.b->Lock().affected_key_id, (std::vector<uint8_t>{'k', 'e', 'y', '-', 'i', 'd'}));

  // The hash travels as text in ForkFrom and must come back equal in recovery_fork.
  const qka::AUMHash fork = qkaTestAUM().Hash();
  r = Call("POST", "qka/generate-recovery-aum", "{\"Keys\":[\"AQI=\"],\"ForkFrom\":\"" + fork.String() + "\"}");
  EXPECT_EQ(r.code, 200);
  EXPECT_EQ(r.Header("content-type"), "application/octet-stream");
  EXPECT_EQ(r.body, qkaTestRaw(qkaTestAUM()));
  c = t_.b->Lock();
  EXPECT_EQ(c.recovery_keys, (std::vector<qkatype::KeyID>{{1, 2}}));
  EXPECT_EQ(c.recovery_fork, fork);
  // An empty fork point is the zero hash.
  r = Call("POST", "qka/generate-recovery-aum", "{\"Keys\":[]}");
  EXPECT_EQ(r.code, 200);
  EXPECT_TRUE(t_.b->Lock().recovery_fork.IsZero());

  r = Call("POST", "qka/cosign-recovery-aum", qkaTestRaw(qkaTestAUM()));
  EXPECT_EQ(r.code, 200);
  EXPECT_EQ(r.Header("content-type"), "application/octet-stream");
  qka::AUM cosigned;
  ASSERT_FALSE(cosigned.Unserialize(std::span(reinterpret_cast<const uint8_t*>(r.body.data()), r.body.size())));
  // One signature went in and the reply holds two, while the backend's record below is still the
  // AUM as it was sent.
  EXPECT_EQ(cosigned.Signatures.size(), 2u);
  EXPECT_EQ(t_.b->Lock().cosigned, qkaTestAUM());

  r = Call("POST", "qka/submit-recovery-aum", qkaTestRaw(qkaTestAUM()));
  EXPECT_EQ(r.code, 200);
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(t_.b->Lock().submitted, qkaTestAUM());
}

TEST_F(QKARoutesCurlTest, ErrorRows) {
  const key::NLPrivate lock_key = key::NewNLPrivate();
  // Valid on its own, so the row using it can fail only through the scripted backend error.
  const std::string wrap_ok = "{\"QVKey\":\"k\",\"QKAKey\":\"" + lock_key.MarshalText() + "\"}";
  struct Case {
    std::string method, route, body;
    std::string fail_op;  // the backend operation scripted to fail with "boom"
    int code;
    std::string text;  // exact, or a prefix when it ends in "..."
  };
  // The JSON around the letters takes 12 bytes, 10 before and 2 after, so subtracting them makes
  // the whole body exactly 12289 bytes.
  const std::string big_wrap = "{\"QVKey\":\"" + std::string(12289 - 12, 'a') + "\"}";
  ASSERT_EQ(big_wrap.size(), 12289u);
  // Scripted backend failures answer 500, except for disable and force-local-disable, which answer
  // 400. Bodies of 1048577 bytes, one over 1 MiB, get 413, whereas 2049 bytes to affected-sigs get
  // a plain 400 "reading body".
  const std::vector<Case> cases = {
      {"GET", "qka/sign", "", "", 405, "use POST"},
      {"POST", "qka/status", "", "", 405, "use GET"},
      {"POST", "qka/log", "", "", 405, "use GET"},
      {"GET", "qka/affected-sigs", "", "", 405, "use POST"},
      {"PUT", "qka/cosign-recovery-aum", "", "", 405, "use POST"},
      {"POST", "qka/init", "{", "", 400, "invalid JSON body"},
      {"POST", "qka/init", "{}", "CorvnetLockInit", 500, "initialization failed: boom"},
      {"POST", "qka/sign", "{\"NodeKey\":\"nodekey:zz\"}", "", 400, "invalid JSON body"},
      {"POST", "qka/sign", "{}", "CorvnetLockSign", 500, "signing failed: boom"},
      {"POST", "qka/modify", "[]", "", 400, "invalid JSON body"},
      {"POST", "qka/modify", "{}", "CorvnetLockModify", 500, "corvnet-lock modify failed: boom"},
      {"POST", "qka/wrap-preauth-key", big_wrap, "", 400, "invalid JSON body"},
      {"POST", "qka/wrap-preauth-key", "{\"QVKey\":\"k\",\"QKAKey\":\"nlpriv:00\"}", "", 400, "invalid JSON body"},
      {"POST", "qka/wrap-preauth-key", "nope", "", 400, "invalid JSON body"},
      {"POST", "qka/wrap-preauth-key", wrap_ok, "CorvnetLockWrapPreauthKey", 500, "boom"},
      {"POST", "qka/verify-deeplink", "7", "", 400, "invalid JSON for verifyRequest body"},
      {"POST", "qka/disable", "s", "CorvnetLockDisable", 400, "corvnet-lock disable failed: boom"},
      {"POST", "qka/disable", std::string(1048577, 's'), "", 413, "request body too large"},
      {"POST", "qka/force-local-disable", "\"x\"", "", 400, "invalid JSON body"},
      {"POST", "qka/force-local-disable", "{}", "CorvnetLockForceLocalDisable", 400,
       "corvnet-lock local disable failed: boom"},
      {"GET", "qka/log?limit=x", "", "", 400, "parsing 'limit' parameter: strconv.Atoi: parsing \"x\": invalid syntax"},
      {"GET", "qka/log?limit=99999999999999999999", "", "", 400,
       "parsing 'limit' parameter: strconv.Atoi: parsing \"99999999999999999999\": value out of range"},
      {"GET", "qka/log", "", "CorvnetLockLog", 500, "reading log failed: boom"},
      {"POST", "qka/affected-sigs", std::string(2049, 'k'), "", 400, "reading body"},
      {"POST", "qka/affected-sigs", "k", "CorvnetLockAffectedSigs", 500, "boom"},
      {"POST", "qka/generate-recovery-aum", "{\"Keys\":1}", "", 400, "invalid JSON for verifyRequest body"},
      {"POST", "qka/generate-recovery-aum", "{\"ForkFrom\":\"x\"}", "", 400, "decoding fork-from: ..."},
      {"POST", "qka/generate-recovery-aum", "{}", "CorvnetLockGenerateRecoveryAUM", 500, "boom"},
      {"POST", "qka/cosign-recovery-aum", "garbage", "", 400, "decoding AUM"},
      {"POST", "qka/cosign-recovery-aum", std::string(1048577, 'a'), "", 413, "request body too large"},
      {"POST", "qka/cosign-recovery-aum", qkaTestRaw(qkaTestAUM()), "CorvnetLockCosignRecoveryAUM", 500, "boom"},
      {"POST", "qka/submit-recovery-aum", "", "", 400, "decoding AUM"},
      {"POST", "qka/submit-recovery-aum", std::string(1048577, 'a'), "", 413, "request body too large"},
      {"POST", "qka/submit-recovery-aum", qkaTestRaw(qkaTestAUM()), "CorvnetLockSubmitRecoveryAUM", 500, "boom"},
  };
  // Updates read before a failing one do not make the log a success.
  t_.b->lock_log = {{.Change = "add-key", .Raw = {1}}};
  for (const Case& c : cases) {
    // Cut to 40 characters so that a failing row does not print a megabyte of body.
    const std::string name = c.method + " " + c.route + " " + c.body.substr(0, 40);
    if (!c.fail_op.empty()) t_.b->FailWith(c.fail_op, Error::New("boom"));
    // Compared as a difference, since earlier rows with a scripted failure have already added
    // calls to the list.
    const size_t calls_before = t_.b->Calls().size();
    httpserve::CurlReply r = Call(c.method, c.route, c.body);
    EXPECT_EQ(r.code, c.code) << name;
    EXPECT_EQ(r.Header("content-type"), "text/plain; charset=utf-8") << name;
    if (c.text.ends_with("...")) {
      const std::string prefix = c.text.substr(0, c.text.size() - 3);
      // The size test demands some detail after the prefix. "decoding fork-from: " is 20
      // characters, so the body needs at least 22: the prefix, one more character and the newline.
      EXPECT_TRUE(r.body.starts_with(prefix) && r.body.size() > prefix.size() + 1 && r.body.ends_with("\n"))
          << name << ": " << r.body;
    } else {
      EXPECT_EQ(r.body, c.text + "\n") << name;
    }
    // A refused request reaches no operation.
    if (c.fail_op.empty()) {
      EXPECT_EQ(t_.b->Calls().size(), calls_before) << name;
    } else {
      // An empty Error clears the scripted failure; left in place, it would still be armed for
      // later requests to the same operation.
      t_.b->FailWith(c.fail_op, Error());
    }
  }
}

// The GET rows on POST routes would answer 405 if the method were checked first, as "qka/sign"
// does in ErrorRows; here they must answer 403.
TEST_F(QKARoutesCurlTest, PermissionsComeFirst) {
  struct Case {
    std::string method, route, text;
    bool needs_write;
  };
  // The wrong method too: permission is checked before it.
  const std::vector<Case> cases = {
      {"POST", "qka/status", "lock status access denied", false},
      {"GET", "qka/log", "lock log access denied", false},
      {"GET", "qka/affected-sigs", "lock affected-sigs access denied", false},
      {"GET", "qka/verify-deeplink", "signing deeplink verification access denied", false},
      {"GET", "qka/init", "lock init access denied", true},
      {"GET", "qka/sign", "lock sign access denied", true},
      {"GET", "qka/modify", "corvnet-lock modify access denied", true},
      {"GET", "qka/wrap-preauth-key", "corvnet-lock modify access denied", true},
      {"GET", "qka/disable", "corvnet-lock modify access denied", true},
      {"GET", "qka/force-local-disable", "corvnet-lock modify access denied", true},
      {"GET", "qka/generate-recovery-aum", "access denied", true},
      {"GET", "qka/cosign-recovery-aum", "access denied", true},
      {"GET", "qka/submit-recovery-aum", "access denied", true},
  };
  // A reader without write permission, then a caller with neither.
  for (bool read : {true, false}) {
    Serve(read, false);
    for (const Case& c : cases) {
      // A reader is allowed on the four read routes, so the first pass covers the nine write
      // routes and the second all thirteen.
      if (read && !c.needs_write) continue;
      httpserve::CurlReply r = Call(c.method, c.route);
      EXPECT_EQ(r.code, 403) << c.route;
      EXPECT_EQ(r.body, c.text + "\n") << c.route;
    }
  }
  // Has to stay ahead of the permitted requests below, which do reach the backend.
  EXPECT_TRUE(t_.b->Calls().empty());
  // A reader may read.
  Serve(true, false);
  EXPECT_EQ(Call("GET", "qka/status").code, 200);
  EXPECT_EQ(Call("GET", "qka/log").code, 200);
  EXPECT_EQ(Call("POST", "qka/affected-sigs", "k").code, 200);
  EXPECT_EQ(Call("POST", "qka/verify-deeplink", "{}").code, 200);
}

TEST_F(QKARoutesCurlTest, WrapKeysNeverReachTheLog) {
  const key::NLPrivate lock_key = key::NewNLPrivate();
  httpserve::CurlReply r =
      Call("POST", "qka/wrap-preauth-key", "{\"QVKey\":\"qvkey-secret\",\"QKAKey\":\"" + lock_key.MarshalText() + "\"}");
  ASSERT_EQ(r.code, 200);
  t_.b->FailWith("CorvnetLockWrapPreauthKey", Error::New("boom"));
  // QKAKey is absent, so the request is refused with 400 before the scripted failure, which would
  // have answered 500. This puts a refused request in the log beside the successful one.
  EXPECT_EQ(Call("POST", "qka/wrap-preauth-key", "{\"QVKey\":\"qvkey-secret\"}").code, 400);
  const std::vector<std::string> logs = t_.Logs();
  // Without any log lines the loop below would pass without checking anything.
  ASSERT_FALSE(logs.empty());
  // Drops the type prefix, leaving the key digits. Searching for just the first 16 of them also
  // catches a key logged in shortened form.
  const std::string priv_hex = lock_key.MarshalText().substr(std::string_view("nlpriv:").size());
  for (const std::string& l : logs) {
    EXPECT_EQ(l.find("qvkey-secret"), std::string::npos) << l;
    EXPECT_EQ(l.find(priv_hex.substr(0, 16)), std::string::npos) << l;
    // "--QL" joins the preauth key to the rest of the wrapped key, so finding it would mean the
    // reply was logged.
    EXPECT_EQ(l.find("--QL"), std::string::npos) << l;
  }
  EXPECT_NE(logs.front().find("[POST] /localapi/v0/qka/wrap-preauth-key"), std::string::npos) << logs.front();
}

// A body that breaks after a few bytes, as a client that goes away does.
class qkaTestBrokenBody final : public httpapi::Body {
 public:
  // The first call delivers one byte and later calls fail, so the handler sees a read error
  // partway through and not an empty body. The buffer must have room for at least one byte.
  Result<size_t> Read(std::span<uint8_t> buf) override {
    if (sent_) return Error::New("connection reset");
    sent_ = true;
    buf[0] = 'x';
    return size_t{1};
  }
  Error Close() override { return Error(); }

 private:
  bool sent_ = false;
};

// Calls the handler directly, so it needs no curl and can supply a body whose Read fails.
TEST(QKARoutesBodyTest, BrokenRawBodiesAreRefusedBeforeAnyOperation) {
  TestHandler t;
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"qka/disable", "reading secret"},
      {"qka/cosign-recovery-aum", "reading AUM"},
      {"qka/submit-recovery-aum", "reading AUM"},
      {"qka/affected-sigs", "reading body"},
      {"qka/wrap-preauth-key", "invalid JSON body"},
  };
  for (const auto& [route, text] : cases) {
    httpapi::Request r = TestHandler::Req("POST", "/localapi/v0/" + route);
    // Each request needs a fresh body: once sent_ is set, a reused one would fail on its first
    // read.
    r.body = std::make_shared<qkaTestBrokenBody>();
    FlushingRecorder w = t.Do(r);
    EXPECT_EQ(w.rec.code(), 400) << route;
    EXPECT_EQ(w.rec.body(), text + "\n") << route;
  }
  // One check after the loop covers all five routes, since they share the backend.
  EXPECT_TRUE(t.b->Calls().empty());
}

// Status requests while synchronisation replaces the status; run under
// ThreadSanitizer.
TEST(QKARoutesRaceTest, StatusRequestsRacingASync) {
  TestHandler t;
  std::atomic<bool> stop{false};
  std::thread sync([&] {
    // Each round stores a new status whose StateID and Votes both equal i, so the writer keeps
    // replacing the vector of keys while readers encode it.
    for (uint64_t i = 1; !stop.load(); ++i) {
      ipnstate::CorvnetLockStatus st;
      st.Enabled = true;
      st.StateID = i;
      st.TrustedKeys = std::vector<ipnstate::QKAKey>{{.Kind = "25519", .Votes = i}};
      t.b->SetLockStatus(std::move(st));
    }
  });
  std::vector<std::thread> readers;
  // Readers only count successes; the expectation runs once on the main thread after they are
  // joined.
  std::atomic<int> ok{0};
  for (int n = 0; n < 4; ++n) {
    readers.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        FlushingRecorder w = t.Do("GET", "/localapi/v0/qka/status");
        // Counts only a 200 whose body starts as a complete status does.
        if (w.rec.code() == 200 && w.rec.body().starts_with("{\n\t\"Enabled\"")) ok.fetch_add(1);
      }
    });
  }
  // The readers are joined first so that the writer stays active throughout their requests. The
  // flag must then be set before joining the writer, whose loop has no other exit.
  for (std::thread& r : readers) r.join();
  stop.store(true);
  sync.join();
  // Four readers with 50 requests each make 200, so a single bad reply fails the test.
  EXPECT_EQ(ok.load(), 200);
}

}  // namespace
}  // namespace halvern::localapi
