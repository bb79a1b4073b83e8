/*
 * Runs the option helpers against real kernel sockets and reads the results back, so the outcome
 * depends on the host's IPv6 support and on the user running it.
 */
#include "net/sockopts/sockopts.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace halvern::sockopts {
namespace {

TEST(SockoptsTest, DontFragmentRoundTripsPerFamily) {
  for (int family : {AF_INET, AF_INET6}) {
    int fd = socket(family, SOCK_DGRAM, 0);
    if (fd < 0) continue;  // no IPv6 here
    // Going back to true after false shows that the option can be turned on again.
    for (bool on : {true, false, true}) {
      ASSERT_FALSE(SetDontFragment(fd, family, on)) << family;
      auto got = GetDontFragment(fd, family);
      ASSERT_TRUE(got.ok()) << got.error().Message();
      EXPECT_EQ(*got, on) << family;
    }
    close(fd);
  }
}

TEST(SockoptsTest, BufferSizeForcedWithPermissionElseCapped) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  for (auto dir : {BufferDirection::kRead, BufferDirection::kWrite}) {
    // 7 << 20 is 7340032 bytes, so root must read back 14680064.
    auto r = SetBufferSize(fd, dir, 7 << 20);
    ASSERT_TRUE(r.ok()) << r.error().Message();
    int got = 0;
    socklen_t len = sizeof got;
    getsockopt(fd, SOL_SOCKET, dir == BufferDirection::kRead ? SO_RCVBUF : SO_SNDBUF, &got, &len);
    // The kernel doubles what it is given for its bookkeeping.
    if (geteuid() == 0) {
      EXPECT_EQ(*r, BufferSizeSet::kForced);
      EXPECT_EQ(got, 2 * (7 << 20));
    } else {
      EXPECT_EQ(*r, BufferSizeSet::kCapped);
    }
  }
  // Descriptor -1 gives EBADF, not EPERM, so the plain option is not tried.
  EXPECT_TRUE(SetBufferSize(-1, BufferDirection::kRead, 1024).error());
  close(fd);
}

}  // namespace
}  // namespace halvern::sockopts
