// File: devnet/control/node_view.h
//
// The in-memory view of the store that polls and the fan-out read: nodes,
// users and the compiled policy, loaded on first use and kept current by
// the server's own node writes, which go through here; a write made to the
// store behind the server's back after that is not seen.
//
// A published Snapshot never changes; a write publishes a new one that
// shares what it left alone, and drops the compiled policy when what the
// policy reads of the nodes changed. TakeSnapshot compiles it again, once
// for every reader that asks meanwhile.
//
// Locks: write_mu_, then compile_mu_, then view_mu_. policy_mu_ is a leaf.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "base/result.h"
#include "base/time.h"
#include "devnet/control/policy.h"
#include "devnet/control/store.h"

namespace halvern::devcontrol {

// Logged out, or its key's lifetime ended.
inline bool KeyExpired(const NodeRecord& n, Time now) { return !n.KeyExpiry.IsZero() && n.KeyExpiry.Before(now); }

struct PolicyView {
  uint64_t generation = 0;  // the compilation that made it
  std::map<int64_t, NodePolicy> by_node;
  // Nodes whose packet filters are equal share a key.
  std::map<int64_t, std::string> filter_group;
};

struct Snapshot {
  // Ordered by ID.
  std::vector<std::shared_ptr<const NodeRecord>> nodes;
  std::shared_ptr<const std::map<int64_t, UserRecord>> users;
  // Null until compiled for these nodes.
  std::shared_ptr<const PolicyView> policy;

  const NodeRecord* Find(corvcfg::NodeID id) const;
  const NodePolicy* PolicyOf(corvcfg::NodeID id) const;
};

class NodeView {
 public:
  // `store` must outlive the view. `policy` must not be null.
  NodeView(Store& store, std::shared_ptr<const Policy> policy);
  NodeView(const NodeView&) = delete;
  NodeView& operator=(const NodeView&) = delete;

  // The view, its policy possibly not compiled; loaded from the store on
  // first use.
  Result<std::shared_ptr<const Snapshot>> View() HV_EXCLUDES(write_mu_, view_mu_);
  // The view with its policy compiled.
  Result<std::shared_ptr<const Snapshot>> TakeSnapshot() HV_EXCLUDES(write_mu_, view_mu_, compile_mu_);

  // Node writes, one at a time: to the store, then the same change to the
  // view's record (the store's record when the view has none).
  Result<NodeRecord> WriteRegistration(const NodeRegistration& reg, Time now) HV_EXCLUDES(write_mu_);
  Result<NodeRecord> WriteNode(corvcfg::NodeID id, const std::function<void(NodeRecord&)>& change)
      HV_EXCLUDES(write_mu_);
  Error WriteDeletion(corvcfg::NodeID id) HV_EXCLUDES(write_mu_);
  // A change published ahead of its store write, so that peers hear of it
  // without waiting for the store: the view's record with `change` made;
  // ErrNotFound when the view has no such node. StoreNodeChange then writes
  // it; when that fails the view takes the store's record again.
  Result<NodeRecord> PublishNodeChange(corvcfg::NodeID id, const std::function<void(NodeRecord&)>& change)
      HV_EXCLUDES(write_mu_);
  Error StoreNodeChange(corvcfg::NodeID id, const std::function<void(NodeRecord&)>& change) HV_EXCLUDES(write_mu_);

  // Replaces the policy; the next TakeSnapshot compiles it.
  void SetPolicy(std::shared_ptr<const Policy> p) HV_EXCLUDES(policy_mu_, write_mu_);

  // Policy compilations so far: one per change of the policy or of what it
  // reads of the nodes.
  uint64_t PolicyCompilations() const { return compiled_.load(std::memory_order_relaxed); }

 private:
  // Publishes `edit` of the view; nothing when no view is loaded yet (its
  // load will read the store).
  void EditViewLocked(const std::function<void(Snapshot&)>& edit) HV_REQUIRES(write_mu_) HV_EXCLUDES(view_mu_);
  void PutNodeLocked(const NodeRecord& n) HV_REQUIRES(write_mu_) HV_EXCLUDES(view_mu_);

  Store& store_;

  Mutex policy_mu_;
  std::shared_ptr<const Policy> policy_ HV_GUARDED_BY(policy_mu_);

  Mutex write_mu_;
  bool view_loaded_ HV_GUARDED_BY(write_mu_) = false;
  Mutex compile_mu_;  // one policy compilation at a time
  Mutex view_mu_;
  std::shared_ptr<const Snapshot> view_ HV_GUARDED_BY(view_mu_);

  std::atomic<uint64_t> compiled_{0};
};

}  // namespace halvern::devcontrol
