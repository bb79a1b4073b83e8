// File: types/views/views.h
//
// Read-only views: handles on lists, maps, optional values and byte strings
// that other engine parts own. A view shares what it wraps (making or copying
// a view copies no elements) and offers no way to change it; AsSlice,
// AppendTo and AsMap return copies with storage of their own.
//
// The wrapped value is held through a std::shared_ptr<const ...>, so a view
// keeps it alive. A view of a field of a shared record uses the aliasing
// constructor (SliceOf(owner, &owner->field)), which keeps the whole record
// alive without copying it.
//
// Absent and empty differ: the zero view wraps nothing (IsNil is true) and
// reads as empty; a view of an empty list or map is present.
//
// The owner must not change a value while views of it exist. JSON forms are
// in types/views/views_json.h.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/check.h"

namespace halvern::views {

namespace internal {

// Calls fn(args...); a fn that returns bool stops the walk by returning false.
template <typename F, typename... Args>
bool Visit(F& fn, Args&&... args) {
  if constexpr (std::is_same_v<std::invoke_result_t<F&, Args...>, bool>) {
    return fn(std::forward<Args>(args)...);
  } else {
    fn(std::forward<Args>(args)...);
    return true;
  }
}

// A map entry's list, present or absent.
template <typename L>
const auto* ListOf(const L& l) {
  if constexpr (requires { l.has_value(); *l; }) {
    return l.has_value() ? &*l : nullptr;
  } else {
    return &l;
  }
}

}  // namespace internal

// ---- Slice ----

template <typename T>
class Slice {
 public:
  Slice() = default;
  explicit Slice(std::shared_ptr<const std::vector<T>> v) : ж_(std::move(v)) {}

  size_t Len() const { return ж_ ? ж_->size() : 0; }
  bool IsNil() const { return ж_ == nullptr; }
  // i must be below Len().
  const T& At(size_t i) const {
    HV_DCHECK(i < Len(), "views::Slice::At out of range");
    return (*ж_)[i];
  }
  // fn(index, element) in order; a fn returning false stops the walk.
  template <typename F>
  void All(F&& fn) const {
    for (size_t i = 0; i < Len(); ++i) {
      if (!internal::Visit(fn, i, (*ж_)[i])) return;
    }
  }
  template <typename P>
  bool ContainsFunc(P&& pred) const {
    for (const T& e : *this) {
      if (pred(e)) return true;
    }
    return false;
  }
  std::vector<T> AppendTo(std::vector<T> dst) const {
    dst.insert(dst.end(), begin(), end());
    return dst;
  }
  // nullopt for an absent view, an empty list for an empty one.
  std::optional<std::vector<T>> AsSlice() const {
    if (!ж_) return std::nullopt;
    return std::vector<T>(ж_->begin(), ж_->end());
  }

  const T* begin() const { return ж_ ? ж_->data() : nullptr; }
  const T* end() const { return ж_ ? ж_->data() + ж_->size() : nullptr; }
  // The wrapped list, or nullptr; for encoders.
  const std::vector<T>* get() const { return ж_.get(); }

 private:
  std::shared_ptr<const std::vector<T>> ж_;
};

// A view that owns v.
template <typename T>
Slice<T> SliceOf(std::vector<T> v) {
  return Slice<T>(std::make_shared<const std::vector<T>>(std::move(v)));
}
// Absent for nullopt.
template <typename T>
Slice<T> SliceOf(std::optional<std::vector<T>> v) {
  return v ? SliceOf(std::move(*v)) : Slice<T>();
}
template <typename T>
Slice<T> SliceOf(std::shared_ptr<const std::vector<T>> v) {
  return Slice<T>(std::move(v));
}
// A view of a list inside owner (absent when list is null); keeps owner alive.
template <typename O, typename T>
Slice<T> SliceOf(const std::shared_ptr<O>& owner, const std::vector<T>* list) {
  if (list == nullptr) return Slice<T>();
  return Slice<T>(std::shared_ptr<const std::vector<T>>(owner, list));
}

// Same length and equal elements; absent equals empty.
template <typename T>
bool SliceEqual(const Slice<T>& a, const Slice<T>& b) {
  if (a.Len() != b.Len()) return false;
  for (size_t i = 0; i < a.Len(); ++i) {
    if (!(a.At(i) == b.At(i))) return false;
  }
  return true;
}

template <typename T, typename U>
bool SliceContains(const Slice<T>& v, const U& x) {
  return v.ContainsFunc([&](const T& e) { return e == x; });
}

// ---- SliceView ----

// A list of records, each shown through its own view type V. V must be
// constructible from std::shared_ptr<const T> (records held by value) or
// from T itself (T is already a reference, such as std::shared_ptr<R>).
template <typename T, typename V>
class SliceView {
 public:
  SliceView() = default;
  explicit SliceView(std::shared_ptr<const std::vector<T>> v) : ж_(std::move(v)) {}

  size_t Len() const { return ж_ ? ж_->size() : 0; }
  bool IsNil() const { return ж_ == nullptr; }
  V At(size_t i) const {
    HV_DCHECK(i < Len(), "views::SliceView::At out of range");
    if constexpr (std::is_constructible_v<V, std::shared_ptr<const T>>) {
      return V(std::shared_ptr<const T>(ж_, &(*ж_)[i]));
    } else {
      return V((*ж_)[i]);
    }
  }
  template <typename F>
  void All(F&& fn) const {
    for (size_t i = 0; i < Len(); ++i) {
      if (!internal::Visit(fn, i, At(i))) return;
    }
  }
  const std::vector<T>* get() const { return ж_.get(); }

 private:
  std::shared_ptr<const std::vector<T>> ж_;
};

template <typename V, typename T>
SliceView<T, V> SliceOfViews(std::vector<T> v) {
  return SliceView<T, V>(std::make_shared<const std::vector<T>>(std::move(v)));
}
template <typename V, typename T>
SliceView<T, V> SliceOfViews(std::shared_ptr<const std::vector<T>> v) {
  return SliceView<T, V>(std::move(v));
}
template <typename V, typename O, typename T>
SliceView<T, V> SliceOfViews(const std::shared_ptr<O>& owner, const std::vector<T>* list) {
  if (list == nullptr) return SliceView<T, V>();
  return SliceView<T, V>(std::shared_ptr<const std::vector<T>>(owner, list));
}

// ---- Map ----

template <typename K, typename V, typename M = std::map<K, V>>
class Map {
 public:
  using map_type = M;

  Map() = default;
  explicit Map(std::shared_ptr<const M> m) : ж_(std::move(m)) {}

  size_t Len() const { return ж_ ? ж_->size() : 0; }
  bool IsNil() const { return ж_ == nullptr; }
  // The value under k, or a zero V.
  const V& Get(const K& k) const { return GetOk(k).first; }
  std::pair<const V&, bool> GetOk(const K& k) const {
    static const V kZero{};
    if (!ж_) return {kZero, false};
    auto it = ж_->find(k);
    if (it == ж_->end()) return {kZero, false};
    return {it->second, true};
  }
  bool Contains(const K& k) const { return GetOk(k).second; }
  bool Has(const K& k) const { return Contains(k); }
  // fn(key, value) in the map's order; a fn returning false stops the walk.
  template <typename F>
  void All(F&& fn) const {
    if (!ж_) return;
    for (const auto& [k, v] : *ж_) {
      if (!internal::Visit(fn, k, v)) return;
    }
  }
  std::optional<M> AsMap() const { return ж_ ? std::optional<M>(*ж_) : std::nullopt; }
  const M* get() const { return ж_.get(); }

 private:
  std::shared_ptr<const M> ж_;
};

template <typename M>
Map<typename M::key_type, typename M::mapped_type, M> MapOf(M m) {
  return Map<typename M::key_type, typename M::mapped_type, M>(std::make_shared<const M>(std::move(m)));
}
template <typename M>
Map<typename M::key_type, typename M::mapped_type, M> MapOf(std::shared_ptr<const M> m) {
  return Map<typename M::key_type, typename M::mapped_type, M>(std::move(m));
}
template <typename O, typename M>
Map<typename M::key_type, typename M::mapped_type, M> MapOf(const std::shared_ptr<O>& owner, const M* m) {
  if (m == nullptr) return {};
  return Map<typename M::key_type, typename M::mapped_type, M>(std::shared_ptr<const M>(owner, m));
}

// ---- MapSlice ----

// A map from K to lists of V. The map's values are std::vector<V>, or
// std::optional<std::vector<V>> where an absent list differs from an empty one.
template <typename K, typename V, typename M = std::map<K, std::optional<std::vector<V>>>>
class MapSlice {
 public:
  using map_type = M;

  MapSlice() = default;
  explicit MapSlice(std::shared_ptr<const M> m) : ж_(std::move(m)) {}

  size_t Len() const { return ж_ ? ж_->size() : 0; }
  bool IsNil() const { return ж_ == nullptr; }
  // A view of the list under k (absent when k is missing or its list is).
  std::pair<Slice<V>, bool> GetOk(const K& k) const {
    if (!ж_) return {Slice<V>(), false};
    auto it = ж_->find(k);
    if (it == ж_->end()) return {Slice<V>(), false};
    return {SliceOf(ж_, internal::ListOf(it->second)), true};
  }
  Slice<V> Get(const K& k) const { return GetOk(k).first; }
  bool Contains(const K& k) const { return ж_ && ж_->find(k) != ж_->end(); }
  template <typename F>
  void All(F&& fn) const {
    if (!ж_) return;
    for (const auto& [k, l] : *ж_) {
      if (!internal::Visit(fn, k, SliceOf(ж_, internal::ListOf(l)))) return;
    }
  }
  // A copy; absent and empty lists keep their state.
  std::optional<M> AsMap() const { return ж_ ? std::optional<M>(*ж_) : std::nullopt; }
  const M* get() const { return ж_.get(); }

 private:
  std::shared_ptr<const M> ж_;
};

template <typename V, typename M>
MapSlice<typename M::key_type, V, M> MapSliceOf(M m) {
  return MapSlice<typename M::key_type, V, M>(std::make_shared<const M>(std::move(m)));
}
template <typename V, typename M>
MapSlice<typename M::key_type, V, M> MapSliceOf(std::shared_ptr<const M> m) {
  return MapSlice<typename M::key_type, V, M>(std::move(m));
}

// ---- MapFn ----

// A map whose values are shown through wrapv (typically a record's View).
template <typename K, typename T, typename V, typename M = std::map<K, T>>
class MapFn {
 public:
  using WrapFn = V (*)(const T&);

  MapFn() = default;
  MapFn(std::shared_ptr<const M> m, WrapFn wrapv) : ж_(std::move(m)), wrapv_(wrapv) {}

  size_t Len() const { return ж_ ? ж_->size() : 0; }
  bool IsNil() const { return ж_ == nullptr; }
  // wrapv of the value under k; for a missing k, wrapv of a zero T and false.
  std::pair<V, bool> GetOk(const K& k) const {
    HV_CHECK(wrapv_ != nullptr, "views::MapFn without a wrapping function");
    if (ж_) {
      auto it = ж_->find(k);
      if (it != ж_->end()) return {wrapv_(it->second), true};
    }
    static const T kZero{};
    return {wrapv_(kZero), false};
  }
  V Get(const K& k) const { return GetOk(k).first; }
  bool Has(const K& k) const { return ж_ && ж_->find(k) != ж_->end(); }
  bool Contains(const K& k) const { return Has(k); }
  template <typename F>
  void All(F&& fn) const {
    if (!ж_) return;
    for (const auto& [k, t] : *ж_) {
      if (!internal::Visit(fn, k, wrapv_(t))) return;
    }
  }

 private:
  std::shared_ptr<const M> ж_;
  WrapFn wrapv_ = nullptr;
};

template <typename V, typename M>
MapFn<typename M::key_type, typename M::mapped_type, V, M> MapFnOf(std::shared_ptr<const M> m,
                                                                   V (*wrapv)(const typename M::mapped_type&)) {
  return MapFn<typename M::key_type, typename M::mapped_type, V, M>(std::move(m), wrapv);
}
template <typename V, typename M>
MapFn<typename M::key_type, typename M::mapped_type, V, M> MapFnOf(M m, V (*wrapv)(const typename M::mapped_type&)) {
  return MapFnOf<V, M>(std::make_shared<const M>(std::move(m)), wrapv);
}

// ---- MapView ----

// A map of records, each handed out through its own view type V sharing the
// map. Values are records (T) or absent-or-present records
// (std::optional<R>); V is constructible from std::shared_ptr<const T> (or
// <const R>), and an absent record gives V().
template <typename K, typename T, typename V, typename M = std::map<K, T>>
class MapView {
 public:
  using map_type = M;

  MapView() = default;
  explicit MapView(std::shared_ptr<const M> m) : ж_(std::move(m)) {}

  size_t Len() const { return ж_ ? ж_->size() : 0; }
  bool IsNil() const { return ж_ == nullptr; }
  // The view of the value under k; V() and false for a missing k.
  std::pair<V, bool> GetOk(const K& k) const {
    if (!ж_) return {V(), false};
    auto it = ж_->find(k);
    if (it == ж_->end()) return {V(), false};
    return {Wrap(it->second), true};
  }
  V Get(const K& k) const { return GetOk(k).first; }
  bool Has(const K& k) const { return ж_ && ж_->find(k) != ж_->end(); }
  bool Contains(const K& k) const { return Has(k); }
  // fn(key, view) in the map's order; a fn returning false stops the walk.
  template <typename F>
  void All(F&& fn) const {
    if (!ж_) return;
    for (const auto& [k, t] : *ж_) {
      if (!internal::Visit(fn, k, Wrap(t))) return;
    }
  }
  const M* get() const { return ж_.get(); }

 private:
  template <typename E>
  struct IsOptional : std::false_type {};
  template <typename E>
  struct IsOptional<std::optional<E>> : std::true_type {};

  V Wrap(const T& t) const {
    if constexpr (IsOptional<T>::value) {
      if (!t) return V();
      return V(std::shared_ptr<const typename T::value_type>(ж_, &*t));
    } else {
      return V(std::shared_ptr<const T>(ж_, &t));
    }
  }

  std::shared_ptr<const M> ж_;
};

// A view of a map inside owner (absent when m is null); keeps owner alive.
template <typename V, typename O, typename M>
MapView<typename M::key_type, typename M::mapped_type, V, M> MapOfViews(const std::shared_ptr<O>& owner, const M* m) {
  if (m == nullptr) return {};
  return MapView<typename M::key_type, typename M::mapped_type, V, M>(std::shared_ptr<const M>(owner, m));
}

// ---- ValuePointer ----

// An optional value held by reference.
template <typename T>
class ValuePointer {
 public:
  ValuePointer() = default;
  explicit ValuePointer(std::shared_ptr<const T> p) : p_(std::move(p)) {}

  bool Valid() const { return p_ != nullptr; }
  // The value, or a zero T.
  T Get() const { return p_ ? *p_ : T{}; }
  std::pair<T, bool> GetOk() const { return p_ ? std::pair<T, bool>(*p_, true) : std::pair<T, bool>(T{}, false); }
  const T* get() const { return p_.get(); }

 private:
  std::shared_ptr<const T> p_;
};

template <typename T>
ValuePointer<T> ValuePointerOf(std::shared_ptr<const T> p) {
  return ValuePointer<T>(std::move(p));
}
template <typename T>
ValuePointer<T> ValuePointerOf(std::shared_ptr<T> p) {
  return ValuePointer<T>(std::shared_ptr<const T>(std::move(p)));
}
template <typename O, typename T>
ValuePointer<T> ValuePointerOf(const std::shared_ptr<O>& owner, const T* p) {
  if (p == nullptr) return {};
  return ValuePointer<T>(std::shared_ptr<const T>(owner, p));
}

// ---- ByteSlice ----

// A byte string (std::string or std::vector<uint8_t>).
template <typename T = std::string>
class ByteSlice {
 public:
  ByteSlice() = default;
  explicit ByteSlice(std::shared_ptr<const T> b) : ж_(std::move(b)) {}

  size_t Len() const { return ж_ ? ж_->size() : 0; }
  bool IsNil() const { return ж_ == nullptr; }
  auto At(size_t i) const { return (*ж_)[i]; }
  std::optional<T> AsSlice() const { return ж_ ? std::optional<T>(*ж_) : std::nullopt; }
  T AppendTo(T dst) const {
    if (ж_) dst.insert(dst.end(), ж_->begin(), ж_->end());
    return dst;
  }
  // Bytewise; absent equals empty.
  template <typename B>
  bool Equal(const B& b) const {
    const std::string_view mine = bytes();
    const std::string_view theirs(reinterpret_cast<const char*>(std::data(b)), std::size(b));
    return mine == theirs;
  }
  const T* get() const { return ж_.get(); }

 private:
  std::string_view bytes() const {
    if (!ж_) return {};
    return std::string_view(reinterpret_cast<const char*>(ж_->data()), ж_->size());
  }
  std::shared_ptr<const T> ж_;
};

template <typename T>
ByteSlice<T> ByteSliceOf(T b) {
  return ByteSlice<T>(std::make_shared<const T>(std::move(b)));
}
template <typename O, typename T>
ByteSlice<T> ByteSliceOf(const std::shared_ptr<O>& owner, const T* b) {
  if (b == nullptr) return {};
  return ByteSlice<T>(std::shared_ptr<const T>(owner, b));
}

}  // namespace halvern::views
