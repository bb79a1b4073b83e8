// Real clients against the handler on a Unix socket: curl for status and a
// followed watch, and the Prometheus text parser for the metrics body.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>

#include "base/basetest/temp_dir.h"
#include "ipn/localapi/localapi_test_util.h"
#include "net/httpserve/httpserve.h"
#include "net/netio/socket.h"

namespace halvern::localapi {
namespace {

// Each test runs a real server on a socket in its own temporary directory. The server's callback
// uses t_, so the server has to go first; TearDown resets it, and as the last member it would also
// be destroyed before t_.
class LocalAPICurlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping here returns from SetUp with server_ still null, which TearDown's reset accepts,
    // and the test body does not run.
    if (!HaveProgram("command -v curl")) GTEST_SKIP() << "curl is not installed";
    // Scripted before the server's tasks exist.
    t_.b->status_fn = [](ipnstate::StatusBuilder& sb) {
      sb.MutateStatus([](ipnstate::Status* st) { st->BackendState = "Running"; });
    };
    Result<std::shared_ptr<netio::Listener>> ln = netio::ListenUnix(dir_ + "/api.sock");
    ASSERT_TRUE(ln.ok()) << ln.error().Message();
    server_ = std::make_unique<httpserve::Server>(
        *ln, [this](httpapi::ResponseWriter& w, const httpapi::Request& r) { t_.h.ServeHTTP(w, r); });
  }
  void TearDown() override { server_.reset(); }
  std::string Curl(const std::string& args) const {
    // The time limit keeps a stuck request from hanging the test for longer than a minute.
    return "curl -sS --max-time 60 --unix-socket '" + dir_ + "/api.sock' " + args;
  }
  static std::string Run(const std::string& cmd) { return CommandOutput(cmd); }

  TestHandler t_;
  const basetest::TempDir tmp_{"localapi-curl"};
  // Initialised from tmp_, so it must be declared after it.
  const std::string dir_ = tmp_.str();
  std::unique_ptr<httpserve::Server> server_;
};

TEST_F(LocalAPICurlTest, Status) {
  const std::string out = Run(Curl("http://local-corvaned.sock/localapi/v0/status"));
  EXPECT_NE(out.find("\"BackendState\": \"Running\""), std::string::npos) << out;
  // A browser-made request is refused.
  EXPECT_EQ(Run(Curl("-H 'Origin: http://evil.example' http://local-corvaned.sock/localapi/v0/status")),
            "invalid localapi request\n");
}

TEST_F(LocalAPICurlTest, WatchLinesArriveAsPublished) {
  // With -N curl does not buffer its output, so a line can be read while the stream is still open.
  FILE* curl = popen(Curl("-N http://local-corvaned.sock/localapi/v0/watch-ipn-bus").c_str(), "r");
  ASSERT_NE(curl, nullptr);
  // Publishing before the watch is registered could lose the first message and leave fgets
  // waiting.
  ASSERT_TRUE(t_.b->WaitWatchers(1));
  char line[4096];
  // The second message is published only after the first has been read, which shows that a line
  // arrives without waiting for more data.
  for (const char* msg : {"first", "second"}) {
    ipn::Notify n;
    n.ErrMessage = msg;
    t_.b->Publish(n);
    ASSERT_NE(std::fgets(line, sizeof(line), curl), nullptr) << msg;
    EXPECT_NE(std::string(line).find(std::string("\"ErrMessage\":\"") + msg + "\""), std::string::npos) << line;
  }
  // This must come before pclose, which waits for curl to exit.
  server_.reset();  // ends the stream
  pclose(curl);
}

TEST_F(LocalAPICurlTest, MetricsParseAsPrometheusText) {
  const std::string py = "/usr/bin/python3";
  if (!HaveProgram(py + " -c 'import prometheus_client'")) GTEST_SKIP() << "python3-prometheus-client missing";
  const std::string script = dir_ + "/parse.py";
  // The temporary stream closes at the end of this statement, so the script is complete on disk
  // before Python runs it.
  std::ofstream(script) << "import sys\n"
                           "from prometheus_client.parser import text_string_to_metric_families\n"
                           "names = [f.name for f in text_string_to_metric_families(sys.stdin.read())]\n"
                           "print('localapi_debugmetric_requests' in names, len(names) > 0)\n";
  // The redirect applies to Python alone; a traceback then lands in the output and shows up in the
  // failed comparison.
  const std::string out =
      Run(Curl("http://local-corvaned.sock/localapi/v0/metrics") + " | " + py + " '" + script + "' 2>&1");
  EXPECT_EQ(out, "True True\n");
}

}  // namespace
}  // namespace halvern::localapi
