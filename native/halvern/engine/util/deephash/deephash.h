// File: util/deephash/deephash.h
//
// `Hash` computes a 32-byte digest of a value by walking it: every field,
// element, map entry and pointed-to value contributes, so values with equal
// content get equal digests. Digests are seeded per process and include
// per-process type identities: compare them only within one process, never
// store or send them.
//
// Supported: numbers, enums, bool, texts, Time, netip::Addr, std::optional
// (absent vs present), std::shared_ptr/std::unique_ptr (cycles end with a
// back-reference), std::vector, std::array, std::map, std::unordered_map
// (insertion order does not matter), std::variant, and any type with a member
// `void DeepHash(deephash::Hasher&) const` that feeds its fields through
// `Hasher::Value`.
#pragma once

#include <any>
#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <variant>
#include <vector>

#include "base/time.h"
#include "net/netip/netip.h"
#include "util/hashx/hashx.h"

namespace halvern::deephash {

struct Sum {
  std::array<uint8_t, 32> sum{};
  std::string String() const;
  friend bool operator==(const Sum&, const Sum&) = default;
};

namespace internal {
template <typename T>
uint64_t TypeID() {
  static const char tag = 0;
  return reinterpret_cast<uintptr_t>(&tag);
}
uint64_t Seed();
template <typename T>
struct IsMap : std::false_type {};
template <typename K, typename V, typename C, typename A>
struct IsMap<std::map<K, V, C, A>> : std::true_type {};
template <typename K, typename V, typename H, typename E, typename A>
struct IsMap<std::unordered_map<K, V, H, E, A>> : std::true_type {};
template <typename T>
struct IsVector : std::false_type {};
template <typename T, typename A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <typename T>
struct IsStdArray : std::false_type {};
template <typename T, size_t N>
struct IsStdArray<std::array<T, N>> : std::true_type {};
template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <typename T>
struct IsVariant : std::false_type {};
template <typename... T>
struct IsVariant<std::variant<T...>> : std::true_type {};
template <typename T>
struct IsSmartPtr : std::false_type {};
template <typename T>
struct IsSmartPtr<std::shared_ptr<T>> : std::true_type {};
template <typename T, typename D>
struct IsSmartPtr<std::unique_ptr<T, D>> : std::true_type {};
}  // namespace internal

class Hasher {
 public:
  hashx::Block512& block() { return b_; }

  template <typename T>
  void Value(const T& v);

  std::array<uint8_t, 32> Digest() { return b_.Sum32(); }

 private:
  template <typename T>
  friend Sum Hash(const T* v);

  // Pointed-to addresses being walked, with their stack positions; shared
  // with the per-entry hashers of maps.
  std::shared_ptr<std::unordered_map<const void*, uint64_t>> visiting_ =
      std::make_shared<std::unordered_map<const void*, uint64_t>>();
  hashx::Block512 b_;

  template <typename T>
  void Pointer(const T* p);
  template <typename M>
  void Map(const M& m);
};

template <typename T>
void Hasher::Pointer(const T* p) {
  if (p == nullptr) {
    b_.HashUint8(0);
    return;
  }
  auto& stack = *visiting_;
  if (auto it = stack.find(p); it != stack.end()) {
    b_.HashUint8(2);
    b_.HashUint64(it->second);
    return;
  }
  stack.emplace(p, stack.size());
  b_.HashUint8(1);
  Value(*p);
  stack.erase(p);
}

template <typename M>
void Hasher::Map(const M& m) {
  b_.HashUint8(1);
  b_.HashUint64(m.size());
  std::array<uint8_t, 32> sum{};
  for (const auto& [k, v] : m) {
    Hasher entry;
    entry.visiting_ = visiting_;
    entry.Value(k);
    entry.Value(v);
    const auto d = entry.Digest();
    for (size_t i = 0; i < sum.size(); ++i) sum[i] ^= d[i];
  }
  b_.HashBytes(sum);
}

template <typename T>
void Hasher::Value(const T& v) {
  using U = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<U, Time>) {
    b_.HashUint64(static_cast<uint64_t>(v.Unix()));
    b_.HashUint32(static_cast<uint32_t>(v.Nanosecond()));
    b_.HashUint32(0);  // zone offset: times here are UTC
  } else if constexpr (std::is_same_v<U, netip::Addr>) {
    if (!v.IsValid()) {
      b_.HashUint64(0);
    } else if (v.Is4()) {
      b_.HashUint64(4);
      const auto a = v.As4();
      b_.HashBytes(a);
    } else {
      b_.HashUint64(16 + v.Zone().size());
      const auto a = v.As16();
      b_.HashBytes(a);
      b_.HashString(v.Zone());
    }
  } else if constexpr (requires(const U& x, Hasher& h) { x.DeepHash(h); }) {
    v.DeepHash(*this);
  } else if constexpr (std::is_arithmetic_v<U> || std::is_enum_v<U>) {
    b_.HashBytes({reinterpret_cast<const uint8_t*>(&v), sizeof(U)});
  } else if constexpr (std::is_convertible_v<const U&, std::string_view>) {
    const std::string_view s(v);
    b_.HashUint64(s.size());
    b_.HashString(s);
  } else if constexpr (internal::IsOptional<U>::value) {
    if (!v) {
      b_.HashUint8(0);
    } else {
      b_.HashUint8(1);
      Value(*v);
    }
  } else if constexpr (internal::IsSmartPtr<U>::value) {
    Pointer(v.get());
  } else if constexpr (internal::IsVector<U>::value) {
    b_.HashUint8(1);
    b_.HashUint64(v.size());
    for (const auto& e : v) Value(static_cast<typename U::value_type>(e));
  } else if constexpr (internal::IsStdArray<U>::value) {
    for (const auto& e : v) Value(e);
  } else if constexpr (internal::IsMap<U>::value) {
    Map(v);
  } else if constexpr (internal::IsVariant<U>::value) {
    if (v.index() == 0 && std::is_same_v<std::variant_alternative_t<0, U>, std::monostate>) {
      b_.HashUint8(0);
      return;
    }
    b_.HashUint8(1);
    std::visit(
        [&](const auto& x) {
          b_.HashUint64(internal::TypeID<std::remove_cvref_t<decltype(x)>>());
          Value(x);
        },
        v);
  } else if constexpr (std::is_same_v<U, std::monostate>) {
  } else {
    static_assert(sizeof(U) == 0, "deephash: give the type a DeepHash(Hasher&) member");
  }
}

// The digest of *v, or of "absent" when v is null.
template <typename T>
Sum Hash(const T* v) {
  Hasher h;
  h.b_.HashUint64(internal::Seed());
  h.b_.HashUint64(internal::TypeID<T>());
  if (v == nullptr) {
    h.b_.HashUint8(0);
  } else {
    h.b_.HashUint8(1);
    h.Value(*v);
  }
  return Sum{h.Digest()};
}

}  // namespace halvern::deephash
