/*
 * Checks which errors give a rebind reason, wrapped ones included, and how the throttle spaces its
 * grants.
 */
#include "wgengine/magicsock/rebind_on_error.h"

#include <errno.h>
#include <gtest/gtest.h>

#include "net/netio/fd.h"

namespace halvern::magicsock {
namespace {

TEST(RebindOnErrorTest, Reasons) {
  EXPECT_EQ(RebindReason(netio::ErrnoError("sendmmsg", EPIPE)), "broken-pipe");
  EXPECT_EQ(RebindReason(Errorf("wrapped: %w", netio::ErrnoError("sendmsg", EPERM))), "operation-not-permitted");
  EXPECT_EQ(RebindReason(netio::ErrnoError("sendmmsg", EMSGSIZE)), "");
  EXPECT_EQ(RebindReason(Error::New("broken pipe")), "") << "only the number counts";
}

TEST(RebindOnErrorTest, OncePerFiveSeconds) {
  RebindThrottle t;
  const mono::Time t0(100 * kSecond.count());
  EXPECT_TRUE(t.Allow(t0));
  EXPECT_FALSE(t.Allow(t0.Add(kSecond)));
  // Passes because the refused call at 1 s left the stored time alone; 6 - 1 = 5 s would still be
  // refused.
  EXPECT_TRUE(t.Allow(t0.Add(6 * kSecond)));
  // Measured from the grant at 6 s, only 4 s have passed.
  EXPECT_FALSE(t.Allow(t0.Add(10 * kSecond)));
}

}  // namespace
}  // namespace halvern::magicsock
