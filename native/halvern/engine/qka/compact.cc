/*
 * Shortens the stored update history by choosing a checkpoint on the active chain as the new
 * oldest ancestor and purging the stored updates that no rule retains. Compact runs four marking
 * passes over one shared map of verdict bits, and their order matters: the young marks steer the
 * checkpoint search, and both feed the descendant and ancestor passes. The store is changed only
 * after the passes succeed, so an error while marking purges nothing.
 */
#include <unordered_map>

#include "base/sprintf.h"
#include "qka/chonk.h"
#include "qvtime/clock.h"

namespace halvern::qka {
namespace {

// Why compaction keeps an update; one bit set per hash.
enum retainState : uint8_t {
  retainStateActive = 1,      // on the active chain, head back to the target
  retainStateYoung = 2,       // stored less than MinAge ago
  retainStateDescendant = 4,  // descends from a retained update
  retainStateAncestor = 8,    // between a retained update and the chain it joins
  retainStateCandidate = 16,  // older than the target on the active chain
};
// retainStateCandidate is left out: an update that carries only that bit is purged.
constexpr uint8_t kRetained = retainStateActive | retainStateYoung | retainStateDescendant | retainStateAncestor;

using Verdicts = std::unordered_map<AUMHash, uint8_t>;

// Callers insert into the map while walking the result, which could invalidate iterators of the
// map itself, so the hashes are copied out first.
std::vector<AUMHash> Retained(const Verdicts& verdict) {
  std::vector<AUMHash> out;
  for (const auto& [h, v] : verdict) {
    if (v & kRetained) out.push_back(h);
  }
  return out;
}

Error markYoungAUMs(CompactableChonk& storage, Verdicts& verdict, Time now, Duration min_age) {
  // After is strict, so an update exactly min_age old is not young. These bits must be set before
  // markActiveChain tests them.
  const Time cutoff = now.Add(-min_age);
  for (auto& [h, v] : verdict) {
    HV_ASSIGN_OR_RETURN(const Time t, storage.CommitTime(h));
    if (t.After(cutoff)) v |= retainStateYoung;
  }
  return Error();
}

// Returns the candidate ancestor: the checkpoint at which the walk stopped,
// or the update at which the chain ran out within MinChain.
Result<AUMHash> markActiveChain(CompactableChonk& storage, Verdicts& verdict, size_t min_chain, const AUMHash& head) {
  HV_ASSIGN_OR_RETURN(AUM next, storage.AUM(head));
  // The first min_chain updates are kept whatever their kind, so a checkpoint among them cannot
  // end the walk. With min_chain 5 and head at position 29 of a linear chain, 29 to 25 are marked
  // here and the search below starts at 24.
  for (size_t i = 0; i < min_chain; ++i) {
    const AUMHash h = next.Hash();
    verdict[h] |= retainStateActive;
    const std::optional<AUMHash> parent = next.Parent();
    if (!parent) return h;
    Result<AUM> p = storage.AUM(*parent);
    // A parent that is not stored means the history ends here, so nothing older is left to cut.
    if (!p.ok() && p.error() == ErrNotExist()) return h;
    if (!p.ok()) return Errorf("reading active chain (retainStateActive) (%d, %v): %w", i, *parent, p.error());
    next = std::move(*p);
  }

  AUMHash result;
  for (;;) {
    const AUMHash h = next.Hash();
    verdict[h] |= retainStateActive;
    if (next.MessageKind == AUMKind::kCheckpoint) {
      result = h;
      // A young checkpoint may yet be undone by a fork; look further back.
      if (!(verdict[h] & retainStateYoung) || !next.Parent()) break;
    }
    const AUMHash parent = next.Parent().value_or(AUMHash());
    Result<AUM> p = storage.AUM(parent);
    if (!p.ok()) return Errorf("searching for compaction target (%v): %w", parent, p.error());
    next = std::move(*p);
  }

  // markAncestorIntersectionAUMs needs these bits to recognise where a retained branch meets the
  // old part of the chain.
  for (std::optional<AUMHash> parent = next.Parent(); parent;) {
    verdict[*parent] |= retainStateCandidate;
    Result<AUM> p = storage.AUM(*parent);
    if (!p.ok() && p.error() == ErrNotExist()) break;
    if (!p.ok()) return Errorf("reading active chain (retainStateCandidate, %v): %w", *parent, p.error());
    parent = p->Parent();
  }
  return result;
}

Error markDescendantAUMs(CompactableChonk& storage, Verdicts& verdict) {
  std::vector<AUMHash> to_scan = Retained(verdict);
  while (!to_scan.empty()) {
    std::vector<AUMHash> next;
    for (const AUMHash& h : to_scan) {
      // Seeds and children alike are expanded once, however many retained updates lead to them.
      if (verdict[h] & retainStateDescendant) continue;
      verdict[h] |= retainStateDescendant;
      HV_ASSIGN_OR_RETURN(const std::vector<AUM> children, storage.ChildAUMs(h));
      for (const AUM& c : children) next.push_back(c.Hash());
    }
    to_scan = std::move(next);
  }
  return Error();
}

// Moves the candidate ancestor back to the oldest point where a retained
// branch joins the candidate chain, then to the nearest checkpoint at or
// before it.
Result<AUMHash> markAncestorIntersectionAUMs(CompactableChonk& storage, Verdicts& verdict, AUMHash candidate) {
  std::vector<AUMHash> to_scan;
  for (const AUMHash& h : Retained(verdict)) {
    // Scanning the candidate would reach its own older parent and move the target back without any
    // branch requiring it.
    if (h != candidate) to_scan.push_back(h);
  }
  bool adjusted = false;
  while (!to_scan.empty()) {
    std::vector<AUMHash> next;
    for (const AUMHash& h : to_scan) {
      if (verdict[h] & retainStateAncestor) continue;
      verdict[h] |= retainStateAncestor;
      Result<AUM> a = storage.AUM(h);
      if (!a.ok()) return Errorf("reading %v: %w", h, a.error());
      const std::optional<AUMHash> parent = a->Parent();
      if (!parent) return Error::New("reached genesis AUM without intersecting with candidate ancestor");
      // A kept parent ends this walk. That includes chain updates marked by an earlier join, so a
      // branch that meets the chain at a newer point does not move the candidate forward again.
      if (verdict[*parent] & kRetained) continue;
      if (verdict[*parent] & retainStateCandidate) {
        candidate = *parent;
        verdict[*parent] |= retainStateAncestor;
        AUMHash cur = *parent;
        // Also keeps the chain between the join and the old target, which would otherwise have a
        // gap. Following only candidates that are not active skips side branches and stops before
        // the old target: a join at 5 with the target at 20 marks 6 to 19.
        for (bool found = true; found;) {
          Result<std::vector<AUM>> children = storage.ChildAUMs(cur);
          if (!children.ok()) return Errorf("reading children %v: %w", cur, children.error());
          found = false;
          for (const AUM& c : *children) {
            const AUMHash ch = c.Hash();
            const uint8_t v = verdict[ch];
            if ((v & retainStateCandidate) && !(v & retainStateActive)) {
              verdict[ch] |= retainStateAncestor;
              cur = ch;
              found = true;
              break;
            }
          }
        }
        adjusted = true;
      }
      next.push_back(*parent);
    }
    to_scan = std::move(next);
  }
  if (!adjusted) return candidate;

  Result<AUM> cur = storage.AUM(candidate);
  if (!cur.ok()) return Errorf("searching for compaction target (%v): %w", candidate, cur.error());
  // The join itself need not be a checkpoint, so walk back to one and keep what is passed. From 5
  // with a checkpoint at 0, this keeps 5 to 0 and returns 0.
  for (;;) {
    const AUMHash h = cur->Hash();
    verdict[h] |= retainStateActive;
    if (cur->MessageKind == AUMKind::kCheckpoint) return h;
    const std::optional<AUMHash> parent = cur->Parent();
    if (!parent) return Error::New("reached genesis AUM without finding an appropriate candidateAncestor");
    cur = storage.AUM(*parent);
    if (!cur.ok()) return Errorf("searching for compaction target (%v): %w", *parent, cur.error());
  }
}

}  // namespace

CompactOptions CompactionDefaults() {
  CompactOptions o;
  o.MinChain = 24;
  o.MinAge = 14 * 24 * kHour;
  return o;
}

Result<AUMHash> Compact(CompactableChonk& storage, const AUMHash& head, const CompactOptions& opts) {
  if (opts.MinChain == 0) return Error::New("opts.MinChain must be set");
  if (opts.MinAge == Duration(0)) return Error::New("opts.MinAge must be set");
  const Time now = opts.Clock ? opts.Clock->Now() : Time::Now();

  Result<std::vector<AUMHash>> all = storage.AllAUMs();
  if (!all.ok()) return Errorf("AllAUMs: %w", all.error());
  Verdicts verdict;
  for (const AUMHash& h : *all) verdict[h] = 0;

  if (Error err = markYoungAUMs(storage, verdict, now, opts.MinAge)) return Errorf("marking young AUMs: %w", err);
  Result<AUMHash> candidate = markActiveChain(storage, verdict, opts.MinChain, head);
  if (!candidate.ok()) return Errorf("marking active chain: %w", candidate.error());
  if (Error err = markDescendantAUMs(storage, verdict)) return Errorf("marking descendant AUMs: %w", err);
  Result<AUMHash> ancestor = markAncestorIntersectionAUMs(storage, verdict, *candidate);
  if (!ancestor.ok()) return Errorf("marking ancestor intersection: %w", ancestor.error());

  // Only stored updates are purged: the walks also mark parents that the
  // store no longer holds.
  std::vector<AUMHash> to_delete;
  for (const AUMHash& h : *all) {
    if (!(verdict[h] & kRetained)) to_delete.push_back(h);
  }
  // The ancestor is recorded before the purge, so a failed purge leaves extra old updates rather
  // than an ancestor that is already gone.
  HV_RETURN_IF_ERROR(storage.SetLastActiveAncestor(*ancestor));
  HV_RETURN_IF_ERROR(storage.PurgeAUMs(to_delete));
  // Data is deleted only for purges older than the MinAge cutoff, which gives purged updates a
  // grace period.
  if (Error err = storage.DeletePurgedBefore(now.Add(-opts.MinAge))) {
    return Errorf("deleting purged updates: %w", err);
  }
  return *ancestor;
}

}  // namespace halvern::qka
