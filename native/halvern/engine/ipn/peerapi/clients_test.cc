// Real HTTP clients against one loopback listener: curl over HTTP/1.1 and
// HTTP/2 with prior knowledge, nghttp with concurrent streams.
#include <gtest/gtest.h>

#include "ipn/peerapi/peerapi_test_util.h"
#include "net/netio/socket.h"

namespace halvern::peerapi {
namespace {

using testing::FakeBackend;
using testing::HaveCommand;
using testing::RunCommand;

// Starts a fresh server on a loopback listener for each test and closes the listener afterwards.
class PeerAPIClientsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::tie(ps_, ln_) = testing::StartLoopbackServer(b_);
    // A fatal failure here skips the test body, which would otherwise dereference a null listener
    // in url(). TearDown still runs, hence its own null check.
    ASSERT_TRUE(ln_);
  }
  void TearDown() override {
    if (ln_) ln_->Close();
  }
  std::string url(const std::string& path = "/") const { return ln_->urlStr + path; }

  std::shared_ptr<FakeBackend> b_ = std::make_shared<FakeBackend>();
  std::shared_ptr<Server> ps_;
  std::shared_ptr<Listener> ln_;
};

// The angle brackets in the owner's name must arrive as HTML entities.
constexpr std::string_view kHelloLine = "<h1>Hello, Ann &lt;Owner&gt; (127.0.0.1)</h1>";

TEST_F(PeerAPIClientsTest, CurlBothProtocolsGetTheHelloPage) {
  if (!HaveCommand("curl")) GTEST_SKIP() << "curl is not installed";
  for (const char* proto : {"--http1.1", "--http2-prior-knowledge"}) {
    SCOPED_TRACE(proto);
    // With -i the status line joins the body in the output, and 2>&1 adds curl's own errors, so a
    // failed check prints the cause.
    auto [rc, out] =
        RunCommand(std::string("curl -sS --max-time 30 -i ") + proto + " '" + url() + "' 2>&1");
    EXPECT_EQ(rc, 0) << out;
    // HTTP/2 has no minor version in curl's status line, so the expected text differs by protocol.
    EXPECT_NE(out.find(std::string(proto) == "--http1.1" ? "HTTP/1.1 200" : "HTTP/2 200"), std::string::npos) << out;
    EXPECT_NE(out.find(kHelloLine), std::string::npos) << out;
    EXPECT_NE(out.find("<p>You are the owner of this node."), std::string::npos) << out;
  }
  // A browser-like Referer is refused on either protocol.
  auto [rc, out] = RunCommand("curl -sS --max-time 30 --http2-prior-knowledge -H 'Referer: http://x/' -w '%{http_code}' '" +
                              url() + "' 2>&1");
  // Without -i the output is the refusal body, its newline, then the status code appended by -w.
  EXPECT_EQ(out, "invalid peerapi request\n403");
}

TEST_F(PeerAPIClientsTest, NghttpConcurrentStreams) {
  if (!HaveCommand("nghttp")) GTEST_SKIP() << "nghttp is not installed";
  // The option -m 10 requests the same URL ten times, and timeout ends a client that hangs.
  auto [rc, out] = RunCommand("timeout 30 nghttp -v -m 10 '" + url() + "' 2>&1");
  EXPECT_EQ(rc, 0) << out;
  size_t statuses = 0, hellos = 0;
  // Stepping p past each match's start lets the search move on; otherwise it would find the same
  // match forever.
  for (size_t p = 0; (p = out.find(":status: 200", p)) != std::string::npos; p++) statuses++;
  for (size_t p = 0; (p = out.find(kHelloLine, p)) != std::string::npos; p++) hellos++;
  EXPECT_EQ(statuses, 10u) << out;
  EXPECT_EQ(hellos, 10u) << out;
  // The ten requests went out on ten streams of one connection.
  EXPECT_NE(out.find("stream_id=19"), std::string::npos) << out;
}

}  // namespace
}  // namespace halvern::peerapi
