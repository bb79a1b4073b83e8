// The TCP connection breaker, run in a child process: it closes sockets of
// whatever process calls it.
#include "ipn/ipnlocal/break_tcp_conns.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

#include <gtest/gtest.h>

namespace halvern::ipnlocal {
namespace {

bool fdOpen(int fd) { return fcntl(fd, F_GETFD) != -1; }

#ifdef HALVERN_DEVELOPMENT

TEST(BreakTCPConnsDeathTest, ClosesTCPAndLeavesUDPOpen) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        const int tcp = socket(AF_INET, SOCK_STREAM, 0);
        const int udp = socket(AF_INET, SOCK_DGRAM, 0);
        const bool ok = tcp >= 0 && udp >= 0 && !breakTCPConns() && !fdOpen(tcp) && fdOpen(udp);
        std::_Exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "debug: closed TCP fd [0-9]+: <nil>");
}

TEST(BreakTCPConnsDeathTest, NoTCPSocketIsLoggedAndNoError) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        const int udp = socket(AF_INET, SOCK_DGRAM, 0);
        // Clear any TCP socket the test harness opened, then run again.
        (void)breakTCPConns();
        const bool ok = udp >= 0 && !breakTCPConns() && fdOpen(udp);
        std::_Exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "debug: no TCP connections found");
}

#else

TEST(BreakTCPConnsTest, RefusedOutsideDevelopmentBuilds) {
  const int tcp = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(tcp, 0);
  EXPECT_EQ(breakTCPConns().Message(), "breakTCPConns is not available in this build");
  EXPECT_TRUE(fdOpen(tcp));
  close(tcp);
}

#endif

}  // namespace
}  // namespace halvern::ipnlocal
