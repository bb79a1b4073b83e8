// File: app/state/forward_verdict.h
//
// What the forward replays decide for one remembered forward, and the
// bookkeeping updates they apply to its record. Pure functions.
#pragma once

#include <chrono>
#include <optional>
#include <set>
#include <string>

#include "app/state/prefs_records.h"

namespace velmora::state {

enum class ForwardAction { tryOpen, skip, prune };

struct ForwardVerdict {
  ForwardAction action = ForwardAction::tryOpen;
  std::string reason;  // logged; empty for a plain try
  friend bool operator==(const ForwardVerdict&, const ForwardVerdict&) = default;
};

// Failures in a row after which a forward is no longer tried.
inline constexpr int kForwardFailureLimit = 7;
// A forward that gave up this long ago is forgotten.
inline constexpr std::chrono::hours kForwardPruneAfter{1};

ForwardVerdict evaluateForward(const std::string& host, const std::optional<ForwardMeta>& meta,
                               const std::set<std::string>& peerAddresses, Timestamp now);

// "3d", "2h", "5m" or "42s", truncated to the largest whole unit.
std::string humanizeDuration(std::chrono::microseconds elapsed);

// The record updates; a missing record starts fresh at now.
ForwardMeta freshForwardMeta(Timestamp now);
ForwardMeta forwardSucceeded(const std::optional<ForwardMeta>& meta, Timestamp now);
ForwardMeta forwardFailed(const std::optional<ForwardMeta>& meta, const std::string& error, Timestamp now);
ForwardMeta forwardGaveUp(const std::optional<ForwardMeta>& meta, Timestamp now);
ForwardMeta forwardGiveUpCleared(const std::optional<ForwardMeta>& meta, Timestamp now);

}  // namespace velmora::state
