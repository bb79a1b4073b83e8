/*
 * Builds, compares, prints, parses and merges snapshots of policy settings. Make hashes the items
 * into a signature, and equality checks compare signatures instead of walking the maps, so a
 * signature must always belong to the exact map stored beside it. Parsing ends in Make, while
 * merging may instead return an input or share its map and signature. The free functions that take
 * a snapshot pointer accept null and treat it as an empty snapshot.
 */
#include "util/syspolicy/setting/snapshot.h"

#include <nlohmann/json.hpp>

#include "types/logger/json.h"

namespace halvern::setting {
namespace {

using nlohmann::json;

// The items in key order, so equal maps feed the hasher alike.
struct ItemsDigest {
  // Borrowed, so the digest must not outlive the map. Sign uses it within a single call.
  const Snapshot::Items* items;
  void DeepHash(deephash::Hasher& h) const {
    h.Value(items->size());
    for (const auto& [k, v] : *items) {
      h.Value(k.String());
      v.DeepHash(h);
    }
  }
};

deephash::Sum Sign(const Snapshot::Items& items) {
  const ItemsDigest d{&items};
  return deephash::Hash(&d);
}

}  // namespace

std::string Summary::String() const {
  if (IsEmpty()) return "{Empty}";
  if (origin_) return origin_->String();
  // Reached without an origin, so this dereference relies on IsEmpty being true when both fields
  // are absent.
  return scope_->String();
}

std::string Summary::MarshalJSON() const {
  std::string out = "{";
  if (scope_) {
    out += "\"Scope\":";
    logger::json_internal::AppendString(out, scope_->MarshalText());
  }
  if (origin_) {
    if (scope_) out += ',';
    out += "\"Origin\":" + origin_->MarshalJSON();
  }
  return out + "}";
}

Error Summary::UnmarshalJSON(std::string_view raw) {
  json j = json::parse(raw.begin(), raw.end(), nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded() || !j.is_object()) return Errorf("summary: want a JSON object, got %q", raw);
  // Filled first and moved in at the end, so a bad Scope or Origin leaves the old summary in
  // place.
  Summary s;
  if (auto it = j.find("Scope"); it != j.end() && !it->is_null()) {
    if (!it->is_string()) return Error::New("summary: Scope is not a string");
    PolicyScope scope;
    HV_RETURN_IF_ERROR(scope.UnmarshalText(it->get<std::string>()));
    s.scope_ = std::move(scope);
  }
  if (auto it = j.find("Origin"); it != j.end() && !it->is_null()) {
    setting::Origin o;
    HV_RETURN_IF_ERROR(o.UnmarshalJSON(it->dump()));
    s.origin_ = std::move(o);
  }
  *this = std::move(s);
  return Error();
}

SnapshotPtr Snapshot::Make(std::shared_ptr<const Items> items, setting::Summary summary) {
  // Must be computed before items is moved from on the next line. The pointer must not be null.
  const deephash::Sum sig = Sign(*items);
  return SnapshotPtr(new Snapshot(std::move(items), sig, std::move(summary)));
}

const RawItem* Snapshot::Get(const pkey::Key& key) const {
  auto it = items_->find(key);
  // The pointer refers into the snapshot's own map, so the caller must keep the snapshot alive
  // while using it.
  return it == items_->end() ? nullptr : &it->second;
}

std::vector<pkey::Key> Snapshot::Keys() const {
  std::vector<pkey::Key> keys;
  keys.reserve(items_->size());
  for (const auto& [k, v] : *items_) keys.push_back(k);
  return keys;
}

size_t Len(const Snapshot* s) { return s == nullptr ? 0 : s->Len(); }

bool EqualItems(const Snapshot* a, const Snapshot* b) {
  if (a == b) return true;
  if (Len(a) != Len(b)) return false;
  // The lengths are equal here. Testing for 0 first matters because one side may be null and the
  // other empty; above 0, neither can be null.
  return Len(a) == 0 || a->Sig() == b->Sig();
}

bool Equal(const Snapshot* a, const Snapshot* b) {
  if (!EqualItems(a, b)) return false;
  // Stands in for the summary of a null snapshot, so null equals an empty snapshot only if that
  // one's summary is empty too.
  const Summary zero;
  return (a == nullptr ? zero : a->Summary()) == (b == nullptr ? zero : b->Summary());
}

std::string String(const Snapshot* s) {
  if (s == nullptr || (s->Len() == 0 && s->Summary().IsEmpty())) return "{Empty}";
  std::string out;
  if (!s->Summary().IsEmpty()) {
    out += '{';
    // A snapshot without items but with the device scope prints as "{Empty, Device}".
    if (s->Len() == 0) out += "Empty, ";
    out += s->Summary().String();
    out += '}';
  }
  for (const auto& [k, item] : s->All()) {
    if (!out.empty()) out += '\n';
    out += k.String();
    out += " = ";
    out += item.String();
  }
  return out;
}

std::string MarshalJSON(const Snapshot* s) {
  std::string out = "{";
  if (s != nullptr && !s->Summary().IsEmpty()) out += "\"Summary\":" + s->Summary().MarshalJSON();
  if (Len(s) > 0) {
    if (out.size() > 1) out += ',';
    out += "\"Settings\":{";
    bool first = true;
    for (const auto& [k, item] : s->All()) {
      if (!first) out += ',';
      first = false;
      logger::json_internal::AppendString(out, k.String());
      out += ':';
      out += item.MarshalJSON();
    }
    out += '}';
  }
  return out + "}";
}

Result<SnapshotPtr> UnmarshalSnapshotJSON(std::string_view raw) {
  json j = json::parse(raw.begin(), raw.end(), nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return Errorf("invalid JSON: %q", raw);
  if (!j.is_object()) return Errorf("snapshot: want a JSON object, got %s", j.type_name());
  Summary summary;
  if (auto it = j.find("Summary"); it != j.end() && !it->is_null()) {
    HV_RETURN_IF_ERROR(summary.UnmarshalJSON(it->dump()));
  }
  Snapshot::Items items;
  if (auto it = j.find("Settings"); it != j.end() && !it->is_null()) {
    if (!it->is_object()) return Error::New("snapshot: Settings is not an object");
    for (const auto& [k, v] : it->items()) {
      RawItem item;
      // One bad setting fails the whole snapshot; no partial result is returned.
      HV_RETURN_IF_ERROR(item.UnmarshalJSON(v.dump()));
      items.emplace(pkey::Key(k), std::move(item));
    }
  }
  return Snapshot::Make(std::make_shared<const Snapshot::Items>(std::move(items)), std::move(summary));
}

// On a shared key the second snapshot wins, unless the first one's scope strictly contains the
// second's, when the first wins. With a at Device holding k=1 and b at User(u) holding k=2, the
// two are swapped and the result is k=1 with scope User(u).
SnapshotPtr MergeSnapshots(const SnapshotPtr& a, const SnapshotPtr& b) {
  const Snapshot* first = a.get();
  const Snapshot* second = b.get();
  const SnapshotPtr* first_ptr = &a;
  if (first != nullptr && second != nullptr && first->Summary().Scope() && second->Summary().Scope() &&
      StrictlyContains(*first->Summary().Scope(), *second->Summary().Scope())) {
    std::swap(first, second);
    // Follows the swap, so the early return below can hand back the existing shared pointer, which
    // may be null.
    first_ptr = &b;
  }
  if (Len(second) == 0) return *first_ptr;

  Summary summary;
  // Only the scope is taken over, not the origin, since the merged items may come from two
  // sources.
  if (first != nullptr && first->Summary().Scope()) summary = Summary::Of(*first->Summary().Scope());
  if (Len(first) == 0) {
    // Here all items come from the second snapshot, so its origin still describes the whole
    // result.
    if (second->Summary().Origin()) summary = Summary::Of(summary, *second->Summary().Origin());
    // The map is shared unchanged, so its signature can be reused without hashing again.
    return SnapshotPtr(new Snapshot(second->items_, second->sig_, std::move(summary)));
  }
  // Copied because the stored map is const and may be shared with other snapshots. Make then signs
  // the new map.
  Snapshot::Items merged = *first->items_;
  for (const auto& [k, v] : *second->items_) merged.insert_or_assign(k, v);
  return Snapshot::Make(std::make_shared<const Snapshot::Items>(std::move(merged)), std::move(summary));
}

bool Contains(const PolicyScope& outer, const PolicyScope& inner) {
  // A greater kind is a narrower scope, and a narrower scope cannot contain a wider one.
  if (outer.Kind() > inner.Kind()) return false;
  if (outer.Kind() == kDeviceSetting) return true;
  // Profile(p) contains both itself and Profile(p)/User(u), as only the profile is compared.
  if (outer.Kind() == kProfileSetting) return outer.ProfileID() == inner.ProfileID();
  return outer.UserID() == inner.UserID();
}

bool StrictlyContains(const PolicyScope& outer, const PolicyScope& inner) {
  // Leaving out equal scopes means that merging two snapshots of one scope causes no swap, so the
  // later one wins.
  return outer != inner && Contains(outer, inner);
}

}  // namespace halvern::setting
