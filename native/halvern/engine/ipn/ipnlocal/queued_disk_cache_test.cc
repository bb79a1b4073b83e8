/*
 * These tests hold a cache write inside its store by means of a gate, then look at what happens to
 * the work that arrives meanwhile. One drives the queue directly and checks order and
 * cancellation; the other drives it through a backend and checks that setting a map does not wait
 * for the disk. Both read the result back through a separate cache on the same directory, so they
 * see what reached the files and not what an object remembers.
 */
#include "ipn/ipnlocal/queued_disk_cache.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/basetest/temp_dir.h"
#include "corvcfg/capability.h"
#include "ipn/ipnlocal/lifecycle_test_util.h"

namespace halvern::ipnlocal {
namespace {

namespace fs = std::filesystem;
using testing::BackendAccess;
using testing::LifecycleAccess;
using testing::TestGate;

// A file store whose writes pass a gate.
class GatedFileStore final : public netmapcache::Storage {
 public:
  GatedFileStore(std::string dir, std::shared_ptr<TestGate> gate) : files_(std::move(dir)), gate_(std::move(gate)) {}
  void List(const Context& ctx, std::string_view prefix,
            const std::function<bool(const std::string& key, const Error& err)>& yield) override {
    files_.List(ctx, prefix, yield);
  }
  Result<std::string> Load(const Context& ctx, const std::string& key) override { return files_.Load(ctx, key); }
  Error Remove(const Context& ctx, const std::string& key) override { return files_.Remove(ctx, key); }
  Error Store(const Context& ctx, const std::string& key, std::string_view value) override {
    // Only writes stop here; listing, loading and removing go straight to the files, so a shut
    // gate holds up nothing but a Store.
    gate_->Pass();
    return files_.Store(ctx, key, value);
  }

 private:
  netmapcache::FileStore files_;
  std::shared_ptr<TestGate> gate_;
};

// Each store opened shares the one gate, so the test controls them all whatever directory they are
// for.
OpenStoreFunc gatedStores(std::shared_ptr<TestGate> gate) {
  return [gate](const std::string& dir) { return std::make_shared<GatedFileStore>(dir, gate); };
}

// A map the cache keeps, with peers nodes besides the self node.
std::shared_ptr<const netmap::NetworkMap> cacheableMap(int peers) {
  auto nm = std::make_shared<netmap::NetworkMap>();
  corvcfg::Node self;
  self.ID = 1;
  self.StableID = corvcfg::StableNodeID("self");
  self.User = corvcfg::UserID(10);
  self.MachineAuthorized = true;
  // The capability is set on the self node here and in AllCaps below, so both views of the map
  // agree.
  self.CapMap = corvcfg::NodeCapMap{{corvcfg::nodecap::Cap("cache-network-maps"), {}}};
  nm->SelfNode = corvcfg::NodeView(std::move(self));
  nm->AllCaps.Add(corvcfg::nodecap::Cap("cache-network-maps"));
  std::vector<corvcfg::NodeView> list;
  for (int i = 0; i < peers; i++) {
    corvcfg::Node n;
    // Peer IDs start at 2 because the self node has 1: two peers get IDs 2 and 3, named peer0 and
    // peer1.
    n.ID = 2 + i;
    n.StableID = corvcfg::StableNodeID("peer" + std::to_string(i));
    n.User = corvcfg::UserID(10);
    list.emplace_back(std::move(n));
  }
  nm->Peers = std::move(list);
  return nm;
}

class QueuedDiskCacheTest : public ::testing::Test {
 protected:
  // Peers of the map cached for profile id, as a new process would load it.
  size_t cachedPeers(const std::string& id) {
    // A new DiskCache with the default store bypasses the gate. No cached map and a map without
    // peers both give 0, so tests expect a nonzero count.
    std::optional<netmap::NetworkMap> nm = DiskCache(logger::Discard).Load(Background(), {root_.string(), id, {}});
    return nm && nm->Peers ? nm->Peers->size() : 0;
  }
  const basetest::TempDir tmp_{"queued_disk_cache_test"};
  const fs::path root_ = tmp_.path();
  const std::shared_ptr<TestGate> gate_ = std::make_shared<TestGate>();
};

// The map with one peer is held in its store, the one with two waits behind it, and the one with
// three and the discard share a context that ends. Once the gate opens, the first two run in turn
// and the others are dropped, leaving two peers.
TEST_F(QueuedDiskCacheTest, WritesRunInOrderAndThoseOfAnEndedContextAreDropped) {
  QueuedDiskCache qc(logger::Discard, gatedStores(gate_));
  const CacheProfile p{.var_root = root_.string(), .profile_id = "0a1b", .home_zuzu = {}};
  gate_->Shut();
  qc.WriteWithPeers(Background(), p, cacheableMap(1));
  ASSERT_TRUE(gate_->WaitHeld());
  qc.WriteWithPeers(Background(), p, cacheableMap(2));
  auto [ctx, cancel] = WithCancel(Background());
  qc.WriteWithPeers(ctx, p, cacheableMap(3));
  qc.Discard(ctx);
  // Must precede Open: with the gate open, the worker could reach the third write while its
  // context was still live.
  cancel();
  gate_->Open();
  // Loading waits for what was queued before it.
  std::optional<netmap::NetworkMap> got = qc.Load(Background(), p);
  ASSERT_TRUE(got.has_value());
  ASSERT_TRUE(got->Peers.has_value());
  EXPECT_EQ(got->Peers->size(), 2u);
  EXPECT_EQ(cachedPeers("0a1b"), 2u);
}

TEST_F(QueuedDiskCacheTest, AWriteHeldInItsStoreLeavesTheBackendLockFree) {
  testing::TestSystem ts;
  auto b = ts.NewBackend();
  ASSERT_TRUE(b.ok()) << b.error().Message();
  (*b)->SetVarRoot(root_.string());
  // Set before the first map, so that the write it causes already meets the gate.
  LifecycleAccess::setDiskCacheStore(**b, gatedStores(gate_));
  ipn::Prefs prefs = ipn::NewPrefs();
  prefs.Persist.emplace();
  prefs.Persist->PrivateNodeKey = key::NewNode();
  prefs.Persist->NodeID = corvcfg::StableNodeID("self");
  prefs.Persist->UserProfile.ID = corvcfg::UserID(10);
  prefs.Persist->UserProfile.LoginName = "user@example.test";
  BackendAccess::setPrefsRecord(**b, prefs);
  const std::string profile = (*b)->CurrentProfile().ID;
  ASSERT_FALSE(profile.empty());

  gate_->Shut();
  BackendAccess::setNetMap(**b, cacheableMap(1));
  ASSERT_TRUE(gate_->WaitHeld());
  // The next map goes in while the first is still being written.
  BackendAccess::setNetMap(**b, cacheableMap(2));
  // The call above returned with the gate still shut, so it did not wait for the first write. One
  // write is at the gate; the second is queued behind it.
  EXPECT_EQ(gate_->Held(), 1);
  gate_->Open();
  LifecycleAccess::flushDiskCache(**b);
  EXPECT_EQ(cachedPeers(profile), 2u);
  (*b)->Shutdown();
}

}  // namespace
}  // namespace halvern::ipnlocal
