/*
 * Checks the table, and the set built on it, against fixed cases, a plain map and concurrent
 * readers. The model test applies the same random steps to a builder and a std::map, and keeps
 * each built table beside a copy of the map from that moment. ExpectMatches then compares the
 * pairs, with FlatLookup as the slow reference for longest match.
 */
#include "platform/prefixtable/table.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/prefixtable/prefix_set.h"

namespace halvern::prefixtable {
namespace {

using netip::Addr;
using netip::MustParseAddr;
using netip::MustParsePrefix;
using netip::Prefix;

TEST(TableTest, LongestAndExactMatch) {
  Table<std::string> t;
  for (const char* p : {"0.0.0.0/0", "10.0.0.0/8", "10.1.0.0/16", "10.1.2.3/32", "::/0", "fd00::/8", "fd00::1/128"}) {
    // Each value is its prefix's own text, so a lookup result names the prefix that matched.
    t = t.Insert(MustParsePrefix(p), p);
  }
  const struct {
    const char* addr;
    const char* want;  // null: no match
  } cases[] = {
      {"10.1.2.3", "10.1.2.3/32"}, {"10.1.2.4", "10.1.0.0/16"}, {"10.2.0.0", "10.0.0.0/8"},
      {"11.0.0.0", "0.0.0.0/0"},   {"fd00::1", "fd00::1/128"},  {"fd00::2", "fd00::/8"},
      {"fe00::", "::/0"},          {"::ffff:10.1.2.3", "::/0"},  // a mapped address is IPv6
  };
  for (const auto& c : cases) {
    const std::string* got = t.Lookup(MustParseAddr(c.addr));
    ASSERT_NE(got, nullptr) << c.addr;
    EXPECT_EQ(*got, c.want) << c.addr;
    const auto matched = t.LookupPrefix(MustParseAddr(c.addr));
    ASSERT_TRUE(matched.has_value()) << c.addr;
    EXPECT_EQ(matched->first.String(), c.want) << c.addr;
    // The same pointer, not just an equal string: both lookups must end at one stored node.
    EXPECT_EQ(matched->second, got) << c.addr;
  }
  EXPECT_FALSE(t.LookupPrefix(Addr()).has_value());
  const auto a4 = MustParseAddr("10.1.2.3").As4();
  const auto a16 = MustParseAddr("fd00::2").As16();
  EXPECT_EQ(*t.Lookup4(a4.data()), "10.1.2.3/32");
  EXPECT_EQ(*t.Lookup16(a16.data()), "fd00::/8");
  EXPECT_EQ(t.Lookup(Addr()), nullptr);

  // Exact lookup masks its argument and does not fall back to a shorter prefix.
  EXPECT_EQ(*t.Get(MustParsePrefix("10.1.9.9/16")), "10.1.0.0/16");
  // The walk goes from /0 through /8 and /16 to the /32 node, which is longer than 24 bits, so Get
  // stops with null.
  EXPECT_EQ(t.Get(MustParsePrefix("10.1.2.0/24")), nullptr);
  EXPECT_EQ(t.Get(Prefix()), nullptr);
  EXPECT_EQ(t.Size(), 7u);

  t = t.Delete(MustParsePrefix("0.0.0.0/0"));
  EXPECT_EQ(t.Lookup(MustParseAddr("11.0.0.0")), nullptr);
  EXPECT_FALSE(t.LookupPrefix(MustParseAddr("11.0.0.0")).has_value());
  EXPECT_EQ(t.Delete(MustParsePrefix("1.2.3.0/24")), t);
  EXPECT_EQ(t.Insert(Prefix(), "x"), t);
}

TEST(TableTest, IterationOrder) {
  const std::vector<std::string> want = {"0.0.0.0/0", "10.0.0.0/8", "10.1.0.0/16", "10.2.0.0/16",
                                         "192.168.0.0/24", "::/0", "fd00::/8", "fd00::1/128"};
  Table<int>::Builder b;
  for (auto it = want.rbegin(); it != want.rend(); ++it) b.Insert(MustParsePrefix(*it), 0);
  std::vector<std::string> got;
  b.Build().ForEach([&](const Prefix& p, int) { got.push_back(p.String()); });
  EXPECT_EQ(got, want);
}

// A random prefix from a small space, so that prefixes nest and collide.
Prefix RandomPrefix(std::mt19937_64& rng) {
  if (rng() % 2) {
    const uint8_t b = uint8_t(rng() % 4);
    // Masked, so that the model's map keys equal the prefixes the table stores.
    return Prefix(Addr::From4({10, b, uint8_t(rng() % 3), uint8_t(rng() % 3)}), int(rng() % 33)).Masked();
  }
  // Only bytes 1 and 15 vary, which leaves long shared runs of bits for path compression to skip.
  std::array<uint8_t, 16> a{0xfd};
  a[15] = uint8_t(rng() % 4);
  a[1] = uint8_t(rng() % 2);
  return Prefix(Addr::From16(a), int(rng() % 129)).Masked();
}

const int* FlatLookup(const std::map<Prefix, int>& m, const Addr& a) {
  const int* best = nullptr;
  // Starts below 0 so that a /0 prefix can still win.
  int best_bits = -1;
  for (const auto& [p, v] : m) {
    if (p.Contains(a) && p.bits() > best_bits) best = &v, best_bits = p.bits();
  }
  return best;
}

void ExpectMatches(const Table<int>& t, const std::map<Prefix, int>& m, std::mt19937_64& rng) {
  ASSERT_EQ(t.Size(), m.size());
  std::map<Prefix, int> seen;
  t.ForEach([&](const Prefix& p, int v) { seen.emplace(p, v); });
  ASSERT_EQ(seen, m);
  for (int i = 0; i < 20; i++) {
    const Addr a = RandomPrefix(rng).addr();
    const int* got = t.Lookup(a);
    const int* want = FlatLookup(m, a);
    // Once both agree on null, checking got is enough before dereferencing want.
    ASSERT_EQ(got == nullptr, want == nullptr) << a.String();
    if (got) {
      ASSERT_EQ(*got, *want) << a.String();
    }
  }
}

// Against a map and a linear scan: every table handed out keeps its contents
// while later batches change the builder, and equal contents compare equal.
TEST(TableTest, PersistentAgainstModel) {
  std::mt19937_64 rng(7);
  for (int run = 0; run < 40; run++) {
    Table<int>::Builder b;
    std::map<Prefix, int> model;
    std::vector<std::pair<Table<int>, std::map<Prefix, int>>> published;
    for (int batch = 0; batch < 30; batch++) {
      // May be 0, so some tables are built from a batch without changes.
      const int steps = int(rng() % 6);
      for (int s = 0; s < steps; s++) {
        const Prefix p = RandomPrefix(rng);
        if (rng() % 3 == 0) {
          auto old = b.Delete(p);
          ASSERT_EQ(old.has_value(), model.erase(p) == 1);
        } else {
          const int v = int(rng() % 5);
          auto old = b.Insert(p, v);
          // Must run before the model is updated, or the prefix would always be found there.
          ASSERT_EQ(old.has_value(), model.contains(p));
          model[p] = v;
        }
      }
      published.emplace_back(b.Build(), model);
    }
    // Checked after all batches, so that a later in-place change to a shared node would show up in
    // an earlier table.
    for (const auto& [t, m] : published) ExpectMatches(t, m, rng);
    // The same contents built from scratch in another order compare equal.
    Table<int> fresh;
    // No deletes happen here, so a leftover branch point from a delete in the builder would make
    // the trees differ.
    for (auto it = model.rbegin(); it != model.rend(); ++it) fresh = fresh.Insert(it->first, it->second);
    EXPECT_EQ(fresh, published.back().first);
    if (!model.empty()) {
      const auto& [p, v] = *model.begin();
      // Equality has to notice a single changed value as well as a missing entry.
      EXPECT_FALSE(fresh.Insert(p, v + 1) == published.back().first);
      EXPECT_FALSE(fresh.Delete(p) == published.back().first);
    }
  }
}

// Readers of published tables race a builder that keeps changing its own
// copy; every table a reader loads maps all prefixes to one batch's value.
TEST(TableTest, ReadersSeeWholeBatches) {
  std::vector<Prefix> prefixes;
  for (int i = 0; i < 64; i++) prefixes.push_back(Prefix(Addr::From4({10, uint8_t(i % 4), uint8_t(i), 0}), 16 + i % 9).Masked());
  Table<int>::Builder b;
  for (const auto& p : prefixes) b.Insert(p, 0);
  std::mutex mu;  // publishing is the caller's; the table itself is immutable
  std::shared_ptr<const Table<int>> published = std::make_shared<const Table<int>>(b.Build());
  auto load = [&] {
    // The lock covers only the pointer copy; that copy keeps the table alive after a newer one is
    // published.
    std::lock_guard lk(mu);
    return published;
  };
  constexpr int kBatches = 300;
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 2; r++) {
    readers.emplace_back([&] {
      while (!done.load()) {
        auto t = load();
        const int* first = t->Get(prefixes[0]);
        for (const auto& p : prefixes) {
          // This may find a longer prefix nested in p, which carries the same batch value.
          const int* v = t->Lookup(p.addr());
          if (!v || !first || *v != *first) torn++;
        }
      }
    });
  }
  for (int batch = 1; batch <= kBatches; batch++) {
    // Nodes shared with the published table have an older epoch, so the builder copies them before
    // writing.
    for (const auto& p : prefixes) b.Insert(p, batch);
    auto next = std::make_shared<const Table<int>>(b.Build());
    // Taken after the table is built, so readers wait only for the pointer swap.
    std::lock_guard lk(mu);
    published = std::move(next);
  }
  done = true;
  // Joined before torn is read, and before the locals the readers use go away.
  for (auto& t : readers) t.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(*load()->Get(prefixes[5]), kBatches);
}

TEST(PrefixSetTest, MembershipAndContainment) {
  // Host bits are masked off and the invalid prefix is skipped, which leaves two members.
  const PrefixSet s({MustParsePrefix("10.1.2.3/16"), MustParsePrefix("fd7a::/48"), Prefix()});
  EXPECT_EQ(s.Size(), 2u);
  EXPECT_TRUE(s.Contains(MustParsePrefix("10.1.0.0/16")));
  EXPECT_FALSE(s.Contains(MustParsePrefix("10.1.0.0/24")));
  EXPECT_TRUE(s.ContainsAddr(MustParseAddr("10.1.200.1")));
  EXPECT_FALSE(s.ContainsAddr(MustParseAddr("10.2.0.1")));
  const PrefixSet t = s.Insert(MustParsePrefix("0.0.0.0/0")).Delete(MustParsePrefix("fd7a::/48"));
  EXPECT_EQ(t.Prefixes(), (std::vector<Prefix>{MustParsePrefix("0.0.0.0/0"), MustParsePrefix("10.1.0.0/16")}));
  EXPECT_EQ(s.Size(), 2u);  // untouched
  // Deleting the sole IPv6 prefix leaves a null root, as in a set that never held one.
  EXPECT_EQ(t.Delete(MustParsePrefix("0.0.0.0/0")), PrefixSet({MustParsePrefix("10.1.0.0/16")}));
}

}  // namespace
}  // namespace halvern::prefixtable
