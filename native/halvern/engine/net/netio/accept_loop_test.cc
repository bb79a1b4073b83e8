#include "base/basetest/sanitizers.h"
#include "net/netio/accept_loop.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <deque>
#include <string>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "net/netio/conn.h"
#include "net/netio/fd.h"
#include "net/netio/open_file_limit.h"
#include "net/netio/server_test_util.h"
#include "net/netio/socket.h"
#include "runtime/context.h"
#include "runtime/task.h"

namespace halvern::netio {
namespace {

using std::chrono::milliseconds;

// Fails Accept with the queued errors, then reports closed.
class ScriptedListener {
 public:
  explicit ScriptedListener(std::deque<Error> errors) : errors_(std::move(errors)) {}
  Result<std::shared_ptr<Conn>> Accept() {
    if (errors_.empty()) return ErrClosed();
    Error e = errors_.front();
    errors_.pop_front();
    return e;
  }

 private:
  std::deque<Error> errors_;
};

TEST(AcceptBackoffTest, FailuresBackOffDoublingAndLogOnceAMinuteWithTheCount) {
  Time now = Time::Now();
  std::vector<Duration> slept;
  std::vector<std::string> lines;
  AcceptBackoff b("test", [&](std::string_view l) { lines.emplace_back(l); }, [&] { return now; },
                  [&](Duration d) {
                    slept.push_back(d);
                    now = now.Add(d);
                  });
  const Error emfile = ErrnoError("accept4", EMFILE);
  for (int i = 0; i < 12; i++) EXPECT_TRUE(b.Retry(emfile));
  const std::vector<Duration> want = {milliseconds(5),   milliseconds(10),  milliseconds(20), milliseconds(40),
                                      milliseconds(80),  milliseconds(160), milliseconds(320), milliseconds(640),
                                      milliseconds(1000), milliseconds(1000), milliseconds(1000), milliseconds(1000)};
  EXPECT_EQ(slept, want);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "test: accept failed: accept4: Too many open files; retrying (1 failures since the last "
                      "report, 1 in all)");

  // A minute on, the next failure reports all those since.
  now = now.Add(std::chrono::minutes(1));
  EXPECT_TRUE(b.Retry(ErrnoError("accept4", ENFILE)));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1], "test: accept failed: accept4: Too many open files in system; retrying (12 failures since "
                      "the last report, 13 in all)");
  EXPECT_EQ(b.failures(), 13u);

  // An accepted connection starts the back-off over.
  EXPECT_TRUE(b.Admit());
  EXPECT_TRUE(b.Retry(ErrnoError("accept4", ECONNABORTED)));
  EXPECT_EQ(slept.back(), milliseconds(5));
}

TEST(AcceptLoopTest, EveryErrorButClosedIsRetried) {
  std::deque<Error> errors;
  for (int e : {EMFILE, ENFILE, ENOBUFS, ENOMEM, ECONNABORTED, EINTR}) errors.push_back(ErrnoError("accept4", e));
  errors.push_back(ErrnoError("eventfd", EMFILE));
  errors.push_back(Errorf("wrapped: %w", ErrnoError("accept4", EMFILE)));
  ScriptedListener l(errors);
  std::vector<std::string> lines;
  AcceptLoop("test", l, [](std::shared_ptr<Conn>) {}, [&](std::string_view s) { lines.emplace_back(s); });
  // Reaching here means the loop went through every error and ended at the
  // closed listener; the first failure alone was logged.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("Too many open files"), std::string::npos) << lines[0];
}

TEST(OpenFileLimitTest, BudgetKeepsTheReserveAndCostsThreePerConnection) {
  EXPECT_EQ(ConnectionBudgetFor(0), 1u);
  EXPECT_EQ(ConnectionBudgetFor(200), 1u);
  EXPECT_EQ(ConnectionBudgetFor(1024), 256u);
  EXPECT_EQ(ConnectionBudgetFor(65536), 21760u);
}

class LowLimit {
 public:
  explicit LowLimit(rlim_t soft) {
    getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit low = saved_;
    low.rlim_cur = soft;
    setrlimit(RLIMIT_NOFILE, &low);
  }
  ~LowLimit() { setrlimit(RLIMIT_NOFILE, &saved_); }

 private:
  rlimit saved_{};
};

// Clients take every descriptor the process has, so the server's accept
// fails for want of one; once they go, the same loop serves again.
TEST(AcceptLoopTest, OutOfDescriptorsBacksOffAndServesAgain) {
#if HALVERN_SANITIZED
  // The sanitizers' runtimes need descriptors of their own: UBSan proves a
  // vtable readable through a pipe (with none left it reports a false
  // invalid vptr), and under TSan the server's accept never meets EMFILE.
  GTEST_SKIP() << "the sanitizers' own work needs the descriptors this test takes";
#endif
  auto ln = ListenTCP(netip::MustParseAddrPort("127.0.0.1:0"));
  ASSERT_TRUE(ln.ok()) << ln.error().Message();
  const uint16_t port = (*ln)->LocalAddr().ip.port();

  Mutex mu;
  std::vector<std::shared_ptr<Conn>> held;
  std::vector<std::string> lines;
  std::atomic<int> served{0};
  Task loop = Go("accept-test", [&] {
    AcceptLoop(
        "test", **ln,
        [&](std::shared_ptr<Conn> c) {
          MutexLock lock(mu);
          held.push_back(std::move(c));
          served++;
        },
        [&](std::string_view s) {
          MutexLock lock(mu);
          lines.emplace_back(s);
        });
  });

  std::vector<int> clients;
  // Also on a failed assertion: the loop ends before it is joined.
  struct Cleanup {
    std::vector<int>& clients;
    Listener& ln;
    ~Cleanup() {
      for (int fd : clients) ::close(fd);
      (void)ln.Close();
    }
  } cleanup{clients, **ln};
  // Made while descriptors remain and connected once none do, so that
  // their accepts meet EMFILE.
  std::vector<int> late;
  for (int i = 0; i < 4; ++i) {
    late.push_back(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    ASSERT_GE(late.back(), 0);
    clients.push_back(late.back());
  }
  {
    LowLimit limit(320);  // a budget of 21 connections
    for (;;) {
      const int fd = testing::RawConnectLoopback(port, false);
      if (fd < 0) break;
      clients.push_back(fd);
    }
    ASSERT_GT(clients.size(), 22u);
    // The loop refuses past its budget and closes what it refused, handing a
    // descriptor back each time: the test takes whatever is left once the
    // loop has drained its queue.
    for (int round = 0; round < 2; ++round) {
      std::this_thread::sleep_for(milliseconds(100));
      for (int fd; (fd = ::dup(STDERR_FILENO)) >= 0;) clients.push_back(fd);
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int fd : late) (void)::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to));
    // The loop meets EMFILE with connections still queued.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
      {
        MutexLock lock(mu);
        bool failed = false;
        for (const auto& l : lines) failed |= l.find("Too many open files") != std::string::npos;
        if (failed) break;
      }
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "no accept failure";
      std::this_thread::sleep_for(milliseconds(10));
    }
    for (int fd : clients) ::close(fd);
    clients.clear();
    MutexLock lock(mu);
    EXPECT_LE(held.size(), ConnectionBudget() + 1);
    held.clear();
  }

  // The queued connections drain (closed by their clients) and a new client
  // is served.
  const int before = served.load();
  auto c = DialTCP(Background(), netip::AddrPort(netip::MustParseAddr("127.0.0.1"), port));
  ASSERT_TRUE(c.ok()) << c.error().Message();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (served.load() == before) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "not served after the flood";
    std::this_thread::sleep_for(milliseconds(10));
  }

  // Closing the listener still ends the loop.
  (void)(*ln)->Close();
  loop.Join();
}

}  // namespace
}  // namespace halvern::netio
