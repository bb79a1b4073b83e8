// File: types/wire/record.h
//
// Wire records: a record lists its fields once, with their JSON keys and
// rules, and gets its JSON form, zero test and comparison from that list.
//
// In the record's header (light: only types/wire/codec.h is needed):
//
//   struct Service {
//     ServiceProto Proto;
//     uint16_t Port = 0;
//     std::string Description;
//   };
//   HV_WIRE_DECLARE(Service);
//
// In one .cc file, in the record's namespace:
//
//   constexpr auto kServiceFields = wire::Fields(
//       HV_WIRE_FIELD(Service, Proto),
//       HV_WIRE_FIELD(Service, Port),
//       HV_WIRE_FIELD(Service, Description, wire::kOmitEmpty));
//   HV_WIRE_DEFINE(Service, kServiceFields)
//
// Fields are written in the order listed, under their keys; reading matches
// keys exactly first and then without regard to case, and skips unknown
// keys (a strict Reader fails on them instead). Field options:
//   kOmitEmpty   leave out when wire::IsEmpty
//   kOmitZero    leave out when wire::IsZero
//   kNotWritten  neither written nor read
//   kEqIgnore    not compared by WireEqual
//   kEqLoose     compared with an absent list or map equal to an empty one
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "types/wire/codec.h"

namespace halvern::wire {

enum FieldOption : uint32_t {
  kAlways = 0,
  kOmitEmpty = 1u << 0,
  kOmitZero = 1u << 1,
  kNotWritten = 1u << 2,
  kEqIgnore = 1u << 3,
  kEqLoose = 1u << 4,
};

template <typename T, typename M>
struct FieldDesc {
  using Type = M;
  M T::*ptr;
  std::string_view name;
  std::string_view key;
  uint32_t opts;
};

template <typename T, typename M>
constexpr FieldDesc<T, M> Field(M T::*ptr, std::string_view name, std::string_view key, uint32_t opts = kAlways) {
  return FieldDesc<T, M>{ptr, name, key, opts};
}

template <typename... F>
constexpr std::tuple<F...> Fields(F... f) {
  return std::tuple<F...>(f...);
}

namespace internal {

template <const auto& kFields>
inline constexpr size_t kNumFields = std::tuple_size_v<std::remove_cvref_t<decltype(kFields)>>;

template <const auto& kFields, typename F>
constexpr void ForEachField(F&& f) {
  [&]<size_t... I>(std::index_sequence<I...>) {
    (f(std::integral_constant<size_t, I>{}), ...);
  }(std::make_index_sequence<kNumFields<kFields>>{});
}

// "key": for each field.
template <const auto& kFields>
const std::array<std::string, kNumFields<kFields>>& QuotedKeys() {
  static const auto keys = [] {
    std::array<std::string, kNumFields<kFields>> out;
    ForEachField<kFields>([&](auto i) {
      Writer w;
      w.Key(std::get<i>(kFields).key);
      out[i] = w.Take();
    });
    return out;
  }();
  return keys;
}

template <const auto& kFields, size_t I, typename T>
void DecodeField(Reader& r, T* v) {
  constexpr auto f = std::get<I>(kFields);
  if constexpr (!(f.opts & kNotWritten)) Decode(r, &(v->*(f.ptr)));
}

template <size_t N>
size_t FindKey(const std::array<std::string_view, N>& keys, std::string_view key, size_t hint) {
  if (hint < N && keys[hint] == key) return hint;
  for (size_t i = 0; i < N; ++i) {
    if (keys[i] == key) return i;
  }
  for (size_t i = 0; i < N; ++i) {
    if (!keys[i].empty() && EqualFoldKey(key, keys[i])) return i;
  }
  return N;
}

}  // namespace internal

// The members of v without the braces, for a record whose object also holds
// the members of another (an embedded record).
template <const auto& kFields, typename T>
void EncodeFields(Writer& w, const T& v) {
  const auto& quoted = internal::QuotedKeys<kFields>();
  internal::ForEachField<kFields>([&](auto i) {
    constexpr auto f = std::get<i>(kFields);
    if constexpr (!(f.opts & kNotWritten)) {
      const auto& x = v.*(f.ptr);
      if constexpr ((f.opts & kOmitEmpty) != 0) {
        if (IsEmpty(x)) return;
      }
      if constexpr ((f.opts & kOmitZero) != 0) {
        if (IsZero(x)) return;
      }
      w.PlainKey(quoted[i]);
      Encode(w, x);
    }
  });
}

template <const auto& kFields, typename T>
void EncodeRecord(Writer& w, const T& v) {
  w.BeginObject();
  EncodeFields<kFields>(w, v);
  w.EndObject();
}

template <const auto& kFields, typename T>
void DecodeRecord(Reader& r, T* v, std::string_view record_name) {
  constexpr size_t N = internal::kNumFields<kFields>;
  if (r.TryNull()) return;
  if (r.Peek() != Reader::Kind::kObject) return r.TypeError(record_name);
  static constexpr auto keys = [] {
    std::array<std::string_view, N> out{};
    internal::ForEachField<kFields>([&](auto i) {
      constexpr auto f = std::get<i>(kFields);
      if constexpr (!(f.opts & kNotWritten)) out[i] = f.key;
    });
    return out;
  }();
  using DecodeFn = void (*)(Reader&, T*);
  static constexpr auto decoders = []<size_t... I>(std::index_sequence<I...>) {
    return std::array<DecodeFn, N>{&internal::DecodeField<kFields, I, T>...};
  }(std::make_index_sequence<N>{});
  size_t hint = 0;
  r.ReadObject([&](std::string_view key) {
    const size_t i = internal::FindKey(keys, key, hint);
    if (i == N) {
      r.UnknownField(key);
      return;
    }
    r.SetField(record_name, keys[i]);
    decoders[i](r, v);
    hint = i + 1;
  });
  r.SetField({}, {});
}

template <const auto& kFields, typename T>
bool RecordIsZero(const T& v) {
  bool zero = true;
  internal::ForEachField<kFields>([&](auto i) {
    if (zero) zero = IsZero(v.*(std::get<i>(kFields).ptr));
  });
  return zero;
}

template <const auto& kFields, typename T>
bool RecordEqual(const T& a, const T& b) {
  bool eq = true;
  internal::ForEachField<kFields>([&](auto i) {
    constexpr auto f = std::get<i>(kFields);
    if constexpr (!(f.opts & kEqIgnore)) {
      if (eq) eq = DeepEqual(a.*(f.ptr), b.*(f.ptr), (f.opts & kEqLoose) != 0);
    }
  });
  return eq;
}

template <const auto& kFields, typename T>
constexpr bool RecordSharesMutable() {
  bool shares = false;
  internal::ForEachField<kFields>([&](auto i) {
    using M = typename std::tuple_element_t<i, std::remove_cvref_t<decltype(kFields)>>::Type;
    shares = shares || kSharesMutable<M>;
  });
  return shares;
}

}  // namespace halvern::wire

// A field whose JSON key is its name.
#define HV_WIRE_FIELD(T, f, ...) ::halvern::wire::Field(&T::f, #f, #f __VA_OPT__(, ) __VA_ARGS__)
// A field with a JSON key of its own.
#define HV_WIRE_FIELD_AS(T, f, key, ...) ::halvern::wire::Field(&T::f, #f, key __VA_OPT__(, ) __VA_ARGS__)

// Defines the hooks declared by HV_WIRE_DECLARE(T) from a field list. A
// record private to one file may skip the declaration; hooks it never uses
// are then not warned about.
#define HV_WIRE_DEFINE(T, kFields)                                                                 \
  static_assert(!::halvern::wire::RecordSharesMutable<kFields, T>(),                               \
                #T " must own its fields by value so that copies are deep");                       \
  [[maybe_unused]] void WireEncode(::halvern::wire::Writer& w, const T& v) {                       \
    ::halvern::wire::EncodeRecord<kFields>(w, v);                                                  \
  }                                                                                                \
  [[maybe_unused]] void WireDecode(::halvern::wire::Reader& r, T* v) {                             \
    ::halvern::wire::DecodeRecord<kFields>(r, v, #T);                                              \
  }                                                                                                \
  [[maybe_unused]] bool WireIsZero(const T& v) { return ::halvern::wire::RecordIsZero<kFields>(v); } \
  [[maybe_unused]] bool WireEqual(const T& a, const T& b) { return ::halvern::wire::RecordEqual<kFields>(a, b); }
