/*
 * Tests the worker pool, the replaceable process resolver and the getaddrinfo lookup. Channels
 * rather than sleeps fix the order of events: a lookup function reports that it has started, then
 * blocks on a gate until the test lets it go. The tests that use the default resolver share
 * process state, so the one that replaces it puts the original back.
 */
#include "net/netio/system_resolver.h"

#include <gtest/gtest.h>

#include <string>

#include "runtime/task.h"

namespace halvern::netio {
namespace {

using Addrs = std::vector<netip::Addr>;

TEST(PoolResolverTest, LeftLookupsAreDroppedOrSkipped) {
  DoneChan gate(0);
  Chan<std::string> ran(8);
  // Records the hosts that really reach the lookup, which is how the end of the test tells a
  // skipped job from a dropped answer.
  auto res = NewPoolResolver(1, [&](const std::string& host) -> Result<Addrs> {
    ran.Send(host);
    if (host == "slow.example") gate.Recv();
    return Addrs{netip::MustParseAddr("192.0.2.1")};
  });

  // The only worker is stuck in "slow"; "queued" waits behind it.
  auto [slow_ctx, cancel_slow] = WithCancel(Background());
  auto [queued_ctx, cancel_queued] = WithCancel(Background());
  Result<Addrs> slow, queued;
  Task t1 = Go("slow", [&, &c = slow_ctx] { slow = res->LookupNetIP(c, "slow.example"); });
  // Once this arrives the only worker is inside the slow lookup, so the next job has to wait in
  // the queue.
  ASSERT_EQ(ran.Recv(), "slow.example");
  Task t2 = Go("queued", [&, &c = queued_ctx] { queued = res->LookupNetIP(c, "queued.example"); });

  // Both callers leave while the lookup is still blocked.
  cancel_queued();
  t2.Join();
  cancel_slow();
  t1.Join();
  EXPECT_TRUE(Is(slow.error(), ErrContextCanceled()));
  EXPECT_TRUE(Is(queued.error(), ErrContextCanceled()));

  // Frees the worker, which then meets the abandoned job ahead of the new one.
  gate.Close();
  Result<Addrs> next = res->LookupNetIP(Background(), "next.example");
  ASSERT_TRUE(next.ok()) << next.error().Message();
  EXPECT_EQ(next->at(0), netip::MustParseAddr("192.0.2.1"));
  EXPECT_EQ(ran.Recv(), "next.example");  // "queued" was skipped
}

std::shared_ptr<SystemResolver> AnsweringWith(const char* ip) {
  return NewPoolResolver(1, [addr = netip::MustParseAddr(ip)](const std::string&) -> Result<Addrs> {
    return Addrs{addr};
  });
}

TEST(DefaultSystemResolverTest, ReplacementReachesOnlyLaterLookups) {
  const std::shared_ptr<SystemResolver> original = DefaultSystemResolver();
  DoneChan started(0), gate(0);
  SetDefaultSystemResolver(NewPoolResolver(1, [&](const std::string&) -> Result<Addrs> {
    // Closed from inside the lookup, so the test goes on only after the first lookup has fetched
    // the resolver about to be replaced.
    started.Close();
    gate.Recv();
    return Addrs{netip::MustParseAddr("192.0.2.1")};
  }));
  Result<Addrs> running;
  Task t = Go("running", [&] { running = DefaultSystemResolver()->LookupNetIP(Background(), "a.example"); });
  started.Recv();

  SetDefaultSystemResolver(AnsweringWith("192.0.2.2"));
  // The gate is still shut here, so this answer can come only from the replacement.
  Result<Addrs> later = DefaultSystemResolver()->LookupNetIP(Background(), "b.example");
  gate.Close();
  t.Join();
  SetDefaultSystemResolver(original);
  ASSERT_TRUE(running.ok() && later.ok());
  EXPECT_EQ(*running, Addrs{netip::MustParseAddr("192.0.2.1")});
  EXPECT_EQ(*later, Addrs{netip::MustParseAddr("192.0.2.2")});
}

TEST(GetaddrinfoTest, Localhost) {
  Result<Addrs> r = DefaultSystemResolver()->LookupNetIP(Background(), "localhost");
  ASSERT_TRUE(r.ok()) << r.error().Message();
  ASSERT_FALSE(r->empty());
  for (const netip::Addr& a : *r) EXPECT_TRUE(a.IsLoopback()) << a.String();

  // A numeric address is converted by getaddrinfo itself, without asking a name server.
  Result<Addrs> lit = Getaddrinfo("192.0.2.7");
  ASSERT_TRUE(lit.ok());
  EXPECT_EQ(*lit, Addrs{netip::MustParseAddr("192.0.2.7")});
}

}  // namespace
}  // namespace halvern::netio
