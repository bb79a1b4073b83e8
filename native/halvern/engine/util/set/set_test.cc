/*
 * Exercises the three containers and the JSON forms of Set. The Set tests centre on the difference
 * between absent and present-but-empty, which Equal, Len and iteration hide while IsNil and Clone
 * keep it. The remaining tests pin when Slice builds its index and how HandleSet tells equal
 * values apart.
 */
#include "util/set/set.h"

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "net/netip/netip.h"
#include "types/key/node.h"
#include "util/dnsname/dnsname.h"
#include "util/set/set_json.h"

namespace halvern::set {
namespace {

TEST(SetTest, AbsentSetReadsAsEmpty) {
  const Set<int64_t> absent;
  EXPECT_TRUE(absent.IsNil());
  EXPECT_EQ(absent.Len(), 0u);
  EXPECT_FALSE(absent.Contains(1));
  EXPECT_TRUE(absent.Slice().empty());
  // Checked in both directions because Equal walks its left operand and probes the right one, so
  // each side has to cope with being absent.
  EXPECT_TRUE(absent.Equal(Set<int64_t>::Of({})));
  EXPECT_TRUE(Set<int64_t>::Of({}).Equal(absent));
  EXPECT_EQ(*MarshalJSON(absent), "[]");
  EXPECT_TRUE(absent.Clone().IsNil());
  EXPECT_FALSE(Set<int64_t>::Of({}).Clone().IsNil());
  int walked = 0;
  // begin and end of an absent set both come from one static empty container, which makes them
  // comparable and ends the loop at once.
  for ([[maybe_unused]] int64_t v : absent) ++walked;
  EXPECT_EQ(walked, 0);

  Set<int64_t> d;
  d.Delete(3);  // allowed on an absent set
  EXPECT_TRUE(d.IsNil());
  // Adding to an absent set makes it present rather than failing.
  d.Add(3);
  EXPECT_FALSE(d.IsNil());
  EXPECT_TRUE(d.Contains(3));
}

TEST(SetTest, OperationsAndEquality) {
  Set<std::string> s = Of<std::string>({"a", "b", "a"});
  EXPECT_EQ(s.Len(), 2u);
  s.Make();  // keeps members
  EXPECT_EQ(s.Len(), 2u);
  s.AddSlice(std::vector<std::string>{"c", "a"});
  EXPECT_EQ(s.Len(), 3u);
  s.Delete("b");
  s.Delete("zz");
  EXPECT_FALSE(s.Contains("b"));
  EXPECT_TRUE(s.Equal(SetOf<std::string>({"c", "a"})));
  // The sizes match here, so only the member-by-member check can find the difference; the next
  // case already differs in size.
  EXPECT_FALSE(s.Equal(SetOf<std::string>({"c", "b"})));
  EXPECT_FALSE(s.Equal(SetOf<std::string>({"c"})));

  // The clone owns its own container, so adding to it leaves s alone.
  Set<std::string> clone = s.Clone();
  clone.Add("new");
  EXPECT_FALSE(s.Contains("new"));
  s.Clear();
  EXPECT_FALSE(s.IsNil());
  EXPECT_EQ(s.Len(), 0u);
}

TEST(SetTest, ListingOrder) {
  EXPECT_EQ(Of<int64_t>({5, -3, 12}).Slice(), (std::vector<int64_t>{-3, 5, 12}));
  EXPECT_EQ(Of<uint16_t>({443, 80, 8080}).Slice(), (std::vector<uint16_t>{80, 443, 8080}));
  // Text sorts by bytes, with a prefix before the longer string: "a", "ab", "b".
  EXPECT_EQ(Of<std::string>({"b", "a", "ab"}).Slice(), (std::vector<std::string>{"a", "ab", "b"}));
  EXPECT_EQ(Of<double>({2.5, -1, 0}).Slice(), (std::vector<double>{-1, 0, 2.5}));
  const auto fqdns = Of<dnsname::FQDN>({dnsname::FQDN("b.c."), dnsname::FQDN("a.c."), dnsname::FQDN("a.")}).Slice();
  ASSERT_EQ(fqdns.size(), 3u);
  EXPECT_EQ(fqdns[0].String(), "a.");
  EXPECT_EQ(fqdns[2].String(), "b.c.");

  // Addresses have no listing order; every member is there once.
  const auto addrs = Of<netip::Addr>({netip::MustParseAddr("10.0.0.2"), netip::MustParseAddr("10.0.0.1"),
                                      netip::MustParseAddr("::1")})
                         .Slice();
  // Building a set from the listing would drop repeats, so 3 here together with 3 listed entries
  // shows that none occurs twice.
  EXPECT_EQ(Set<netip::Addr>::SetOf(addrs).Len(), 3u);
  EXPECT_EQ(addrs.size(), 3u);
}

TEST(SetTest, KeyAndByteArrayMembers) {
  Set<key::NodePublic> keys;
  const key::NodePublic a = key::NewNode().Public(), b = key::NewNode().Public();
  keys.Add(a);
  keys.Add(b);
  keys.Add(a);
  EXPECT_EQ(keys.Len(), 2u);

  // std::array has no std::hash, so Hasher falls back to hashing the object's 32 bytes. The two
  // values differ only in the last one and must still count as two members.
  Set<std::array<uint8_t, 32>> hashes;
  std::array<uint8_t, 32> h{};
  hashes.Add(h);
  h[31] = 1;
  hashes.Add(h);
  hashes.Add(h);
  EXPECT_EQ(hashes.Len(), 2u);

  // Text-form members are JSON strings.
  Set<key::NodePublic> back;
  // UnmarshalJSON returns an Error that tests true when set, so EXPECT_FALSE means success.
  EXPECT_FALSE(UnmarshalJSON(*MarshalJSON(keys), &back));
  EXPECT_TRUE(back.Equal(keys));
}

TEST(SetTest, JSONDecoding) {
  Set<int64_t> ids;
  EXPECT_FALSE(UnmarshalJSON("[1,1,2]", &ids));
  EXPECT_EQ(ids.Len(), 2u);
  EXPECT_EQ(*MarshalJSON(ids), "[1,2]");

  EXPECT_FALSE(UnmarshalJSON("[7]", &ids));  // replaces the members
  EXPECT_EQ(ids.Slice(), std::vector<int64_t>{7});

  EXPECT_TRUE(UnmarshalJSON("{}", &ids));
  // Decoding goes into a temporary list, and the set is assigned only if the reader is still ok,
  // so the 1 read before the bad element never reaches ids.
  EXPECT_TRUE(UnmarshalJSON("[1,\"x\"]", &ids));
  EXPECT_TRUE(UnmarshalJSON("[1,", &ids));
  EXPECT_EQ(ids.Slice(), std::vector<int64_t>{7});  // kept after each failure

  Set<int64_t> n;
  EXPECT_FALSE(UnmarshalJSON("null", &n));
  EXPECT_FALSE(n.IsNil());
  EXPECT_EQ(n.Len(), 0u);
  Set<int64_t> e;
  EXPECT_FALSE(UnmarshalJSON("[]", &e));
  EXPECT_FALSE(e.IsNil());
}

TEST(SetListTest, IndexAfterEightMembers) {
  Slice<int> s;
  // The second i of each call is a duplicate and is dropped, leaving 8 members. The index needs
  // more than 8, so it is not built yet.
  for (int i = 0; i < 8; ++i) s.Add(i, i);
  EXPECT_EQ(s.Len(), 8u);
  EXPECT_FALSE(s.HasIndexForTest());
  // A duplicate returns before the size check and cannot trigger the index.
  s.Add(3);
  EXPECT_FALSE(s.HasIndexForTest());
  s.Add(100);
  EXPECT_TRUE(s.HasIndexForTest());
  // The 5 was added before the index existed; it is recognised now only because building the index
  // copied in the earlier members. Just 101 is new, giving 10.
  s.Add(100, 5, 101);
  EXPECT_EQ(s.Len(), 10u);
  EXPECT_EQ(s.Members(), (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 100, 101}));
  EXPECT_TRUE(s.Contains(101));
  EXPECT_FALSE(s.Contains(102));

  Slice<netip::AddrPort> eps;
  eps.Add(netip::MustParseAddrPort("1.2.3.4:5"), netip::MustParseAddrPort("[::1]:5"),
          netip::MustParseAddrPort("1.2.3.4:5"));
  EXPECT_EQ(eps.Len(), 2u);
}

TEST(HandleSetTest, EqualValuesGetDistinctHandles) {
  HandleSet<std::function<void()>> hs;
  int calls = 0;
  const std::function<void()> cb = [&] { ++calls; };
  // Handles come from a process-wide counter, not from the value, so the same callback can be
  // filed twice.
  const Handle h1 = hs.Add(cb), h2 = hs.Add(cb);
  EXPECT_FALSE(h1 == h2);
  EXPECT_TRUE(h1 == Handle(h1));
  EXPECT_EQ(hs.Len(), 2u);
  hs.Delete(h1);
  // Deleting a spent handle does nothing, and neither does a default Handle: it holds 0, while the
  // counter starts at 1.
  hs.Delete(h1);
  hs.Delete(Handle());
  EXPECT_EQ(hs.Len(), 1u);
  for (const auto& [h, f] : hs) {
    EXPECT_TRUE(h == h2);
    f();
  }
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace halvern::set
