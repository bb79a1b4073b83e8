/*
 * Checks which differences in a value change its digest and which don't. Item and Node feed their
 * fields through DeepHash, and H hashes a value in place by its address.
 */
#include "util/deephash/deephash.h"

#include <gtest/gtest.h>

#include <cstring>
#include <new>

namespace halvern::deephash {
namespace {

struct Item {
  bool flag = false;
  // Padding follows `flag`; it must not reach the digest.
  int64_t n = 0;
  std::string text;
  std::optional<std::vector<std::string>> list;
  void DeepHash(Hasher& h) const {
    h.Value(flag);
    h.Value(n);
    h.Value(text);
    h.Value(list);
  }
};

struct Node {
  int v = 0;
  std::shared_ptr<Node> next;
  void DeepHash(Hasher& h) const {
    h.Value(v);
    h.Value(next);
  }
};

template <typename T>
Sum H(const T& v) {
  return Hash(&v);
}

// The entry digests are combined with XOR, so the order of iteration cancels out; the reversed
// insertion into b exercises this.
TEST(DeepHashTest, MapsIgnoreInsertionOrder) {
  std::unordered_map<std::string, Item> a, b;
  a["x"] = Item{true, 1, "a", std::nullopt};
  a["y"] = Item{false, 2, "b", std::vector<std::string>{}};
  b["y"] = a["y"];
  b["x"] = a["x"];
  EXPECT_EQ(H(a), H(b));
  b["z"] = Item{};
  EXPECT_NE(H(a), H(b));
  std::map<std::string, Item> ordered(a.begin(), a.end());
  EXPECT_NE(H(a), H(ordered));  // different types, different identities
}

TEST(DeepHashTest, AbsentAndEmptyDiffer) {
  Item absent, empty;
  empty.list = std::vector<std::string>{};
  EXPECT_NE(H(absent), H(empty));
  std::shared_ptr<int> null_ptr, zero = std::make_shared<int>(0);
  EXPECT_NE(H(null_ptr), H(zero));
  // A null pointer feeds the byte 0 after the type identity, a present value feeds 1 and then its
  // content.
  EXPECT_NE(Hash<Item>(nullptr), H(absent));
}

// The buffers start as 0x00 and 0xff, so hashing an Item's raw memory could pick up the difference
// in its padding.
TEST(DeepHashTest, PaddingBytesDoNotMatter) {
  alignas(Item) unsigned char raw1[sizeof(Item)], raw2[sizeof(Item)];
  std::memset(raw1, 0x00, sizeof raw1);
  std::memset(raw2, 0xff, sizeof raw2);
  auto* a = new (raw1) Item{true, 5, "t", std::nullopt};
  auto* b = new (raw2) Item{true, 5, "t", std::nullopt};
  EXPECT_EQ(Hash(a), Hash(b));
  // Placement new brings no automatic destruction, and Item has members that need it.
  a->~Item();
  b->~Item();
}

// The root isn't entered as visited, so the node is walked twice: next first records it at
// position 0, and the inner next then writes the back-reference 2, 0.
TEST(DeepHashTest, PointerCycleTerminatesAndStableWithinProcess) {
  auto n = std::make_shared<Node>();
  n->v = 1;
  n->next = n;  // self-reference
  const Sum s = H(*n);
  EXPECT_EQ(s, H(*n));
  EXPECT_EQ(s.String().size(), 64u);
  n->next = nullptr;  // break the cycle so it can be freed
  EXPECT_NE(s, H(*n));
}

TEST(DeepHashTest, TimesAndAddresses) {
  const Time now = Time::Now();
  EXPECT_EQ(H(now), H(now.StripMonotonic()));  // the monotonic reading is not fed
  EXPECT_NE(H(now), H(now.Add(Duration(1))));
  // The first address feeds the tag 4 and four bytes, the mapped one the tag 16 and sixteen bytes.
  EXPECT_NE(H(netip::MustParseAddr("1.2.3.4")), H(netip::MustParseAddr("::ffff:1.2.3.4")));
  // The zone counts in the tag too: 16 without one, 20 with "eth0".
  EXPECT_NE(H(netip::MustParseAddr("fe80::1")), H(netip::MustParseAddr("fe80::1%eth0")));
  EXPECT_EQ(H(netip::Addr()), H(netip::Addr()));
}

}  // namespace
}  // namespace halvern::deephash
