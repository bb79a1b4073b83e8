// File: types/views/record_view.h
//
// RecordView<T>: a read-only handle on a wire record (types/wire/record.h)
// that engine parts pass around instead of the record. It holds a
// std::shared_ptr<const T>, so copies are cheap and nobody can change the
// record through it; a part that needs a changed record takes AsStruct (a
// deep copy), changes that and makes a new view.
//
// Fields are read under their own names through -> (view->Hostname); Field
// returns a list, map or reference field as a view of its own that keeps the
// record alive (view.Field(&Hostinfo::RoutableIPs) is a Slice<Prefix>).
//
// Named view types derive from RecordView<T> and add their own members:
//   class HostinfoView : public views::RecordView<Hostinfo> { ... };
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/check.h"
#include "base/result.h"
#include "types/views/views.h"
#include "types/views/views_json.h"
#include "types/wire/codec.h"

namespace halvern::views {

template <typename T>
class RecordView {
 public:
  using record_type = T;

  RecordView() = default;
  explicit RecordView(std::shared_ptr<const T> record) : ж_(std::move(record)) {}
  // A view of its own copy of record.
  explicit RecordView(T record) : ж_(std::make_shared<const T>(std::move(record))) {}

  bool Valid() const { return ж_ != nullptr; }
  // The record; Valid() must hold.
  const T& operator*() const {
    HV_DCHECK(ж_ != nullptr, "read through an empty view");
    return *ж_;
  }
  const T* operator->() const { return &**this; }
  const T* get() const { return ж_.get(); }
  const std::shared_ptr<const T>& shared() const { return ж_; }

  // A deep copy of the record, absent for an empty view.
  std::optional<T> AsStruct() const { return ж_ ? std::optional<T>(wire::Clone(*ж_)) : std::nullopt; }

  // The record's JSON; null for an empty view.
  Result<std::string> MarshalJSON() const { return wire::Marshal(*this); }
  Error MarshalJSONTo(wire::Writer& w) const {
    wire::Encode(w, *this);
    return w.error();
  }
  // Fills an empty view with a record decoded from data; a view that holds
  // a record fails with "already initialized". Empty input leaves the view
  // empty. (As a field of another record, null leaves the view empty.)
  Error UnmarshalJSON(std::string_view data) {
    if (ж_) return json_internal::ErrAlreadyInitialized();
    if (data.empty()) return Error();
    T record{};
    HV_RETURN_IF_ERROR(wire::Unmarshal(data, &record));
    ж_ = std::make_shared<const T>(std::move(record));
    return Error();
  }
  Error UnmarshalJSONFrom(wire::Reader& r) {
    if (ж_) return json_internal::ErrAlreadyInitialized();
    T record{};
    wire::Decode(r, &record);
    if (!r.ok()) return r.error();
    ж_ = std::make_shared<const T>(std::move(record));
    return Error();
  }

  // A list, map or reference field as a view sharing the record; other
  // fields by const reference. Valid() must hold.
  template <typename M>
  auto Field(M T::*member) const {
    const M& f = (**this).*member;
    if constexpr (IsList<M>::value) {
      return SliceOf(ж_, f ? &*f : nullptr);
    } else if constexpr (IsMapOpt<M>::value) {
      return MapOf(ж_, f ? &*f : nullptr);
    } else if constexpr (IsOpt<M>::value) {
      return ValuePointerOf(ж_, f ? &*f : nullptr);
    } else {
      return static_cast<const M&>(f);
    }
  }

  // A map field whose values are records (or absent-or-present records),
  // each handed out as its view V sharing the record. Valid() must hold.
  template <typename V, typename M>
  auto FieldViews(M T::*member) const {
    const M& f = (**this).*member;
    return MapOfViews<V>(ж_, f ? &*f : nullptr);
  }

 private:
  template <typename M>
  struct IsList : std::false_type {};
  template <typename E>
  struct IsList<std::optional<std::vector<E>>> : std::true_type {};
  template <typename E>
  struct IsList<wire::Nullable<std::vector<E>>> : std::true_type {};
  template <typename M>
  struct IsMapOpt : std::false_type {};
  template <typename K, typename V>
  struct IsMapOpt<std::optional<std::map<K, V>>> : std::true_type {};
  template <typename K, typename V>
  struct IsMapOpt<wire::Nullable<std::map<K, V>>> : std::true_type {};
  template <typename M>
  struct IsOpt : std::false_type {};
  template <typename E>
  struct IsOpt<std::optional<E>> : std::true_type {};

  std::shared_ptr<const T> ж_;
};

// As a field of a record: written as the record (null when empty); read
// once (a second value fails with "already initialized"), null leaving it
// empty; compared by the records' own equality.
template <typename T>
void WireEncode(wire::Writer& w, const RecordView<T>& v) {
  if (v.Valid()) {
    wire::Encode(w, *v);
  } else {
    w.Null();
  }
}
template <typename T>
void WireDecode(wire::Reader& r, RecordView<T>* v) {
  if (v->Valid()) return r.Fail(json_internal::ErrAlreadyInitialized());
  if (r.TryNull()) return;
  auto record = std::make_shared<T>();
  wire::Decode(r, record.get());
  if (r.ok()) *v = RecordView<T>(std::shared_ptr<const T>(std::move(record)));
}
template <typename T>
bool WireIsZero(const RecordView<T>& v) {
  return !v.Valid();
}
template <typename T>
bool WireEqual(const RecordView<T>& a, const RecordView<T>& b) {
  if (!a.Valid() || !b.Valid()) return a.Valid() == b.Valid();
  return a.get() == b.get() || wire::DeepEqual(*a, *b);
}

}  // namespace halvern::views
