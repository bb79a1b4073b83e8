/*
 * Decides whether a remembered forward is opened, left alone or forgotten, and computes its next
 * failure record. The verdict comes from the record, the peer addresses and the time passed in,
 * and the update functions return a changed copy for the caller to store. Nothing is kept between
 * calls, so a give-up takes effect on later verdicts once its record has been saved.
 */
#include "app/state/forward_verdict.h"

namespace velmora::state {
namespace {

using std::chrono::microseconds;

// Passed to copyWith to empty a field; a field left out of the call keeps its value.
const std::optional<Timestamp> kNoTime;
const std::optional<std::string> kNoText;

}  // namespace

ForwardVerdict evaluateForward(const std::string& host, const std::optional<ForwardMeta>& meta,
                               const std::set<std::string>& peerAddresses, Timestamp now) {
  // Age is checked first, so a forward that gave up 60 minutes ago is pruned even if its peer is
  // back. Without a time there is no age, and the later rules decide.
  if (meta && meta->gaveUp && meta->gaveUpAt) {
    const microseconds elapsed{now.micros - meta->gaveUpAt->micros};
    if (elapsed >= kForwardPruneAfter) {
      return {ForwardAction::prune, "gave up " + humanizeDuration(elapsed) + " ago, past prune threshold"};
    }
  }
  if (!peerAddresses.contains(host)) {
    return {ForwardAction::skip, "peer not in netmap (left corvnet or never seen)"};
  }
  // Comes before the failure limit, so a given-up record with 7 failures gets another try.
  if (meta && meta->gaveUp) return {ForwardAction::tryOpen, "peer back in netmap, clearing prior gave-up"};
  const int failures = meta ? meta->consecutiveFailures : 0;
  if (failures < kForwardFailureLimit) return {ForwardAction::tryOpen, ""};
  return {ForwardAction::skip, "failed " + std::to_string(failures) + " times in a row, giving up"};
}

std::string humanizeDuration(microseconds elapsed) {
  using namespace std::chrono;
  if (elapsed >= days(1)) return std::to_string(duration_cast<days>(elapsed).count()) + "d";
  if (elapsed >= hours(1)) return std::to_string(duration_cast<hours>(elapsed).count()) + "h";
  if (elapsed >= minutes(1)) return std::to_string(duration_cast<minutes>(elapsed).count()) + "m";
  return std::to_string(duration_cast<seconds>(elapsed).count()) + "s";
}

ForwardMeta freshForwardMeta(Timestamp now) { return ForwardMeta{.addedAt = now}; }

ForwardMeta forwardSucceeded(const std::optional<ForwardMeta>& meta, Timestamp now) {
  return meta.value_or(freshForwardMeta(now))
      .copyWith({.consecutiveFailures = 0,
                 .gaveUp = false,
                 .gaveUpAt = kNoTime,
                 .lastError = kNoText,
                 .lastFailureAt = kNoTime,
                 .lastSuccessAt = std::optional<Timestamp>(now)});
}

ForwardMeta forwardFailed(const std::optional<ForwardMeta>& meta, const std::string& error, Timestamp now) {
  const ForwardMeta base = meta.value_or(freshForwardMeta(now));
  // The give-up fields are left as they are; a failure by itself does not give up.
  return base.copyWith({.consecutiveFailures = base.consecutiveFailures + 1,
                        .lastError = std::optional<std::string>(error),
                        .lastFailureAt = std::optional<Timestamp>(now)});
}

ForwardMeta forwardGaveUp(const std::optional<ForwardMeta>& meta, Timestamp now) {
  const ForwardMeta base = meta.value_or(freshForwardMeta(now));
  // Keeps the first give-up time. Taking now on every skip would restart the prune clock at each
  // replay.
  return base.copyWith({.gaveUp = true, .gaveUpAt = std::optional<Timestamp>(base.gaveUpAt.value_or(now))});
}

// Unlike a success, this leaves lastSuccessAt alone, since nothing has been opened yet.
ForwardMeta forwardGiveUpCleared(const std::optional<ForwardMeta>& meta, Timestamp now) {
  return meta.value_or(freshForwardMeta(now))
      .copyWith({.consecutiveFailures = 0,
                 .gaveUp = false,
                 .gaveUpAt = kNoTime,
                 .lastError = kNoText,
                 .lastFailureAt = kNoTime});
}

}  // namespace velmora::state
