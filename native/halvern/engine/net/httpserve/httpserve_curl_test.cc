// curl against the streaming server on a Unix socket: what a real client
// makes of flushed lines and of a chunked upload echoed back.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "base/basetest/temp_dir.h"
#include "net/httpserve/httpserve.h"
#include "net/httpserve/httpserve_test_util.h"
#include "net/httpserve/stream_test_util.h"
#include "net/netio/socket.h"

namespace halvern::httpserve {
namespace {

class CurlUnixTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!HaveCurl()) GTEST_SKIP() << "curl is not installed";
  }
  void TearDown() override { server_.reset(); }
  void Serve(httpapi::Handler h) {
    Result<std::shared_ptr<netio::Listener>> ln = netio::ListenUnix(Socket());
    ASSERT_TRUE(ln.ok()) << ln.error().Message();
    server_ = std::make_unique<Server>(*ln, std::move(h));
  }
  std::string Socket() const { return dir_ + "/http.sock"; }
  std::string CurlCommand(const std::string& args) const {
    return "curl -sS --max-time 60 --unix-socket '" + Socket() + "' " + args;
  }
  // The first word sha256sum prints for a file.
  static std::string Sum(const std::string& path) {
    FILE* p = popen(("sha256sum '" + path + "'").c_str(), "r");
    char buf[128] = {};
    if (p == nullptr || std::fgets(buf, sizeof(buf), p) == nullptr) return "none";
    pclose(p);
    return std::string(buf).substr(0, 64);
  }

  const basetest::TempDir tmp_{"httpserve-curl"};
  const std::string dir_ = tmp_.str();
  std::unique_ptr<Server> server_;
};

// curl -N prints each line as it arrives; the handler writes the next line
// only once the test has read the previous one from curl's output.
TEST_F(CurlUnixTest, StreamedLinesReachCurlOneByOne) {
  std::vector<DoneChan> printed = {DoneChan(0), DoneChan(0), DoneChan(0)};
  Serve([&](httpapi::ResponseWriter& w, const httpapi::Request&) {
    w.Header().Set("Content-Type", "application/json");
    for (size_t k = 0; k < printed.size(); ++k) {
      w.Write("{\"n\":" + std::to_string(k) + "}\n");
      if (w.flusher()->Flush() || !AwaitLatch(printed[k], "curl to print a line")) return;
    }
  });
  FILE* curl = popen(CurlCommand("-N http://local/watch").c_str(), "r");
  ASSERT_NE(curl, nullptr);
  char line[256];
  for (size_t k = 0; k < printed.size(); ++k) {
    ASSERT_NE(std::fgets(line, sizeof(line), curl), nullptr) << "line " << k;
    EXPECT_EQ(std::string(line), "{\"n\":" + std::to_string(k) + "}\n");
    printed[k].Close();
  }
  EXPECT_EQ(std::fgets(line, sizeof(line), curl), nullptr);
  EXPECT_EQ(pclose(curl), 0);
  // The handler's task is done with the latches once the server is gone.
  server_.reset();
}

// curl -T - uploads stdin chunked; the handler streams it back as it reads,
// and the echo is byte for byte the file.
TEST_F(CurlUnixTest, ChunkedUploadIsEchoedIntact) {
  constexpr size_t kSize = 3 * 1024 * 1024 + 17;
  const std::string in = dir_ + "/in", out = dir_ + "/out";
  {
    std::mt19937 rng(59);
    std::string data(kSize, '\0');
    for (char& c : data) c = static_cast<char>(rng());
    std::ofstream(in, std::ios::binary) << data;
  }
  // Set by the handler's task; curl's exit is no ordering the race checker sees.
  std::atomic<int64_t> announced{0};
  std::atomic<size_t> echoed{0};
  Serve([&](httpapi::ResponseWriter& w, const httpapi::Request& r) {
    announced = r.content_length;
    std::vector<uint8_t> buf(64 * 1024);
    for (Result<size_t> n; (n = r.body->Read(buf)).ok();) {
      w.Write(std::string_view(reinterpret_cast<const char*>(buf.data()), *n));
      echoed += *n;
    }
  });
  const std::string cmd = CurlCommand("-T - -o '" + out + "' http://local/echo < '" + in + "'");
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  EXPECT_EQ(announced, -1);
  EXPECT_EQ(echoed, kSize);
  EXPECT_EQ(Sum(out), Sum(in));
}

}  // namespace
}  // namespace halvern::httpserve
