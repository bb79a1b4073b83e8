// File: util/syspolicy/setting/snapshot.h
//
// `Snapshot`: an immutable set of policy setting items with a content
// signature and a `Summary` of the scope and source they were read for.
// Snapshots are handed around as `std::shared_ptr<const Snapshot>`; a null
// pointer reads as a snapshot with no items and the zero summary.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "util/deephash/deephash.h"
#include "util/syspolicy/pkey/pkey.h"
#include "util/syspolicy/setting/setting.h"

namespace halvern::setting {

// For which scope, and from which source, a set of settings was read.
class Summary {
 public:
  Summary() = default;  // neither scope nor origin

  // Options applied in order: a scope sets the scope; an origin sets the
  // origin and, when no scope is set yet, the scope to the origin's; a
  // summary replaces the whole summary.
  template <typename... Opts>
  static Summary Of(const Opts&... opts) {
    Summary s;
    (s.Apply(opts), ...);
    return s;
  }

  const std::optional<PolicyScope>& Scope() const { return scope_; }
  const std::optional<setting::Origin>& Origin() const { return origin_; }
  bool IsEmpty() const { return !scope_ && !origin_; }

  // "{Empty}" when zero; else the origin's text; else the scope's.
  std::string String() const;
  // {"Scope":"...","Origin":{...}}, each left out when unset.
  std::string MarshalJSON() const;
  Error UnmarshalJSON(std::string_view raw);

  friend bool operator==(const Summary&, const Summary&) = default;

 private:
  void Apply(const PolicyScope& scope) { scope_ = scope; }
  void Apply(const setting::Origin& origin) {
    origin_ = origin;
    if (!scope_) scope_ = origin.Scope();
  }
  void Apply(const Summary& s) { *this = s; }

  std::optional<PolicyScope> scope_;
  std::optional<setting::Origin> origin_;
};

class Snapshot;
using SnapshotPtr = std::shared_ptr<const Snapshot>;

class Snapshot {
 public:
  using Items = std::map<pkey::Key, RawItem>;

  // Takes its own copy of the items and signs it.
  template <typename... Opts>
  static SnapshotPtr New(Items items, const Opts&... opts) {
    return Make(std::make_shared<const Items>(std::move(items)), Summary::Of(opts...));
  }

  size_t Len() const { return items_->size(); }
  const Items& All() const { return *items_; }
  // The item of `key`, or null.
  const RawItem* Get(const pkey::Key& key) const;
  const deephash::Sum& Sig() const { return sig_; }
  const setting::Summary& Summary() const { return summary_; }
  // Ascending byte order.
  std::vector<pkey::Key> Keys() const;

 private:
  friend SnapshotPtr MergeSnapshots(const SnapshotPtr&, const SnapshotPtr&);
  friend Result<SnapshotPtr> UnmarshalSnapshotJSON(std::string_view);
  static SnapshotPtr Make(std::shared_ptr<const Items> items, setting::Summary summary);
  Snapshot(std::shared_ptr<const Items> items, deephash::Sum sig, setting::Summary summary)
      : items_(std::move(items)), sig_(sig), summary_(std::move(summary)) {}

  // Shared between snapshots that merely re-label the same items.
  std::shared_ptr<const Items> items_;
  deephash::Sum sig_;
  setting::Summary summary_;
};

// Number of items; 0 for null.
size_t Len(const Snapshot* s);
// The same object, or as many items and either none or equal signatures.
bool EqualItems(const Snapshot* a, const Snapshot* b);
// EqualItems and equal summaries.
bool Equal(const Snapshot* a, const Snapshot* b);

// "{Empty}", "{Empty, Device}", or "{<summary>}" followed by one
// "key = item" line per item in key order.
std::string String(const Snapshot* s);
// {"Summary":{...},"Settings":{"key":{...}}}, each left out when empty.
std::string MarshalJSON(const Snapshot* s);
// Reads the JSON form and signs the items read.
Result<SnapshotPtr> UnmarshalSnapshotJSON(std::string_view raw);

// The union of two snapshots, the broader scope winning on common keys;
// either argument order gives the same items. The summary keeps the
// narrower scope. When the narrower one has no items the result re-labels
// the broader one's items without copying; when the broader one has none,
// the narrower one itself is returned.
SnapshotPtr MergeSnapshots(const SnapshotPtr& a, const SnapshotPtr& b);

// Whether `outer` applies to everything `inner` names: not narrower, and the
// device scope or the same profile or user.
bool Contains(const PolicyScope& outer, const PolicyScope& inner);
bool StrictlyContains(const PolicyScope& outer, const PolicyScope& inner);

}  // namespace halvern::setting
