/*
 * Checks the HTTP error type, the error writer, the browser headers and the debug access rules.
 * Responses go to an in-memory recorder, whose status, body and sent headers are then compared.
 * The access tests share a fixture that writes a key file and sets two knobs before each test and
 * clears the knobs afterwards. The trusted networks cannot be varied that way, because the process
 * parses them once, so the malformed case runs in a child process.
 */
#include "qvweb/qvweb.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "base/basetest/temp_dir.h"
#include "envknob/envknob.h"

namespace halvern::qvweb {
namespace {

// The trusted networks are read once per process, so they are fixed before
// any test runs.
[[maybe_unused]] const bool kTrusted = (setenv("QV_DEBUG_TRUSTED_CIDRS", " 10.0.0.0/8 ,, 192.168.1.0/24 ", 1), true);

// Covers the quoting of the message, the nil form of a missing cause, and lookups in both
// directions: Is reaches the cause through Unwrap, and As finds the HTTPError beneath an outer
// wrap.
TEST(HTTPErrorTest, TextAndCause) {
  Error cause = Error::New("disk full");
  Error e = MakeError<HTTPError>(500, "could not \"save\"", cause);
  EXPECT_EQ(e.Message(), "httperror{500, \"could not \\\"save\\\"\", disk full}");
  EXPECT_TRUE(Is(e, cause));
  EXPECT_EQ(MakeError<HTTPError>(404, "nope").Message(), "httperror{404, \"nope\", <nil>}");
  ASSERT_NE(As<HTTPError>(Errorf("wrapped: %w", e)), nullptr);
  EXPECT_EQ(As<HTTPError>(Errorf("wrapped: %w", e))->Code, 500);
}

// HTTPStatuser does not derive from the error base, so this type inherits from both; As then has
// to find the second base of an object held as an error.
class StatusErr final : public ErrorImpl, public HTTPStatuser {
 public:
  std::string Message() const override { return "teapot"; }
  HTTPError HTTPStatus() const override { return HTTPError(418, "short and stout"); }
};

TEST(HTTPErrorTest, StatuserIsFoundInTheChain) {
  Error e = Errorf("outer: %w", MakeError<StatusErr>());
  const HTTPStatuser* s = As<HTTPStatuser>(e);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->HTTPStatus().Code, 418);
}

TEST(WriteHTTPErrorTest, Responses) {
  {
    httpapi::ResponseRecorder w;
    // A default request carries no request ID, so the body is the message and one newline.
    WriteHTTPError(w, httpapi::Request{}, HTTPError(400, "bad input"));
    EXPECT_EQ(w.code(), 400);
    EXPECT_EQ(w.body(), "bad input\n");
    EXPECT_EQ(w.sent_header().Get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(w.sent_header().Get("X-Content-Type-Options"), "nosniff");
  }
  {
    httpapi::Request r;
    r.ctx = RequestIDKey().WithValue(Background(), RequestID{"REQ-1"});
    httpapi::Header extra;
    extra.Set("Retry-After", "5");
    httpapi::ResponseRecorder w;
    // The empty braces pass a nil cause, which skips the abort check and leaves room for the extra
    // headers.
    WriteHTTPError(w, r, HTTPError(503, "busy", {}, extra));
    EXPECT_EQ(w.body(), "busy\nREQ-1\n");
    EXPECT_EQ(w.sent_header().Get("Retry-After"), "5");
  }
  {
    // A JSON answer gets neither the newline nor the request ID.
    httpapi::Request r;
    r.ctx = RequestIDKey().WithValue(Background(), RequestID{"REQ-2"});
    httpapi::Header json;
    // Lower case on purpose: the field has to replace the default Content-Type although the
    // spelling differs, or the answer would still count as plain text.
    json.Set("content-type", "application/json");
    httpapi::ResponseRecorder w;
    WriteHTTPError(w, r, HTTPError(409, "{\"error\":\"conflict\"}", {}, json));
    EXPECT_EQ(w.code(), 409);
    EXPECT_EQ(w.body(), "{\"error\":\"conflict\"}");
    EXPECT_EQ(w.sent_header().Get("Content-Type"), "application/json");
  }
}

// Two separate reasons for silence: the first request's context has ended, and the second has a
// live context but an error whose cause wraps the abort marker. Checking wrote_header shows that
// not even a status was sent.
TEST(WriteHTTPErrorTest, NothingAfterCancelOrAbort) {
  auto [ctx, cancel] = WithCancel(Background());
  cancel();
  httpapi::Request r;
  r.ctx = ctx;
  httpapi::ResponseRecorder w1;
  WriteHTTPError(w1, r, HTTPError(500, "late"));
  EXPECT_FALSE(w1.wrote_header());
  EXPECT_EQ(w1.body(), "");

  httpapi::ResponseRecorder w2;
  WriteHTTPError(w2, httpapi::Request{}, HTTPError(500, "x", Errorf("gave up: %w", httpapi::ErrAbortHandler())));
  EXPECT_FALSE(w2.wrote_header());
}

TEST(BrowserHeadersTest, Values) {
  httpapi::ResponseRecorder w;
  // Set beforehand to show that the helper replaces a value. Comparing the full value list below
  // would catch a second value added beside the old one.
  w.Header().Set("X-Frame-Options", "SAMEORIGIN");
  AddBrowserHeaders(w);
  const httpapi::Header& h = w.Header();
  EXPECT_EQ(h.Get("Strict-Transport-Security"), "max-age=63072000; includeSubDomains");
  EXPECT_EQ(h.Get("Content-Security-Policy"),
            "default-src 'self'; frame-ancestors 'none'; form-action 'self'; base-uri 'self'; "
            "block-all-mixed-content; object-src 'none'");
  EXPECT_EQ(h.Values("X-Frame-Options"), std::vector<std::string>{"DENY"});
  EXPECT_EQ(h.Get("X-Content-Type-Options"), "nosniff");
}

// The temporary directory is declared before the path built from it, since members are initialized
// in that order.
class DebugAccessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The blanks and the newline around the key exercise the trimming. The unnamed stream is
    // destroyed at the end of this statement, so the file is written and closed before a test
    // reads it.
    std::ofstream(key_path_) << "  s3cret-key\n";
    envknob::Setenv("QV_DEBUG_KEY_PATH", key_path_.string());
    envknob::Setenv("QV_ALLOW_DEBUG_IP", "203.0.113.9");
  }
  void TearDown() override {
    // Knobs belong to the whole process, so they are emptied here to keep one test's settings out
    // of the next; an empty path turns the key check off.
    envknob::Setenv("QV_DEBUG_KEY_PATH", "");
    envknob::Setenv("QV_ALLOW_DEBUG_IP", "");
  }
  const basetest::TempDir tmp_{"qvweb-debugkey"};
  const std::filesystem::path key_path_ = tmp_ / "key";
};

TEST_F(DebugAccessTest, Rules) {
  struct Case {
    const char* method;
    const char* remote;
    const char* query;
    const char* xff;
    bool want;
  };
  const Case cases[] = {
      {"GET", "127.0.0.1:1234", "", "", true},
      {"GET", "[::1]:80", "", "", true},
      {"GET", "127.0.0.1:1234", "", "198.51.100.1", false},           // forwarded: refused...
      {"GET", "127.0.0.1:1234", "debugkey=s3cret-key", "198.51.100.1", true},  // ...unless the key is right
      {"GET", "198.51.100.7:1", "debugkey=s3cret-key", "", true},
      {"GET", "198.51.100.7:1", "debugkey=s3cret-ke", "", false},
      {"GET", "198.51.100.7:1", "debugkey=s3cret-key%0A", "", false},  // the file's newline is trimmed, not the key's
      {"POST", "198.51.100.7:1", "debugkey=s3cret-key", "", false},   // POST is judged by address
      {"POST", "127.0.0.1:9", "debugkey=wrong", "", true},
      {"GET", "100.64.0.5:41641", "", "", true},                     // mesh address
      {"GET", "[fd7a:115c:a1e0::1]:80", "", "", true},
      {"GET", "100.115.92.5:1", "", "", false},                      // ChromeOS VM range is not mesh
      {"GET", "203.0.113.9:443", "", "", true},                      // QV_ALLOW_DEBUG_IP
      {"GET", "10.20.30.40:1", "", "", true},                        // trusted networks
      {"GET", "192.168.1.77:1", "", "", true},
      {"GET", "192.168.2.77:1", "", "", false},
      {"GET", "no-port", "", "", false},
      {"GET", "host.example:80", "", "", false},
      {"GET", "", "", "", false},
  };
  for (const Case& c : cases) {
    httpapi::Request r;
    r.method = c.method;
    r.remote_addr = c.remote;
    r.raw_query = c.query;
    // An empty string in the table means that the header is left out.
    if (*c.xff) r.header.Set("X-Forwarded-For", c.xff);
    EXPECT_EQ(AllowDebugAccess(r), c.want) << c.method << " " << c.remote << " " << c.query << " " << c.xff;
  }
}

// A key file that cannot be opened counts as no match rather than as an error, so the outcome
// depends on the peer: the outside address is refused, and loopback is allowed with the same
// query.
TEST_F(DebugAccessTest, MissingKeyFileFailsOnlyTheKeyStep) {
  envknob::Setenv("QV_DEBUG_KEY_PATH", "/nonexistent/debug.key");
  httpapi::Request r;
  r.remote_addr = "198.51.100.7:1";
  r.raw_query = "debugkey=s3cret-key";
  EXPECT_FALSE(AllowDebugAccess(r));
  r.remote_addr = "127.0.0.1:1";
  EXPECT_TRUE(AllowDebugAccess(r));
}

TEST(TrustedCIDRsTest, Parse) {
  auto nets = qvweb_internal::ParseTrustedCIDRs(" 10.0.0.0/8 ,, 192.168.1.0/24 ");
  ASSERT_TRUE(nets.ok());
  // The piece between the two commas is empty and is skipped, which leaves two networks.
  ASSERT_EQ(nets->size(), 2u);
  EXPECT_EQ((*nets)[1].String(), "192.168.1.0/24");
  EXPECT_TRUE(qvweb_internal::ParseTrustedCIDRs("").ok());
  auto bad = qvweb_internal::ParseTrustedCIDRs("10.0.0.0/8, 10.1.2.3");
  ASSERT_FALSE(bad.ok());
  // Compares only the start of the message, so the wording of the prefix parser's own error stays
  // free.
  EXPECT_EQ(bad.error().Message().rfind("invalid CIDR in QV_DEBUG_TRUSTED_CIDRS: \"10.1.2.3\": ", 0), 0u)
      << bad.error().Message();
}

TEST(TrustedCIDRsDeathTest, MalformedKnobEndsTheProcess) {
  // This style runs the test binary again for the child, which starts with the network list not
  // yet parsed. A plain fork could inherit a list that earlier tests had loaded, and the bad knob
  // would go unread.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The peer has to pass the forwarding, parsing, loopback and single-address rules without a
  // decision, because only then is the network knob read. If the call returned, the child would
  // not exit with status 1 and the test would fail.
  EXPECT_EXIT(
      {
        envknob::Setenv("QV_DEBUG_TRUSTED_CIDRS", "bogus");
        httpapi::Request r;
        r.remote_addr = "198.51.100.1:1";
        AllowDebugAccess(r);
      },
      ::testing::ExitedWithCode(1), "invalid CIDR in QV_DEBUG_TRUSTED_CIDRS: \"bogus\"");
}

// Covers two empty texts, a difference in the last byte, and a pair where one text is a prefix of
// the other, which the length check has to reject.
TEST(ConstantTimeEqualTest, Basics) {
  EXPECT_TRUE(qvweb_internal::ConstantTimeEqual("", ""));
  EXPECT_TRUE(qvweb_internal::ConstantTimeEqual("abc", "abc"));
  EXPECT_FALSE(qvweb_internal::ConstantTimeEqual("abc", "abd"));
  EXPECT_FALSE(qvweb_internal::ConstantTimeEqual("abc", "abcd"));
}

}  // namespace
}  // namespace halvern::qvweb
