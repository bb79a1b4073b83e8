// The server against reference HTTP/2 clients over loopback TCP: curl with
// prior knowledge, nghttp and the h2load load generator.
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "base/sprintf.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "net/http2serve/server.h"
#include "net/netio/socket.h"
#include "platform/nstest/nstest.h"
#include "runtime/chan.h"
#include "runtime/task.h"

namespace halvern::http2serve {
namespace {

using ::testing::HasSubstr;

// Empty when every tool is on PATH, else the missing one's name.
std::string MissingTool(const std::vector<std::string>& tools) {
  const char* path = std::getenv("PATH");
  for (const std::string& tool : tools) {
    bool found = false;
    std::string dirs = path ? path : "";
    for (size_t start = 0; start <= dirs.size() && !found;) {
      size_t end = dirs.find(':', start);
      if (end == std::string::npos) end = dirs.size();
      found = access((dirs.substr(start, end - start) + "/" + tool).c_str(), X_OK) == 0;
      start = end + 1;
    }
    if (!found) return tool;
  }
  return "";
}

// Held by the streaming handler until the test lets the second piece go.
Chan<Unit>& SecondPiece() {
  static Chan<Unit>& c = *new Chan<Unit>(1);
  return c;
}

void InteropHandler(Request r, std::shared_ptr<ResponseWriter> w) {
  httpapi::Header h;
  h.Set("Content-Type", "text/plain");
  if (r.path == "/stream") {
    (void)w->WriteHeader(200, h);
    (void)w->Write("first\n");
    SecondPiece().Recv();
    (void)w->Write("second\n");
  } else if (r.path == "/echo") {
    (void)w->WriteHeader(200, h);
    (void)w->Write(Sprintf("%s %s %d\n", r.method, r.FormValue("q"), static_cast<int>(r.content_length)));
  } else {
    (void)w->WriteHeader(200, h);
    (void)w->Write("hello\n");
  }
  (void)w->End();
}

std::string ReadTextFile(const std::string& path) {
  std::ifstream f(path);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

class Http2ServeInterop : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string tool = MissingTool({"curl", "nghttp", "h2load"}); !tool.empty()) {
      GTEST_SKIP() << "HTTP/2 interop tests skipped: " << tool << " not installed (scripts/setup)";
    }
    Result<std::shared_ptr<netio::Listener>> ln = netio::ListenTCP(netip::MustParseAddrPort("127.0.0.1:0"));
    ASSERT_TRUE(ln.ok()) << ln.error().Message();
    ln_ = *ln;
    url_ = Sprintf("http://%s", ln_->LocalAddr().String());
    serve_ = Go("h2-serve-test", [this] { (void)srv_.Serve(ln_); });
  }
  void TearDown() override {
    // Frees a streaming handler a failed test left waiting.
    (void)SecondPiece().TrySend(Unit{});
    if (ln_) srv_.Close();
  }

  Server srv_{InteropHandler};
  std::shared_ptr<netio::Listener> ln_;
  std::string url_;
  Task serve_;
};

TEST_F(Http2ServeInterop, CurlWithPriorKnowledge) {
  std::string out;
  Error err = nstest::Run({"curl", "-sS", "--http2-prior-knowledge", url_ + "/echo?q=a+b"}, &out);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(out, "GET a b 0\n");

  err = nstest::Run({"curl", "-sS", "--http2-prior-knowledge", "--data-binary", "12345", url_ + "/echo"}, &out);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(out, "POST  5\n");
}

// curl prints the first piece before the handler writes the second.
TEST_F(Http2ServeInterop, StreamedResponseArrivesPieceByPiece) {
  (void)SecondPiece().TryRecv(nullptr);
  const std::string out_path = ::testing::TempDir() + "/h2serve-stream-" + nstest::UniqueSuffix();
  Result<nstest::Process> curl = nstest::Process::Start(
      {"curl", "-sS", "-N", "--http2-prior-knowledge", url_ + "/stream"}, {.stdout_path = out_path});
  ASSERT_TRUE(curl.ok()) << curl.error().Message();
  std::string seen;
  // A quiet machine shows the piece within milliseconds; this bound only
  // guards against a hang.
  for (int i = 0; i < 3000 && seen.empty(); ++i) {
    seen = ReadTextFile(out_path);
    if (seen.empty()) usleep(10000);
  }
  EXPECT_EQ(seen, "first\n");
  SecondPiece().Send(Unit{});
  EXPECT_EQ(curl->Wait(60), 0);
  EXPECT_EQ(ReadTextFile(out_path), "first\nsecond\n");
  unlink(out_path.c_str());
}

TEST_F(Http2ServeInterop, BodyOverLimitIs413) {
  std::string body_path = ::testing::TempDir() + "/h2serve-big-" + nstest::UniqueSuffix();
  ASSERT_FALSE(nstest::Run({"truncate", "-s", "2M", body_path}));
  std::string out;
  Error err = nstest::Run({"curl", "-sS", "--http2-prior-knowledge", "-o", "/dev/null", "-w", "%{http_code}",
                           "--data-binary", "@" + body_path, url_ + "/echo"},
                          &out);
  unlink(body_path.c_str());
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(out, "413");
}

TEST_F(Http2ServeInterop, NghttpSeesFramesAndSettings) {
  std::string out;
  Error err = nstest::Run({"nghttp", "-v", url_ + "/"}, &out);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_THAT(out, HasSubstr("SETTINGS_MAX_CONCURRENT_STREAMS(0x03):250"));
  EXPECT_THAT(out, HasSubstr(":status: 200"));
  EXPECT_THAT(out, HasSubstr("hello"));
}

TEST_F(Http2ServeInterop, H2loadAllSucceed) {
  std::string out;
  Error err = nstest::Run({"h2load", "-n", "20000", "-c", "50", "-m", "20", url_ + "/"}, &out,
                          nstest::RunOptions{.timeout_seconds = 180});
  ASSERT_FALSE(err) << err.Message();
  EXPECT_THAT(out, HasSubstr("20000 succeeded, 0 failed, 0 errored"));
}

// A client that sends no HTTP/2 preface gets GOAWAY and its connection
// closed; the clients of h2load, running meanwhile, are not touched.
TEST_F(Http2ServeInterop, BrokenPrefaceClosesOnlyItsConnection) {
  std::string out;
  std::atomic<bool> done{false};
  Error load_err;
  Task load = Go("h2load", [&] {
    load_err = nstest::Run({"h2load", "-n", "20000", "-c", "10", "-m", "10", url_ + "/"}, &out,
                           nstest::RunOptions{.timeout_seconds = 180});
    done = true;
  });
  int broken = 0;
  do {
    Result<std::shared_ptr<netio::Conn>> c = netio::DialTCP(Background(), ln_->LocalAddr().ip);
    ASSERT_TRUE(c.ok()) << c.error().Message();
    ASSERT_TRUE((*c)->Write(std::string_view("GET / HTTP/1.1\r\nHost: x\r\n\r\n")).ok());
    std::string got;
    uint8_t buf[512];
    for (;;) {
      Result<size_t> n = (*c)->Read(buf);
      if (!n.ok()) break;
      got.append(reinterpret_cast<char*>(buf), *n);
    }
    // The server's SETTINGS, then GOAWAY (frame type 7) with PROTOCOL_ERROR.
    ASSERT_GE(got.size(), 17u);
    EXPECT_NE(got.find(std::string("\x00\x00\x08\x07\x00", 5)), std::string::npos);
    ++broken;
  } while (!done && broken < 50);
  load.Join();
  ASSERT_FALSE(load_err) << load_err.Message();
  EXPECT_THAT(out, HasSubstr("20000 succeeded, 0 failed, 0 errored"));
}

}  // namespace
}  // namespace halvern::http2serve
