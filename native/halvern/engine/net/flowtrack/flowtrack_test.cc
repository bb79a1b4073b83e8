#include "net/flowtrack/flowtrack.h"

#include <gtest/gtest.h>

#include <string>

#include "types/wire/codec.h"

namespace halvern::flowtrack {
namespace {

using netip::MustParseAddrPort;

Tuple UDP(std::string_view src, std::string_view dst) {
  return MakeTuple(ipproto::kUDP, MustParseAddrPort(src), MustParseAddrPort(dst));
}

TEST(TupleTest, TextAndJSONForms) {
  struct Case {
    Tuple t;
    std::string text;
    std::string json;
  };
  const Case cases[] = {
      {UDP("100.64.0.1:5000", "100.64.0.2:53"), "(UDP 100.64.0.1:5000 => 100.64.0.2:53)",
       R"({"proto":17,"src":"100.64.0.1:5000","dst":"100.64.0.2:53"})"},
      {MakeTuple(ipproto::kTCP, MustParseAddrPort("[fd7a:115c:a1e0::1]:443"), MustParseAddrPort("[::1]:1")),
       "(TCP [fd7a:115c:a1e0::1]:443 => [::1]:1)", R"({"proto":6,"src":"[fd7a:115c:a1e0::1]:443","dst":"[::1]:1"})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.t.String(), c.text);
    auto json = wire::Marshal(c.t);
    ASSERT_TRUE(json.ok()) << json.error().Message();
    EXPECT_EQ(*json, c.json);
    Tuple back;
    ASSERT_FALSE(wire::Unmarshal(*json, &back)) << c.json;
    EXPECT_EQ(back, c.t);
    EXPECT_EQ(back.Hash(), c.t.Hash());
  }
}

TEST(TupleTest, AccessorsUnmapIPv4AndDropZones) {
  const Tuple t = MakeTuple(ipproto::kSCTP, MustParseAddrPort("1.2.3.4:9"), MustParseAddrPort("[fe80::1%eth0]:7"));
  EXPECT_EQ(t.Proto(), ipproto::kSCTP);
  EXPECT_EQ(t.Src(), MustParseAddrPort("1.2.3.4:9"));
  EXPECT_TRUE(t.SrcAddr().Is4());
  EXPECT_EQ(t.Dst(), MustParseAddrPort("[fe80::1]:7"));
  EXPECT_EQ(t.DstAddr(), netip::MustParseAddr("fe80::1"));
  // The mapped form of an IPv4 address is the same key.
  EXPECT_EQ(t, MakeTuple(ipproto::kSCTP, MustParseAddrPort("[::ffff:1.2.3.4]:9"), MustParseAddrPort("[fe80::1]:7")));
}

TEST(TupleTest, BadJSONLeavesTheTupleUnchanged) {
  const Tuple orig = UDP("1.1.1.1:1", "2.2.2.2:2");
  for (std::string_view bad : {R"({"proto":17,"src":"1.1.1.1","dst":"2.2.2.2:2"})", R"([1,2])", R"({"proto":"nope"})"}) {
    Tuple t = orig;
    EXPECT_TRUE(wire::Unmarshal(bad, &t)) << bad;
    EXPECT_EQ(t, orig) << bad;
  }
}

TEST(CacheTest, LeastRecentlyUsedLeavesFirst) {
  Cache<int> c;
  EXPECT_EQ(c.Len(), 0u);
  EXPECT_EQ(c.Get(UDP("1.1.1.1:1", "2.2.2.2:2")), std::make_pair(0, false));
  c.RemoveOldest();  // harmless on an empty cache

  c.MaxEntries = 3;
  const Tuple a = UDP("1.1.1.1:1", "2.2.2.2:2"), b = UDP("1.1.1.1:2", "2.2.2.2:2"),
              d = UDP("1.1.1.1:3", "2.2.2.2:2"), e = UDP("1.1.1.1:4", "2.2.2.2:2");
  c.Add(a, 1);
  c.Add(b, 2);
  c.Add(d, 3);
  EXPECT_EQ(c.Get(a), std::make_pair(1, true));  // a is now the most recent
  c.Add(b, 20);                                   // b too, with a new value
  c.Add(e, 4);                                    // d was the least recent
  EXPECT_EQ(c.Len(), 3u);
  EXPECT_FALSE(c.Get(d).second);
  EXPECT_EQ(c.Get(b), std::make_pair(20, true));
  c.RemoveOldest();  // a
  EXPECT_FALSE(c.Get(a).second);
  EXPECT_EQ(c.Len(), 2u);
}

TEST(CacheTest, ZeroMaxEntriesIsUnlimited) {
  Cache<int> c;
  for (int i = 0; i < 2000; ++i) {
    c.Add(MakeTuple(ipproto::kUDP, netip::AddrPort(netip::MustParseAddr("10.0.0.1"), static_cast<uint16_t>(i)),
                    MustParseAddrPort("10.0.0.2:53")),
          i);
  }
  EXPECT_EQ(c.Len(), 2000u);
}

}  // namespace
}  // namespace halvern::flowtrack
