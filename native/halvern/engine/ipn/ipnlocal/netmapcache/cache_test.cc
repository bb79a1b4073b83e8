/*
 * Tests the cache against real files in a temporary directory. CountingStorage sits between the
 * Cache and a FileStore and counts the writes and removals per key, which shows whether an
 * unchanged entry was really skipped. A second Cache on the same storage stands for a restart, as
 * it shares the files but none of the digests. Some tests write through the storage or the
 * directory directly to create states that a Cache would not produce.
 */
#include "ipn/ipnlocal/netmapcache/cache.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "base/basetest/temp_dir.h"
#include "ipn/ipnlocal/netmapcache/file_store.h"

namespace halvern::netmapcache {
namespace {

namespace fs = std::filesystem;

// Counts the writes and removals that reach the directory.
class CountingStorage final : public Storage {
 public:
  // The listing and loading calls are passed on uncounted; the tests care only about what changes
  // the directory.
  explicit CountingStorage(std::string dir) : inner_(std::move(dir)) {}
  void List(const Context& ctx, std::string_view prefix,
            const std::function<bool(const std::string&, const Error&)>& yield) override {
    inner_.List(ctx, prefix, yield);
  }
  Result<std::string> Load(const Context& ctx, const std::string& key) override { return inner_.Load(ctx, key); }
  Error Remove(const Context& ctx, const std::string& key) override {
    // Counted before the call is passed on, so a failing attempt counts as well; the same holds
    // for writes.
    ++removes[key];
    return inner_.Remove(ctx, key);
  }
  Error Store(const Context& ctx, const std::string& key, std::string_view value) override {
    ++writes[key];
    return inner_.Store(ctx, key, value);
  }
  // Reading a count with [] inserts a zero for an absent key, which would show up in a later check
  // of size() or of the whole map.
  std::map<std::string, int> writes, removes;

 private:
  FileStore inner_;
};

// A user of 0 gives a self node that the cache refuses, which the error test uses.
corvcfg::NodeView MakeNode(int64_t id, std::string stable, int64_t user) {
  corvcfg::Node n;
  n.ID = id;
  n.StableID = std::move(stable);
  n.Name = "n" + std::to_string(id) + ".corp.example.";
  n.User = user;
  return corvcfg::NodeView(std::move(n));
}

corvcfg::UserProfileView MakeUser(int64_t id) {
  corvcfg::UserProfile u;
  u.ID = id;
  u.LoginName = "u" + std::to_string(id) + "@example.com";
  return corvcfg::UserProfileView(std::move(u));
}

// The peers are listed as 5, then 3, so the order after a load proves the sorting. Self has user
// 10, since user 0 would be refused, and SSHPolicy stays unset.
netmap::NetworkMap MakeMap() {
  netmap::NetworkMap nm;
  nm.SelfNode = MakeNode(1, "nSELF", 10);
  nm.Peers = std::vector<corvcfg::NodeView>{MakeNode(5, "nFIVE", 20), MakeNode(3, "nTHREE", 10)};
  nm.UserProfiles.emplace();
  (*nm.UserProfiles)[10] = MakeUser(10);
  (*nm.UserProfiles)[20] = MakeUser(20);
  // One rule from one range to any address and port, enough for a load to compute exactly one
  // match from it.
  corvcfg::FilterRule rule;
  rule.SrcIPs = std::vector<std::string>{"100.64.0.0/10"};
  corvcfg::NetPortRange dst;
  dst.IP = "*";
  dst.Ports = corvcfg::PortRangeAny;
  rule.DstPorts = std::vector<corvcfg::NetPortRange>{dst};
  nm.PacketFilterRules =
      views::Slice<corvcfg::FilterRule>(std::make_shared<const std::vector<corvcfg::FilterRule>>(1, rule));
  nm.Domain = "example.com";
  return nm;
}

class CacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    storage_ = std::make_shared<CountingStorage>(dir_.string());
  }

  // Declared before dir_, which is initialised from it; members are initialised in the order of
  // their declaration.
  const basetest::TempDir tmp_{"netmapcache_test"};
  const fs::path dir_ = tmp_.path();
  std::shared_ptr<CountingStorage> storage_;
  Context ctx_;
};

TEST_F(CacheTest, UnchangedEntriesAreWrittenOnce) {
  Cache c(storage_);
  netmap::NetworkMap nm = MakeMap();
  // An Error is true when it holds a failure, so ASSERT_FALSE means that the call succeeded.
  ASSERT_FALSE(c.Store(ctx_, &nm));
  // Encodes every entry again, but each digest matches, so the counts stay at 1.
  ASSERT_FALSE(c.Store(ctx_, &nm));
  for (const char* key : {"msic", "dns", "zuzumap", "self", "filter", "peer-nFIVE", "peer-nTHREE", "user-10",
                          "user-20"}) {
    EXPECT_EQ(storage_->writes[key], 1) << key;
  }
  // Five entries for the map itself, two peers and two users.
  EXPECT_EQ(storage_->writes.size(), 9u);  // no ssh entry without a policy
  EXPECT_TRUE(storage_->removes.empty());
  // File names are the keys in hex.
  EXPECT_TRUE(fs::exists(dir_ / "73656c66"));  // self
  EXPECT_TRUE(fs::exists(dir_ / "6d736963"));  // msic

  // A cached map is never written back.
  nm.Cached = true;
  // The changed domain would alter the "msic" entry, so a second write would show if the Cached
  // mark were ignored.
  nm.Domain = "changed";
  ASSERT_FALSE(c.Store(ctx_, &nm));
  EXPECT_EQ(storage_->writes["msic"], 1);
}

TEST_F(CacheTest, GonePeerRemovesItsFileAndUnlistedUser) {
  Cache c(storage_);
  netmap::NetworkMap nm = MakeMap();
  ASSERT_FALSE(c.Store(ctx_, &nm));
  // Peer nTHREE is built again with the same values. Its bytes and digest are equal, so it is kept
  // without a write.
  nm.Peers = std::vector<corvcfg::NodeView>{MakeNode(3, "nTHREE", 10)};
  nm.UserProfiles->erase(20);
  ASSERT_FALSE(c.Store(ctx_, &nm));
  // Comparing the whole map also proves that nothing else was removed.
  EXPECT_EQ(storage_->removes, (std::map<std::string, int>{{"peer-nFIVE", 1}, {"user-20", 1}}));
  EXPECT_EQ(storage_->writes["peer-nTHREE"], 1);
}

TEST_F(CacheTest, LoadRebuildsTheMap) {
  {
    // The inner scope ends this Cache, so its digests cannot help the load below.
    Cache c(storage_);
    netmap::NetworkMap nm = MakeMap();
    ASSERT_FALSE(c.Store(ctx_, &nm));
  }
  // A new process: nothing in memory, only the directory.
  Cache c(storage_);
  Result<netmap::NetworkMap> got = c.Load(ctx_);
  ASSERT_TRUE(got.ok()) << got.error().String();
  EXPECT_TRUE(got->Cached);
  EXPECT_EQ(got->SelfNode->StableID.str(), "nSELF");
  ASSERT_TRUE(got->Peers && got->Peers->size() == 2);
  // By key nFIVE would come first, since the listing is sorted by name.
  EXPECT_EQ((*got->Peers)[0]->ID.value(), 3);  // sorted by node ID
  EXPECT_EQ((*got->Peers)[1]->ID.value(), 5);
  EXPECT_EQ(got->UserProfiles->size(), 2u);
  EXPECT_EQ(got->Domain, "example.com");
  EXPECT_EQ(got->PacketFilterRules.Len(), 1u);
  EXPECT_EQ(got->PacketFilter->size(), 1u);  // recomputed from the rules

  // What was loaded counts as written, except self.
  storage_->writes.clear();
  // Built afresh and so not marked Cached; storing the loaded map itself would do nothing.
  netmap::NetworkMap again = MakeMap();
  ASSERT_FALSE(c.Store(ctx_, &again));
  // Load records a digest for the other entries but only the key for self, so self alone is
  // written again.
  EXPECT_EQ(storage_->writes, (std::map<std::string, int>{{"self", 1}}));

  // Peer updates now apply.
  ASSERT_FALSE(c.UpdatePeers(ctx_, {MakeNode(7, "nSEVEN", 10)}, {corvcfg::StableNodeID("nFIVE")}));
  ASSERT_FALSE(c.UpdatePeers(ctx_, {}, {corvcfg::StableNodeID("nFIVE")}));  // already gone
  // A fresh Cache reads the directory, so this checks the files and not what c remembers.
  Result<netmap::NetworkMap> updated = Cache(storage_).Load(ctx_);
  ASSERT_TRUE(updated.ok());
  // IDs 5 and 3 were there; 5 was removed and 7 added, which leaves 3 and 7 in that order.
  ASSERT_EQ(updated->Peers->size(), 2u);
  EXPECT_EQ((*updated->Peers)[1]->StableID.str(), "nSEVEN");
}

TEST_F(CacheTest, Errors) {
  Cache c(storage_);
  // Nothing has been stored or loaded through c, so the call is refused before it reaches the
  // storage.
  EXPECT_EQ(c.UpdatePeers(ctx_, {MakeNode(7, "n7", 10)}, {}).Message(), "no netmap is cached to apply an update");
  EXPECT_TRUE(storage_->writes.empty());
  // With no self entry the missing key is reported as an unavailable cache, which a caller can
  // tell from a damaged one.
  EXPECT_TRUE(Is(c.Load(ctx_).error(), ErrCacheNotAvailable()));

  netmap::NetworkMap no_user = MakeMap();
  // The node is valid, but its user is 0, which both writing calls refuse.
  no_user.SelfNode = MakeNode(1, "nSELF", 0);
  EXPECT_EQ(c.Store(ctx_, &no_user).Message(), "no user in netmap");
  EXPECT_EQ(c.UpdateSelfOnly(ctx_, &no_user).Message(), "no user in netmap");

  // A damaged entry fails the load; a name that is not hex fails listing.
  netmap::NetworkMap nm = MakeMap();
  ASSERT_FALSE(c.Store(ctx_, &nm));
  // Goes around the Cache and leaves JSON that breaks off before the value of Node.
  ASSERT_FALSE(storage_->Store(ctx_, "peer-nTHREE", "{\"Node\":"));
  EXPECT_FALSE(Cache(storage_).Load(ctx_).ok());
  // Takes the damaged entry away again, so the next load can fail only because of the file name.
  ASSERT_FALSE(storage_->Remove(ctx_, "peer-nTHREE"));
  // Not a hex name. The listing decodes a name before it tests the prefix, so this file breaks the
  // load although it is no peer.
  std::ofstream(dir_ / "zz") << "x";
  Result<netmap::NetworkMap> bad_name = Cache(storage_).Load(ctx_);
  ASSERT_FALSE(bad_name.ok());
  EXPECT_NE(bad_name.error().Message().find("invalid byte"), std::string::npos);
}

TEST_F(CacheTest, EntriesArePrivateAndMissingOnesReadAsEmpty) {
  FileStore fsx(dir_.string());
  EXPECT_TRUE(Is(fsx.Load(ctx_, "none").error(), ErrKeyNotFound()));
  // Removing an absent key succeeds, which lets a caller repeat a removal.
  EXPECT_FALSE(fsx.Remove(ctx_, "none"));
  ASSERT_FALSE(fsx.Store(ctx_, "self", "{\"Node\":{\"ID\":1,\"User\":2}}"));
  // The mask drops bits outside the permissions; what remains must be read and write for the owner
  // and nothing for others.
  EXPECT_EQ(fs::status(dir_ / "73656c66").permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  // An entry written by hand with just the self node is a complete cache: everything else is
  // optional.
  Result<netmap::NetworkMap> only_self = Cache(storage_).Load(ctx_);
  ASSERT_TRUE(only_self.ok()) << only_self.error().String();
  EXPECT_FALSE(only_self->Peers.has_value() && !only_self->Peers->empty());
  EXPECT_EQ(only_self->SelfNode->ID.value(), 1);
  // A missing directory lists nothing.
  FileStore missing((dir_ / "none").string());
  int n = 0;
  // The callback would also run for an error, so n staying 0 shows that the missing directory was
  // not reported as one.
  missing.List(ctx_, "", [&](const std::string&, const Error&) { return ++n > 0; });
  EXPECT_EQ(n, 0);
}

}  // namespace
}  // namespace halvern::netmapcache
