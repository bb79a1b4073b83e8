/*
 * Keeps updates, commit times and the marker in memory under one reader/writer lock. The parent
 * index is kept current by each commit and purge instead of being rebuilt by a scan, and a purge
 * erases the update outright. The not-found error that both stores return is defined here as well.
 */
#include <algorithm>

#include "qka/chonk.h"
#include "qvtime/clock.h"

namespace halvern::qka {

// One shared instance, never freed, that callers compare against with ==.
const Error& ErrNotExist() {
  static const Error& e = *new Error(Error::New("file does not exist"));
  return e;
}

std::shared_ptr<Mem> ChonkMem(std::shared_ptr<qvtime::Clock> clock) { return std::make_shared<Mem>(std::move(clock)); }

Time Mem::now() const { return clock_ ? clock_->Now() : Time::Now(); }

Result<qka::AUM> Mem::AUM(const AUMHash& hash) {
  ReaderLock l(mu_);
  auto it = aums_.find(hash);
  if (it == aums_.end()) return ErrNotExist();
  return it->second;
}

Result<std::vector<AUMHash>> Mem::AllAUMs() {
  ReaderLock l(mu_);
  std::vector<AUMHash> out;
  out.reserve(aums_.size());
  for (const auto& [h, _] : aums_) out.push_back(h);
  return out;
}

Result<std::vector<qka::AUM>> Mem::ChildAUMs(const AUMHash& prev) {
  ReaderLock l(mu_);
  std::vector<qka::AUM> out;
  auto it = parentIndex_.find(prev);
  if (it == parentIndex_.end()) return out;
  for (const AUMHash& h : it->second) {
    auto a = aums_.find(h);
    if (a != aums_.end()) out.push_back(a->second);
  }
  return out;
}

Result<Time> Mem::CommitTime(const AUMHash& hash) {
  ReaderLock l(mu_);
  auto it = commitTimes_.find(hash);
  if (it == commitTimes_.end()) return ErrNotExist();
  return it->second;
}

Error Mem::CommitVerifiedAUMs(std::span<const qka::AUM> updates) {
  WriterLock l(mu_);
  if (aums_.empty()) {
    aums_.reserve(64);
    commitTimes_.reserve(64);
    parentIndex_.reserve(64);
  }
  for (const qka::AUM& a : updates) {
    const AUMHash h = a.Hash();
    aums_[h] = a;
    // Committing an update again replaces its time, whereas the file store keeps the first one.
    commitTimes_[h] = now();
    if (const std::optional<AUMHash> parent = a.Parent()) {
      std::vector<AUMHash>& children = parentIndex_[*parent];
      // A repeated commit must not list the same child twice.
      if (std::find(children.begin(), children.end(), h) == children.end()) children.push_back(h);
    }
  }
  return Error();
}

Result<std::vector<qka::AUM>> Mem::Heads() {
  ReaderLock l(mu_);
  std::vector<qka::AUM> out;
  for (const auto& [h, a] : aums_) {
    if (!parentIndex_.contains(h)) out.push_back(a);
  }
  return out;
}

Result<std::optional<AUMHash>> Mem::LastActiveAncestor() {
  ReaderLock l(mu_);
  return lastActiveAncestor_;
}

Error Mem::SetLastActiveAncestor(const AUMHash& hash) {
  WriterLock l(mu_);
  lastActiveAncestor_ = hash;
  return Error();
}

Error Mem::PurgeAUMs(std::span<const AUMHash> hashes) {
  WriterLock l(mu_);
  for (const AUMHash& h : hashes) {
    auto it = aums_.find(h);
    // Unknown hashes are skipped, whereas the file store stops with an error.
    if (it == aums_.end()) continue;
    if (const std::optional<AUMHash> parent = it->second.Parent()) {
      auto p = parentIndex_.find(*parent);
      if (p != parentIndex_.end()) {
        std::erase(p->second, h);
        // Heads() only checks whether the key exists, so an empty list left here would keep the
        // parent from becoming a head again.
        if (p->second.empty()) parentIndex_.erase(p);
      }
    }
    // The list under h itself stays: its children are still stored, so h is no head if it is
    // committed again.
    aums_.erase(it);
    commitTimes_.erase(h);
  }
  return Error();
}

Error Mem::RemoveAll() {
  WriterLock l(mu_);
  aums_.clear();
  commitTimes_.clear();
  parentIndex_.clear();
  lastActiveAncestor_.reset();
  return Error();
}

}  // namespace halvern::qka
