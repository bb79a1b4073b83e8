/*
 * Tests Resolver against a scripted system resolver and a fake clock, with no real waiting for
 * time to pass. The fixture wires both into r; a test sets answers with Answer, moves time with
 * Advance, and judges the outcome by the returned addresses and by how many queries sys counted
 * and with what limit. The concurrent test also uses the gate to hold a query open while other
 * callers join or leave.
 */
#include "net/dnscache/resolver.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net/dnscache/counters.h"
#include "net/dnscache/fake_system_test_util.h"
#include "qvtime/fake_clock.h"
#include "runtime/task.h"

namespace halvern::dnscache {
namespace {

using Addrs = std::vector<netip::Addr>;

class ResolverTest : public ::testing::Test {
 protected:
  ResolverTest() {
    r.Forward = sys;
    r.Clock = clock;
  }
  std::shared_ptr<qvtime::FakeClock> clock = qvtime::FakeClock::New();
  std::shared_ptr<FakeSystem> sys = std::make_shared<FakeSystem>(clock);
  Resolver r;
};

TEST_F(ResolverTest, PicksPreferredAddresses) {
  struct Case {
    Addrs answer;
    std::string ip, ip6;
  };
  // An unset address prints as "invalid IP", so that text means ip6 was left empty. In the third
  // case the second IPv4 address is neither ip nor ip6 and appears just in all.
  const std::vector<Case> cases = {
      {{netip::MustParseAddr("2001:db8::a"), netip::MustParseAddr("1.1.1.2")}, "1.1.1.2", "2001:db8::a"},
      {{netip::MustParseAddr("2001:db8::a"), netip::MustParseAddr("2001:db8::c")}, "2001:db8::c", "invalid IP"},
      {{netip::MustParseAddr("1.1.1.2"), netip::MustParseAddr("1.1.1.4"), netip::MustParseAddr("2001:db8::a")}, "1.1.1.2", "2001:db8::a"},
      {{netip::MustParseAddr("::ffff:1.1.1.2")}, "1.1.1.2", "invalid IP"},
  };
  for (size_t i = 0; i < cases.size(); i++) {
    const std::string host = "host" + std::to_string(i) + ".example";
    sys->Answer(host, cases[i].answer);
    Result<IPs> got = r.LookupIP(Background(), host);
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(got->ip.String(), cases[i].ip) << host;
    EXPECT_EQ(got->ip6.String(), cases[i].ip6) << host;
    EXPECT_EQ(got->all.size(), cases[i].answer.size()) << host;
    EXPECT_FALSE(got->all[0].Is4In6()) << host;
  }
}

TEST_F(ResolverTest, CachesPublicAnswersForTTLButNotPrivateOnes) {
  r.TTL = kMinute;
  sys->Answer("public.example", Addrs{netip::MustParseAddr("1.1.1.1")});
  sys->Answer("private.example", Addrs{netip::MustParseAddr("192.168.1.5")});
  for (int i = 0; i < 2; i++) {
    ASSERT_TRUE(r.LookupIP(Background(), "public.example").ok());
    ASSERT_TRUE(r.LookupIP(Background(), "private.example").ok());
  }
  EXPECT_EQ(sys->Calls(), 3);  // public once, private twice

  clock->Advance(kMinute);  // expiry is exclusive
  // The clock now stands exactly at the expiry time, which already counts as expired, so a fourth
  // query is made.
  ASSERT_TRUE(r.LookupIP(Background(), "public.example").ok());
  EXPECT_EQ(sys->Calls(), 4);
}

TEST_F(ResolverTest, UseLastGoodServesExpiredAnswerWithShortLimit) {
  r.UseLastGood = true;
  r.TTL = kMinute;
  sys->Answer("h.example", Addrs{netip::MustParseAddr("1.1.1.1")});
  ASSERT_TRUE(r.LookupIP(Background(), "h.example").ok());
  EXPECT_EQ(sys->LastLimit(), 10 * kSecond);

  // Two minutes on, the one-minute entry has expired but is still held, so the failing query is
  // made first, with the short limit, and the old answer is served after it.
  clock->Advance(2 * kMinute);
  sys->Answer("h.example", Error::New("lookup h.example: server misbehaving"));
  Result<IPs> got = r.LookupIP(Background(), "h.example");
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(got->ip, netip::MustParseAddr("1.1.1.1"));
  EXPECT_EQ(sys->Calls(), 2);
  EXPECT_EQ(sys->LastLimit(), 3 * kSecond);

  // Without the option the error comes through.
  r.UseLastGood = false;
  got = r.LookupIP(Background(), "h.example");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Message(), "lookup h.example: server misbehaving");
}

TEST_F(ResolverTest, CacheIsBoundedLeastRecentOut) {
  r.UseLastGood = true;
  // h0 to h1024 make 1025 hosts for 1024 places, so the last one pushes a host out.
  for (size_t i = 0; i <= Resolver::kMaxCacheEntries; i++) {
    const std::string host = "h" + std::to_string(i) + ".example";
    sys->Answer(host, Addrs{netip::MustParseAddr("1.1.1.1")});
    ASSERT_TRUE(r.LookupIP(Background(), host).ok());
    if (i == 0) continue;
    // Keep h1 recently used; h0 becomes the least recent.
    ASSERT_TRUE(r.LookupIP(Background(), "h1.example").ok());
  }
  for (const char* host : {"h0.example", "h1.example"}) sys->Answer(host, Error::New("down"));
  // An hour outlasts the default 10-minute TTL, so both lookups query and fail. h1 is then served
  // from its kept entry, while h0 has none left.
  clock->Advance(kHour);
  EXPECT_FALSE(r.LookupIP(Background(), "h0.example").ok());
  EXPECT_TRUE(r.LookupIP(Background(), "h1.example").ok());
}

TEST_F(ResolverTest, ConcurrentLookupsShareOneQueryAndLeaversGetTheirError) {
  sys->Answer("h.example", Addrs{netip::MustParseAddr("1.1.1.1")});
  sys->CloseGate();
  std::vector<Result<IPs>> results(10);
  TaskGroup g;
  g.Go("lookup-0", [&] { results[0] = r.LookupIP(Background(), "h.example"); });
  // Waits until the query has begun, so the later callers find a flight to join.
  ASSERT_EQ(sys->started.Recv(), "h.example");

  // A caller that leaves returns while the lookup is still held.
  auto [ctx, cancel] = WithCancel(Background());
  Result<IPs> left;
  // The result is the same whichever of cancel and the lookup runs first, as LookupIP checks its
  // context after the wait and the closed gate keeps an answer from arriving.
  Task leaver = Go("leaver", [&, &ctx = ctx] { left = r.LookupIP(ctx, "h.example"); });
  cancel();
  leaver.Join();
  ASSERT_FALSE(left.ok());
  EXPECT_TRUE(Is(left.error(), ErrContextCanceled()));

  // Each task writes its own element of a vector that doesn't grow, and the elements are read
  // after Wait, so no lock is needed.
  for (size_t i = 1; i < results.size(); i++) {
    g.Go("lookup", [&, i] { results[i] = r.LookupIP(Background(), "h.example"); });
  }
  // A task that starts after the gate opens may find the flight finished; it then reads the cached
  // answer, so the count below is 1 either way.
  sys->OpenGate();
  g.Wait();
  for (const Result<IPs>& got : results) {
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(got->ip, netip::MustParseAddr("1.1.1.1"));
  }
  EXPECT_EQ(sys->Calls(), 1);
}

TEST_F(ResolverTest, FallbackReplacesSystemAnswer) {
  struct Case {
    const char* name;
    Result<Addrs> system;
    bool has_fallback;
    Result<Addrs> fallback;
    std::string want;  // the first address, or the error text
  };
  const std::vector<Case> cases = {
      {"system error, fallback answers", Error::New("servfail"), true, Addrs{netip::MustParseAddr("2.2.2.2")}, "2.2.2.2"},
      {"system empty, fallback answers", Addrs{}, true, Addrs{netip::MustParseAddr("2.2.2.2")}, "2.2.2.2"},
      // The shared resolver's case: an empty fallback answer clears the error.
      {"system error, fallback empty", Error::New("servfail"), true, Addrs{}, R"(no IPs for "h.example" found)"},
      {"both fail", Error::New("servfail"), true, Error::New("bootstrap down"), "bootstrap down"},
      {"no fallback", Error::New("servfail"), false, Addrs{}, "servfail"},
      {"no fallback, empty", Addrs{}, false, Addrs{}, R"(no IPs for "h.example" found)"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // A new resolver for each case, as an answer cached by one would be served to the next.
    Resolver res;
    res.Forward = sys;
    res.Clock = clock;
    sys->Answer("h.example", tc.system);
    if (tc.has_fallback) {
      res.LookupIPFallback = [&](const Context& ctx, const std::string& host) {
        EXPECT_EQ(host, "h.example");
        // The fake clock stands still, so the deadline is exactly the fallback limit away.
        EXPECT_EQ(ctx.Deadline()->Sub(clock->Now()), 30 * kSecond);
        return tc.fallback;
      };
    }
    // The counter outlives each case's resolver, so its change is compared, not its value.
    const int64_t ok_before = GetCounters().fallback_ok->Value();
    Result<IPs> got = res.LookupIP(Background(), "h.example");
    EXPECT_EQ(got.ok() ? got->ip.String() : got.error().Message(), tc.want);
    // The condition counts as 1 or 0: a fallback that fails, finds nothing or isn't set must leave
    // the counter alone.
    EXPECT_EQ(GetCounters().fallback_ok->Value() - ok_before, tc.has_fallback && tc.fallback.ok() && !tc.fallback->empty());
  }
}

TEST_F(ResolverTest, LiteralsAndStaticResults) {
  Result<IPs> lit = r.LookupIP(Background(), "::ffff:10.0.0.1");
  ASSERT_TRUE(lit.ok());
  EXPECT_EQ(lit->ip, netip::MustParseAddr("10.0.0.1"));
  EXPECT_FALSE(lit->ip6.IsValid());

  Resolver s;
  s.SingleHost = "zuzu.example";
  s.SingleHostStaticResult = {netip::MustParseAddr("2001:db8::1"), netip::MustParseAddr("1.1.1.1"), netip::MustParseAddr("2001:db8::2")};
  Result<IPs> got = s.LookupIP(Background(), "zuzu.example");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->ip, netip::MustParseAddr("1.1.1.1"));
  // The first IPv6 address, not the last: static results don't go through the rule used for
  // looked-up answers, which would give 2001:db8::2.
  EXPECT_EQ(got->ip6, netip::MustParseAddr("2001:db8::1"));
  EXPECT_EQ(got->all.size(), 3u);
  Result<IPs> other = s.LookupIP(Background(), "other.example");
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(other.error().Message(),
            R"(dnscache: unexpected hostname "other.example" doesn't match expected "zuzu.example")");
  // Of the two resolvers just r asks sys, so this shows that the literal needed no query.
  EXPECT_EQ(sys->Calls(), 0);
}

}  // namespace
}  // namespace halvern::dnscache
