// The multiplexed client against nghttpd, the reference HTTP/2 server,
// with prior knowledge over loopback TCP.
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <string>

#include "base/sprintf.h"
#include "gtest/gtest.h"
#include "net/httpclient/http2.h"
#include "net/netio/socket.h"
#include "platform/nstest/nstest.h"
#include "runtime/task.h"

namespace halvern::httpclient::http2 {
namespace {

// The peak resident set of this process, in KiB.
int64_t PeakRSSKiB() {
  std::ifstream f("/proc/self/status");
  for (std::string line; std::getline(f, line);) {
    // The value follows the six characters of "VmHWM:". For "VmHWM:   20480 kB", stoll skips the
    // blanks, stops at " kB" and returns 20480.
    if (line.rfind("VmHWM:", 0) == 0) return std::stoll(line.substr(6));
  }
  return -1;
}

// Gives each test its own nghttpd process, document root and single client connection. SetUp may
// stop at a skip or a failed assertion and TearDown still runs, so the members must be fit for
// cleanup at any point.
class H2ClientNghttpd : public ::testing::Test {
 protected:
  void SetUp() override {
    if (access("/usr/sbin/nghttpd", X_OK) != 0) GTEST_SKIP() << "nghttpd not installed (scripts/setup)";
    dir_ = ::testing::TempDir() + "/h2c-docroot-" + nstest::UniqueSuffix();
    ASSERT_FALSE(nstest::Run({"mkdir", "-p", dir_}));
    std::ofstream(dir_ + "/small") << "small body\n";
    // Zeros without disk: nghttpd reads them from the page cache.
    ASSERT_FALSE(nstest::Run({"truncate", "-s", "256M", dir_ + "/big"}));
    // A port the kernel just handed out, for nghttpd to take.
    Result<std::shared_ptr<netio::Listener>> probe = netio::ListenTCP(netip::MustParseAddrPort("127.0.0.1:0"));
    ASSERT_TRUE(probe.ok());
    // Taken before the listener closes, since the same address goes to nghttpd's command line and
    // to the dial loop.
    addr_ = (*probe)->LocalAddr().ip;
    (void)(*probe)->Close();
    Result<nstest::Process> p = nstest::Process::Start(
        {"/usr/sbin/nghttpd", "--no-tls", "-a", "127.0.0.1", "-d", dir_, std::to_string(addr_.port())});
    ASSERT_TRUE(p.ok()) << p.error().Message();
    server_ = std::move(*p);
    std::tie(ctx_, cancel_) = WithTimeout(Background(), 120 * kSecond);
    // Stops at the first successful dial. With 10 ms between up to 500 tries, the sleeps add up to
    // about 5 s at most.
    for (int i = 0; i < 500 && !conn_; ++i) {
      Result<std::shared_ptr<netio::Conn>> c = netio::DialTCP(ctx_, addr_);
      if (c.ok()) conn_ = *c;
      else usleep(10000);  // nghttpd is still starting
    }
    ASSERT_TRUE(conn_) << "nghttpd did not listen on " << addr_.String();
    Result<std::shared_ptr<ClientConn>> cc = ClientConn::New(conn_);
    ASSERT_TRUE(cc.ok());
    cc_ = *cc;
  }
  void TearDown() override {
    // Drops the fixture's reference while the server still runs; if it is the last one, the
    // destructor closes the connection and waits for the reader task.
    cc_.reset();
    server_.Stop();
    cancel_();
    if (!dir_.empty()) (void)nstest::Run({"rm", "-rf", dir_});
  }

  Result<Response> Get(const std::string& path) {
    HV_ASSIGN_OR_RETURN(Request req, NewRequest(ctx_, "GET", Sprintf("http://%s%s", addr_.String(), path)));
    req.url.scheme = "http";
    return cc_->RoundTrip(req);
  }

  std::string dir_;
  netip::AddrPort addr_;
  nstest::Process server_;
  Context ctx_;
  // A no-op until SetUp replaces it, so TearDown can call it after a skip.
  CancelFunc cancel_ = [] {};
  std::shared_ptr<netio::Conn> conn_;
  std::shared_ptr<ClientConn> cc_;
};

TEST_F(H2ClientNghttpd, TwentyConcurrentRequestsOnOneConnection) {
  std::atomic<int> ok{0};
  {
    // The tasks capture `ok` by reference, and the count is read only after this scope has
    // destroyed the group, which waits for them.
    TaskGroup g;
    for (int i = 0; i < 20; ++i) {
      g.Go("h2c-get", [&] {
        Result<Response> res = Get("/small");
        if (!res.ok() || res->status_code != 200) return;
        Result<std::string> body = ReadAll(*res->body, 1 << 10);
        if (body.ok() && *body == "small body\n") ++ok;
      });
    }
  }
  EXPECT_EQ(ok, 20);
}

TEST_F(H2ClientNghttpd, HugeBodyReadInBoundedMemory) {
  // The kernel's figure is a peak that does not fall as memory is freed, so only growth beyond
  // this baseline counts.
  const int64_t before = PeakRSSKiB();
  Result<Response> res = Get("/big");
  ASSERT_TRUE(res.ok()) << res.error().Message();
  ASSERT_EQ(res->status_code, 200);
  std::vector<uint8_t> buf(64 << 10);
  int64_t total = 0;
  for (;;) {
    Result<size_t> n = res->body->Read(buf);
    if (!n.ok()) {
      // Only EOF is a complete body; a reset stream or lost connection fails here.
      ASSERT_EQ(n.error(), netio::ErrEOF()) << n.error().Message();
      break;
    }
    total += static_cast<int64_t>(*n);
  }
  EXPECT_EQ(total, int64_t{256} << 20);
  const int64_t grew = PeakRSSKiB() - before;
  std::printf("peak resident set grew by %lld KiB while reading 256 MiB\n", static_cast<long long>(grew));
  // The buffers are bounded by the windows (16 MiB at most); the whole body
  // held in memory would be 256 MiB.
  EXPECT_LT(grew, 64 << 10);
}

}  // namespace
}  // namespace halvern::httpclient::http2
