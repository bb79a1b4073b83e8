// File: util/set/set.h
//
// Generic containers:
//   Set<T>       an unordered set of distinct values. The zero Set is absent
//                and reads as empty; Make, Of, SetOf, Add and JSON decoding
//                make it present. Slice() lists members sorted when T is a
//                number, an enum or text, in no fixed order otherwise.
//   Slice<T>     a small set that keeps first-insertion order and builds a
//                hash index only once it holds more than 8 members.
//   HandleSet<T> values filed under fresh unique handles, so whoever added
//                one can later remove exactly that one.
// None of them locks; owners guard them with their own locks. JSON forms are
// in util/set/set_json.h.
#pragma once

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace halvern::set {

// std::hash where there is one; otherwise the object's bytes for plain
// fixed-size values such as std::array<uint8_t, 32>.
template <typename T>
struct Hasher {
  size_t operator()(const T& v) const {
    if constexpr (requires { std::hash<T>{}(v); }) {
      return std::hash<T>{}(v);
    } else {
      static_assert(std::has_unique_object_representations_v<T>, "set: no hash for this member type");
      return std::hash<std::string_view>{}(std::string_view(reinterpret_cast<const char*>(&v), sizeof(T)));
    }
  }
};

// Whether Set::Slice sorts members: numbers, enums and text (including types
// that read as text, such as dnsname::FQDN). Others stay in map order.
template <typename T>
inline constexpr bool kSortedListing = (std::is_arithmetic_v<T> && !std::is_same_v<T, bool>) ||
                                       std::is_enum_v<T> || std::is_convertible_v<const T&, std::string_view>;

template <typename T, typename H = Hasher<T>>
class Set {
 public:
  using value_type = T;
  using Members = std::unordered_set<T, H>;

  Set() = default;  // absent

  // A present set holding values.
  static Set Of(std::initializer_list<T> values) {
    Set s;
    s.Make();
    for (const T& v : values) s.m_->insert(v);
    return s;
  }
  static Set SetOf(std::span<const T> values) {
    Set s;
    s.Make();
    s.m_->insert(values.begin(), values.end());
    return s;
  }

  // Makes an absent set present and empty; keeps a present set as it is.
  void Make() {
    if (!m_) m_.emplace();
  }
  bool IsNil() const { return !m_.has_value(); }

  // Adding to an absent set makes it present first.
  void Add(const T& v) {
    Make();
    m_->insert(v);
  }
  void Add(T&& v) {
    Make();
    m_->insert(std::move(v));
  }
  void AddSlice(std::span<const T> values) {
    for (const T& v : values) Add(v);
  }
  void Delete(const T& v) {
    if (m_) m_->erase(v);
  }
  // Removes every member; the set is then present and empty.
  void Clear() {
    Make();
    m_->clear();
  }

  bool Contains(const T& v) const { return m_ && m_->count(v) != 0; }
  size_t Len() const { return m_ ? m_->size() : 0; }

  // The members in a new list: ascending for numbers, enums and text; in
  // map order otherwise. Never absent.
  std::vector<T> Slice() const {
    std::vector<T> out;
    out.reserve(Len());
    if (m_) out.assign(m_->begin(), m_->end());
    if constexpr (std::is_floating_point_v<T>) {
      // NaNs first, as a total order needs.
      std::sort(out.begin(), out.end(), [](T a, T b) { return (std::isnan(a) && !std::isnan(b)) || a < b; });
    } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
      std::sort(out.begin(), out.end(),
                [](const T& a, const T& b) { return std::string_view(a) < std::string_view(b); });
    } else if constexpr (kSortedListing<T>) {
      std::sort(out.begin(), out.end());
    }
    return out;
  }

  // Absent for an absent set.
  Set Clone() const { return *this; }

  // Same members; an absent set equals every empty one.
  bool Equal(const Set& o) const {
    if (Len() != o.Len()) return false;
    for (const T& v : *this) {
      if (!o.Contains(v)) return false;
    }
    return true;
  }

  // Walks the members in map order.
  typename Members::const_iterator begin() const { return m_ ? m_->begin() : Empty().begin(); }
  typename Members::const_iterator end() const { return m_ ? m_->end() : Empty().end(); }

 private:
  static const Members& Empty() {
    static const Members empty;
    return empty;
  }
  std::optional<Members> m_;
};

template <typename T>
Set<T> Of(std::initializer_list<T> values) {
  return Set<T>::Of(values);
}
template <typename T>
Set<T> SetOf(const std::vector<T>& values) {
  return Set<T>::SetOf(values);
}

// ---- Slice: the insertion-ordered set list ----

template <typename T, typename H = Hasher<T>>
class Slice {
 public:
  static constexpr size_t kIndexThreshold = 8;

  Slice() = default;

  // Adds each value that is not yet a member, in argument order.
  template <typename... Us>
  void Add(Us&&... values) {
    (AddOne(std::forward<Us>(values)), ...);
  }
  bool Contains(const T& v) const {
    if (set_) return set_->count(v) != 0;
    return std::find(slice_.begin(), slice_.end(), v) != slice_.end();
  }
  size_t Len() const { return slice_.size(); }
  // The members in first-insertion order.
  const std::vector<T>& Members() const { return slice_; }
  bool HasIndexForTest() const { return set_.has_value(); }

 private:
  template <typename U>
  void AddOne(U&& v) {
    if (Contains(v)) return;
    slice_.push_back(std::forward<U>(v));
    if (set_) {
      set_->emplace(slice_.back(), true);
    } else if (slice_.size() > kIndexThreshold) {
      set_.emplace(slice_.size());
      for (const T& e : slice_) set_->emplace(e, true);
    }
  }

  std::vector<T> slice_;
  std::optional<std::unordered_map<T, bool, H>> set_;
};

// ---- HandleSet ----

// Equal only to copies of itself; never reused within the process.
class Handle {
 public:
  Handle() = default;  // matches no registration
  friend bool operator==(const Handle&, const Handle&) = default;
  size_t Hash() const { return std::hash<uint64_t>{}(v_); }

 private:
  friend Handle NewHandle();
  explicit Handle(uint64_t v) : v_(v) {}
  uint64_t v_ = 0;
};

inline Handle NewHandle() {
  static std::atomic<uint64_t> next{1};
  return Handle(next.fetch_add(1, std::memory_order_relaxed));
}

struct HandleHash {
  size_t operator()(const Handle& h) const { return h.Hash(); }
};

template <typename T>
class HandleSet {
 public:
  using Entries = std::unordered_map<Handle, T, HandleHash>;

  // Files v under a new handle and returns it.
  Handle Add(T v) {
    const Handle h = NewHandle();
    m_.emplace(h, std::move(v));
    return h;
  }
  // Removes what h was filed under, if anything.
  void Delete(const Handle& h) { m_.erase(h); }
  size_t Len() const { return m_.size(); }
  // Walks (handle, value) entries in map order.
  typename Entries::const_iterator begin() const { return m_.begin(); }
  typename Entries::const_iterator end() const { return m_.end(); }

 private:
  Entries m_;
};

}  // namespace halvern::set

template <>
struct std::hash<halvern::set::Handle> {
  size_t operator()(const halvern::set::Handle& h) const { return h.Hash(); }
};
