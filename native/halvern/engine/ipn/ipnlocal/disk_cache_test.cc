/*
 * Drives DiskCache through its public calls against a temporary directory and then checks both the
 * returned values and what is left on disk. The tests write a two-node map and load it through a
 * second instance, clear several profiles at once, and probe the failures of an unusable profile.
 * The fixture supplies the root directory, the context and the profile values, and the profile ID
 * picks the subdirectory below that root.
 */
#include "ipn/ipnlocal/disk_cache.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/basetest/temp_dir.h"

namespace halvern::ipnlocal {
namespace {

namespace fs = std::filesystem;

// HomeZUZU is left unset on the self node, so the 7 seen after a load can only come from the
// profile.
netmap::NetworkMap MakeMap() {
  netmap::NetworkMap nm;
  corvcfg::Node self;
  self.ID = 1;
  self.StableID = "nSELF";
  self.User = 10;
  nm.SelfNode = corvcfg::NodeView(std::move(self));
  corvcfg::Node peer;
  peer.ID = 2;
  peer.StableID = "nPEER";
  peer.User = 10;
  nm.Peers = std::vector<corvcfg::NodeView>{corvcfg::NodeView(std::move(peer))};
  return nm;
}

class DiskCacheTest : public ::testing::Test {
 protected:
  CacheProfile Profile(std::string id) { return {.var_root = root_.string(), .profile_id = std::move(id), .home_zuzu = 7}; }
  const basetest::TempDir tmp_{"disk_cache_test"};
  // Initialised from tmp_, so it has to stay declared after it.
  const fs::path root_ = tmp_.path();
  Context ctx_;
};

TEST_F(DiskCacheTest, WritesTheCurrentHomeRelayAndLoadsInANewProcess) {
  DiskCache dc(logger::Discard);
  const netmap::NetworkMap nm = MakeMap();
  ASSERT_FALSE(dc.WriteWithPeers(ctx_, Profile("0a1b"), &nm));
  const fs::path dir = root_ / "profile-data/0a1b/netmap-cache";
  // Masking with perms::all drops the setuid, setgid and sticky bits, so this asks for exactly
  // 0700.
  EXPECT_EQ(fs::status(dir).permissions() & fs::perms::all, fs::perms::owner_all);

  // A second instance has seen no write, so what it returns must come from the files.
  DiskCache fresh(logger::Discard);
  std::optional<netmap::NetworkMap> got = fresh.Load(ctx_, Profile("0a1b"));
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(got->Cached);
  EXPECT_EQ(got->SelfNode->HomeZUZU.value(), 7);
  EXPECT_EQ(nm.SelfNode->HomeZUZU.value(), 0);  // the caller's map is left alone
  ASSERT_EQ(got->Peers->size(), 1u);

  // The loaded cache takes peer updates; discarding empties the directory.
  ASSERT_FALSE(fresh.WritePeerDelta(ctx_, Profile("0a1b"), {}, {corvcfg::StableNodeID("nPEER")}));
  fresh.Discard(ctx_);
  EXPECT_TRUE(fs::is_empty(dir));
  EXPECT_FALSE(fresh.Load(ctx_, Profile("0a1b")).has_value());
}

TEST_F(DiskCacheTest, ProfileWithoutDirectory) {
  std::vector<std::string> lines;
  DiskCache dc(logger::FromLines([&](std::string_view l) { lines.emplace_back(l); }));
  const netmap::NetworkMap nm = MakeMap();
  EXPECT_EQ(dc.WriteWithPeers(ctx_, Profile(""), &nm).Message(), "profile not found");
  // var_root is left out here; a profile ID alone is not enough to find a directory.
  EXPECT_EQ(dc.WriteWithPeers(ctx_, {.profile_id = "0a1b"}, &nm).Message(), "profile local data storage unavailable");
  EXPECT_FALSE(dc.Load(ctx_, Profile("")).has_value());
  // The two failed writes above report through their return value and log nothing; the one line
  // comes from Load, which has no error to return.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "profile data directory: profile not found");
  // A peer update before any map was cached fails.
  EXPECT_EQ(dc.WritePeerDelta(ctx_, Profile("0a1b"), {}, {corvcfg::StableNodeID("x")}).Message(),
            "no netmap is cached to apply an update");
}

TEST_F(DiskCacheTest, ClearProfilesEmptiesEachCache) {
  DiskCache dc(logger::Discard);
  const netmap::NetworkMap nm = MakeMap();
  ASSERT_FALSE(dc.WriteWithPeers(ctx_, Profile("0001"), &nm));
  ASSERT_FALSE(dc.WriteWithPeers(ctx_, Profile("0002"), &nm));
  ASSERT_FALSE(dc.ClearProfiles(ctx_, root_.string(), {"0001", "0002"}));
  EXPECT_TRUE(fs::is_empty(root_ / "profile-data/0001/netmap-cache"));
  EXPECT_TRUE(fs::is_empty(root_ / "profile-data/0002/netmap-cache"));
  // A directory inside the cache makes clearing fail, and the error has to name the profile
  // concerned.
  fs::create_directories(root_ / "profile-data/0003/netmap-cache/zz");
  Error err = dc.ClearProfiles(ctx_, root_.string(), {"0003"});
  EXPECT_NE(err.Message().find("clear netmap cache for profile \"0003\": list cache contest"), std::string::npos)
      << err.Message();
}

}  // namespace
}  // namespace halvern::ipnlocal
