#include "platform/wireguard/allowed_ips.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <random>
#include <string>
#include <thread>

#include "platform/wireguard/fake_peer_test_util.h"

namespace halvern::wireguard {
namespace {

using netip::Addr;
using netip::MustParseAddr;
using netip::MustParsePrefix;
using netip::Prefix;

// The obvious table: every prefix with its owner, longest match by scanning.
class FlatTable {
 public:
  void Set(Peer* peer, const std::vector<Prefix>& prefixes) {
    std::erase_if(entries_, [&](const auto& e) { return e.second == peer; });
    for (const Prefix& p : prefixes) {
      if (!p.IsValid()) continue;
      std::erase_if(entries_, [&](const auto& e) { return e.first == p.Masked(); });
      entries_.emplace_back(p.Masked(), peer);
    }
  }
  void Remove(Peer* peer) {
    std::erase_if(entries_, [&](const auto& e) { return e.second == peer; });
  }
  Peer* Lookup(const Addr& a) const {
    Peer* best = nullptr;
    int best_bits = -1;
    for (const auto& [p, peer] : entries_) {
      if (p.Contains(a) && p.bits() > best_bits) best = peer, best_bits = p.bits();
    }
    return best;
  }
  std::vector<Prefix> PrefixesOf(Peer* peer) const {
    std::vector<Prefix> out;
    for (const auto& e : entries_) {
      if (e.second == peer) out.push_back(e.first);
    }
    std::sort(out.begin(), out.end());
    return out;
  }

 private:
  std::vector<std::pair<Prefix, Peer*>> entries_;
};

// Every lookup path, so the byte-array forms the device uses are covered too.
Peer* LookupAll(const AllowedIPs::Snapshot& s, const Addr& a) {
  Peer* p = s.Lookup(a);
  if (a.Is4()) {
    EXPECT_EQ(s.Lookup4(a.As4().data()), p) << a.String();
  } else {
    EXPECT_EQ(s.Lookup16(a.As16().data()), p) << a.String();
  }
  return p;
}

TEST(AllowedIPsTest, EdgeCases) {
  AllowedIPs t;
  auto a = FakePeer(), b = FakePeer(), c = FakePeer();
  t.Set(a, {MustParsePrefix("0.0.0.0/0"), MustParsePrefix("::/0"), Prefix()});
  t.Set(b, {MustParsePrefix("10.1.2.3/8"), MustParsePrefix("10.1.2.3/32"), MustParsePrefix("fd00::/8"),
            MustParsePrefix("fd00::1/128"), MustParsePrefix("::ffff:10.0.0.0/104")});
  t.Set(c, {MustParsePrefix("10.1.2.2/31"), MustParsePrefix("fd00::/127")});
  auto s = t.Load();
  struct Case {
    const char* addr;
    Peer* want;
  } cases[] = {
      {"0.0.0.0", a.get()},          {"255.255.255.255", a.get()}, {"10.0.0.0", b.get()},
      {"10.1.2.3", b.get()},         {"10.1.2.2", c.get()},        {"10.1.2.4", b.get()},
      {"11.0.0.0", a.get()},         {"::", a.get()},              {"fd00::1", b.get()},
      {"fd00::", c.get()},           {"fd00::2", b.get()},         {"fe80::1", a.get()},
      // A mapped address is IPv6: the IPv4 prefixes do not hold it.
      {"::ffff:10.1.2.2", b.get()},  {"::ffff:11.0.0.1", a.get()},
  };
  for (const auto& k : cases) EXPECT_EQ(LookupAll(*s, MustParseAddr(k.addr)), k.want) << k.addr;
  // Stored masked, and an invalid prefix is not stored.
  EXPECT_EQ(t.PrefixesOf(a.get()), (std::vector{MustParsePrefix("0.0.0.0/0"), MustParsePrefix("::/0")}));
  EXPECT_EQ(t.PrefixesOf(b.get())[0], MustParsePrefix("10.0.0.0/8"));

  // Replacing a set drops what is not named again; the /31 and /8 vanish
  // while the /32 inside them stays.
  t.Set(b, {MustParsePrefix("10.1.2.3/32")});
  t.Set(c, {MustParsePrefix("fd00::/127")});
  auto s2 = t.Load();
  EXPECT_EQ(LookupAll(*s2, MustParseAddr("10.1.2.3")), b.get());
  EXPECT_EQ(LookupAll(*s2, MustParseAddr("10.1.2.2")), a.get());
  EXPECT_EQ(LookupAll(*s2, MustParseAddr("fd00::1")), c.get());
  // Taking another peer's prefix moves it; removing the taker leaves a gap.
  t.Set(c, {MustParsePrefix("0.0.0.0/0")});
  EXPECT_EQ(t.PrefixesOf(a.get()), (std::vector{MustParsePrefix("::/0")}));
  t.RemovePeer(c.get());
  t.RemovePeer(c.get());
  auto s3 = t.Load();
  EXPECT_EQ(LookupAll(*s3, MustParseAddr("10.1.2.2")), nullptr);
  EXPECT_EQ(LookupAll(*s3, MustParseAddr("10.1.2.3")), b.get());
  EXPECT_EQ(LookupAll(*s3, MustParseAddr("fd00::1")), a.get());
  EXPECT_TRUE(t.PrefixesOf(c.get()).empty());
  // Earlier snapshots answer as they did.
  EXPECT_EQ(LookupAll(*s, MustParseAddr("10.1.2.2")), c.get());
  EXPECT_EQ(LookupAll(*s2, MustParseAddr("10.1.2.2")), a.get());
}

TEST(AllowedIPsTest, SnapshotsKeepRemovedPeersAlive) {
  AllowedIPs t;
  auto p = FakePeer();
  std::weak_ptr<Peer> weak = p;
  t.Set(p, {MustParsePrefix("10.0.0.0/8")});
  auto s = t.Load();
  t.RemovePeer(p.get());
  p.reset();
  EXPECT_FALSE(weak.expired());
  s.reset();
  EXPECT_TRUE(weak.expired());
}

// Writers copy the nodes they change, so a reader holding a snapshot sees
// one whole table: here either every prefix of the peer routes to it or none
// does. (Under ThreadSanitizer this also shows that no published node is
// written.)
TEST(AllowedIPsTest, ReadersSeeWholeTablesWhileWritersChangeThem) {
  AllowedIPs t;
  auto a = FakePeer(), b = FakePeer();
  const std::vector<Prefix> prefixes = {MustParsePrefix("10.0.0.0/8"), MustParsePrefix("10.1.0.0/16"),
                                        MustParsePrefix("10.1.2.0/24"), MustParsePrefix("fd00::/8")};
  t.Set(b, {MustParsePrefix("0.0.0.0/0"), MustParsePrefix("10.1.2.3/32")});
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int i = 0; i < 2000; i++) {
      if (i % 2) {
        t.RemovePeer(a.get());
      } else {
        t.Set(a, prefixes);
      }
    }
    done = true;
  });
  const Addr probes[] = {MustParseAddr("10.9.9.9"), MustParseAddr("10.1.9.9"), MustParseAddr("10.1.2.9"),
                         MustParseAddr("fd00::9")};
  int reads = 0;
  while (!done || reads < 100) {
    auto s = t.Load();
    int held = 0;
    for (const Addr& p : probes) held += s->Lookup(p) == a.get();
    ASSERT_TRUE(held == 0 || held == 4) << held;
    ASSERT_EQ(s->Lookup(MustParseAddr("10.1.2.3")), b.get());
    reads++;
  }
  writer.join();
}

// Random tables over a few clustered base addresses (so prefixes nest and
// collide), changed peer by peer and checked against the flat table after
// each change, including snapshots taken earlier.
TEST(AllowedIPsTest, MatchesFlatTableOnRandomTables) {
  std::mt19937_64 rng(20261216);
  const std::vector<Addr> bases = {MustParseAddr("10.0.0.0"), MustParseAddr("10.128.7.9"),
                                   MustParseAddr("192.168.1.1"), MustParseAddr("fd7a:115c:a1e0::"),
                                   MustParseAddr("fd7a:115c:a1e0:ab12::9"), MustParseAddr("2001:db8::ffff:1")};
  auto random_addr = [&] {
    Addr base = bases[rng() % bases.size()];
    auto bytes = base.As16();
    // Change a few low-order bits so many addresses share long prefixes.
    const int bits = base.BitLen();
    const int flips = int(rng() % 4);
    for (int i = 0; i < flips; i++) {
      const int bit = bits - 1 - int(rng() % std::min(bits, 40));
      const int at = 16 - bits / 8 + bit / 8;
      bytes[at] ^= uint8_t(0x80 >> (bit % 8));
    }
    if (base.Is4()) return Addr::From4({bytes[12], bytes[13], bytes[14], bytes[15]});
    return Addr::From16(bytes);
  };
  auto random_prefix = [&] {
    Addr a = random_addr();
    const int bits = a.BitLen();
    // Mostly long prefixes near the base, sometimes anything down to /0.
    const int len = rng() % 8 == 0 ? int(rng() % (bits + 1)) : bits - int(rng() % 41 % (bits + 1));
    return Prefix(a, len);
  };

  std::vector<std::shared_ptr<Peer>> peers;
  for (int i = 0; i < 24; i++) peers.push_back(FakePeer());
  AllowedIPs table;
  FlatTable ref;
  std::vector<std::pair<std::shared_ptr<const AllowedIPs::Snapshot>, FlatTable>> kept;
  for (int step = 0; step < 600; step++) {
    const auto& peer = peers[rng() % peers.size()];
    if (rng() % 6 == 0) {
      table.RemovePeer(peer.get());
      ref.Remove(peer.get());
    } else {
      std::vector<Prefix> ps(rng() % 7);
      for (auto& p : ps) p = random_prefix();
      table.Set(peer, ps);
      ref.Set(peer.get(), ps);
    }
    auto snap = table.Load();
    for (int i = 0; i < 40; i++) {
      Addr a = random_addr();
      ASSERT_EQ(LookupAll(*snap, a), ref.Lookup(a)) << "step " << step << " " << a.String();
    }
    ASSERT_EQ(table.PrefixesOf(peer.get()), ref.PrefixesOf(peer.get())) << "step " << step;
    if (step % 50 == 0) kept.emplace_back(snap, ref);
  }
  for (const auto& [snap, old] : kept) {
    for (int i = 0; i < 200; i++) {
      Addr a = random_addr();
      ASSERT_EQ(LookupAll(*snap, a), old.Lookup(a)) << a.String();
    }
  }
}

}  // namespace
}  // namespace halvern::wireguard
