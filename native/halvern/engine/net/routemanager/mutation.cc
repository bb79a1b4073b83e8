/*
 * Stages changes as a list of operations and hands them to the manager on Commit, in the order
 * they were called; until then the manager is untouched.
 */
#include "base/check.h"
#include "net/routemanager/routemanager.h"

namespace halvern::routemanager {

void Mutation::checkOpen() const { HV_CHECK(!finished_, "routemanager: use of finished Mutation"); }

void Mutation::UpsertPeer(const corvcfg::Node& n) {
  checkOpen();
  // The node is reduced to its view here, so later changes to n do not reach the batch.
  ops_.push_back({.kind = opKind::opUpsertPeer, .peer = peerViewOf(n)});
}

void Mutation::RemovePeer(corvcfg::NodeID id) {
  checkOpen();
  ops_.push_back({.kind = opKind::opRemovePeer, .id = id});
}

void Mutation::SetPrefs(const Prefs& p) {
  checkOpen();
  ops_.push_back({.kind = opKind::opSetPrefs, .prefs = p});
}

void Mutation::SetCorvnetConfig(const CorvnetConfig& c) {
  checkOpen();
  ops_.push_back({.kind = opKind::opSetCorvnetConfig, .cfg = c});
}

void Mutation::SetScore(corvcfg::NodeID id, const netip::Prefix& pfx, int64_t score) {
  checkOpen();
  ops_.push_back({.kind = opKind::opSetScore, .id = id, .pfx = pfx, .score = score});
}

void Mutation::SetExtraAllowedIPs(ExtraAllowedIPs extras) {
  checkOpen();
  ops_.push_back({.kind = opKind::opSetExtras, .extras = std::move(extras)});
}

CommitResult Mutation::Commit() {
  checkOpen();
  // Set before the operations are moved out, so any later call on this object stops at checkOpen.
  finished_ = true;
  return rm_->commit(gen_, std::move(ops_));
}

}  // namespace halvern::routemanager
