// File: types/wire/codec.h
//
// JSON forms, omission tests, comparison and copying of wire values, derived
// from their C++ types:
//
//   bool, integers, real numbers      JSON booleans and numbers
//   std::string, Text<Tag>            JSON strings
//   Int<Tag, Rep>                     JSON numbers
//   Time                              RFC 3339 text ("0001-01-01T00:00:00Z")
//   Duration                          integer nanoseconds
//   std::vector<uint8_t>              standard base64 with padding
//   std::optional<T>                  null when absent; the field is absent
//                                     (a reference, or a list or map that
//                                     may be absent as opposed to empty)
//   std::vector<T>, std::map<K, V>    arrays; objects keyed by the key's text
//                                     (integer keys in decimal, sorted as
//                                     text like all keys)
//   opt::Value<T>                     null when unset, else T's JSON
//   types with MarshalJSON/UnmarshalJSON members    their own JSON text
//   types with MarshalText/UnmarshalText members    JSON strings
//   records and views                 the hooks WireEncode, WireDecode,
//                                     WireIsZero and WireEqual, found by
//                                     argument-dependent lookup; records get
//                                     them from HV_WIRE_DECLARE/HV_WIRE_DEFINE
//                                     (types/wire/record.h)
//
// Reading ignores null for plain values (the value keeps its zero state)
// and makes optional values, lists and maps absent; it fills a list or map
// that a key names twice from the last occurrence (maps merge).
//
//   wire::List<T>    = Nullable<std::vector<T>>   (absent, empty, filled)
//   wire::Map<K, V>  = Nullable<std::map<K, V>>
//   wire::Ref<T>     = std::optional<T>                (a reference by value)
#pragma once

#include <algorithm>
#include <charconv>
#include <chrono>
#include <compare>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/result.h"
#include "base/sprintf.h"
#include "base/time.h"
#include "types/opt/opt.h"
#include "types/wire/json.h"

namespace halvern::wire {

// A list or map that may be absent, as opposed to present and empty. The
// interface is std::optional's; unlike std::optional<std::vector<T>> it
// stores the container inline without a union, which keeps GCC's
// uninitialised-use analysis quiet.
template <typename C>
class Nullable {
 public:
  using value_type = C;

  Nullable() = default;
  Nullable(std::nullopt_t) {}                                 // NOLINT(implicit)
  Nullable(C c) : c_(std::move(c)), present_(true) {}          // NOLINT(implicit)
  Nullable(std::initializer_list<typename C::value_type> il) : c_(il), present_(true) {}

  Nullable& operator=(std::nullopt_t) {
    reset();
    return *this;
  }
  Nullable& operator=(C c) {
    c_ = std::move(c);
    present_ = true;
    return *this;
  }

  bool has_value() const { return present_; }
  explicit operator bool() const { return present_; }
  C& operator*() { return c_; }
  const C& operator*() const { return c_; }
  C* operator->() { return &c_; }
  const C* operator->() const { return &c_; }
  // Makes the container present and empty.
  C& emplace() {
    c_.clear();
    present_ = true;
    return c_;
  }
  void reset() {
    c_.clear();
    present_ = false;
  }

  friend bool operator==(const Nullable& a, const Nullable& b) {
    return a.present_ == b.present_ && a.c_ == b.c_;
  }
  friend bool operator==(const Nullable& a, const C& b) { return a.present_ && a.c_ == b; }

 private:
  C c_{};
  bool present_ = false;
};

template <typename T>
using List = Nullable<std::vector<T>>;
template <typename K, typename V>
using Map = Nullable<std::map<K, V>>;
template <typename T>
using Ref = std::optional<T>;
using Bytes = std::vector<uint8_t>;

// ---- named integers and texts ----

namespace internal {
struct IntBase {};
struct TextBase {};
}  // namespace internal

// An integer with a type of its own. Tag supplies kTypeName and either
// kPrefix (String is prefix + decimal) or a static Format(Rep).
template <typename Tag, typename Rep = int64_t>
class Int : public internal::IntBase {
 public:
  using rep = Rep;
  static constexpr std::string_view kTypeName = Tag::kTypeName;

  constexpr Int() = default;
  constexpr Int(Rep v) : v_(v) {}  // NOLINT(implicit): identifiers are numbers on the wire

  constexpr Rep value() const { return v_; }
  constexpr bool IsZero() const { return v_ == 0; }
  std::string String() const {
    if constexpr (requires { Tag::Format(v_); }) {
      return Tag::Format(v_);
    } else {
      return std::string(Tag::kPrefix) + std::to_string(v_);
    }
  }
  friend constexpr bool operator==(const Int& a, const Int& b) { return a.v_ == b.v_; }
  friend constexpr auto operator<=>(const Int& a, const Int& b) { return a.v_ <=> b.v_; }

 private:
  Rep v_ = 0;
};

// A text with a type of its own. Types with behaviour of their own derive
// from it (class ServiceName : public wire::Text<...> { using Text::Text; }).
template <typename Tag>
class Text : public internal::TextBase {
 public:
  static constexpr std::string_view kTypeName = Tag::kTypeName;

  Text() = default;
  Text(std::string s) : s_(std::move(s)) {}         // NOLINT(implicit)
  Text(std::string_view s) : s_(s) {}               // NOLINT(implicit)
  Text(const char* s) : s_(s) {}                    // NOLINT(implicit)

  const std::string& str() const { return s_; }
  operator std::string_view() const { return s_; }  // NOLINT(implicit)
  bool empty() const { return s_.empty(); }
  bool IsZero() const { return s_.empty(); }
  const std::string& String() const { return s_; }

  friend bool operator==(const Text& a, const Text& b) { return a.s_ == b.s_; }
  friend auto operator<=>(const Text& a, const Text& b) { return a.s_ <=> b.s_; }

 private:
  std::string s_;
};

namespace internal {

template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <typename C>
struct IsOptional<Nullable<C>> : std::true_type {};
template <typename T>
struct IsOptValue : std::false_type {};
template <typename T>
struct IsOptValue<opt::Value<T>> : std::true_type {
  using inner = T;
};
template <typename T>
struct IsSharedPtr : std::false_type {};
template <typename T>
struct IsSharedPtr<std::shared_ptr<T>> : std::true_type {};
template <typename T>
struct IsVector : std::false_type {};
template <typename T, typename A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <typename T>
struct IsMap : std::false_type {};
template <typename K, typename V, typename C, typename A>
struct IsMap<std::map<K, V, C, A>> : std::true_type {};
template <typename T>
struct IsInt : std::bool_constant<std::is_base_of_v<IntBase, T>> {};
template <typename T>
struct IsText : std::bool_constant<std::is_base_of_v<TextBase, T>> {};

template <typename T>
struct RepOf {
  using type = T;
};
template <typename T>
  requires std::is_base_of_v<IntBase, T>
struct RepOf<T> {
  using type = typename T::rep;
};

template <typename T>
inline constexpr bool kIsContainer = IsVector<T>::value || IsMap<T>::value;

template <typename T>
concept Hooked = requires(Writer& w, Reader& r, const T& c, T* m) {
  WireEncode(w, c);
  WireDecode(r, m);
};

template <typename T>
concept JSONMarshaler = requires(const T& v, T& m, std::string_view s) {
  { v.MarshalJSON() } -> std::convertible_to<Result<std::string>>;
  { m.UnmarshalJSON(s) } -> std::convertible_to<Error>;
};

template <typename T>
concept TextMarshaler = requires(const T& v, T& m, std::string_view s) {
  { v.MarshalText() } -> std::convertible_to<std::string>;
  { m.UnmarshalText(s) } -> std::convertible_to<Error>;
};

template <typename T>
concept TextAppender = requires(const T& v, std::string& out) { v.AppendText(out); };

template <typename T>
std::string_view TypeNameOf() {
  if constexpr (requires { T::kTypeName; }) {
    return T::kTypeName;
  } else if constexpr (std::is_same_v<T, bool>) {
    return "bool";
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    return "integer";
  } else if constexpr (std::is_integral_v<T>) {
    return "unsigned integer";
  } else if constexpr (std::is_floating_point_v<T>) {
    return "real number";
  } else if constexpr (std::is_same_v<T, std::string>) {
    return "string";
  } else if constexpr (std::is_same_v<T, Time>) {
    return "time";
  } else {
    return "value";
  }
}

// A map key's text.
template <typename K>
void AppendKey(std::string& out, const K& k) {
  if constexpr (std::is_same_v<K, std::string>) {
    out += k;
  } else if constexpr (IsText<K>::value) {
    out += k.str();
  } else if constexpr (IsInt<K>::value) {
    out += std::to_string(k.value());
  } else if constexpr (std::is_integral_v<K>) {
    out += std::to_string(k);
  } else if constexpr (TextAppender<K>) {
    k.AppendText(out);
  } else {
    static_assert(TextMarshaler<K>, "map keys must be texts, integers or have a text form");
    out += k.MarshalText();
  }
}

}  // namespace internal

template <typename T>
void Encode(Writer& w, const T& v);
template <typename T>
void Decode(Reader& r, T* v);

// ---- omission tests ----

// "omit if empty": false, 0, "", an absent reference, an absent or empty
// list or map. Records, times, keys and addresses are never empty.
template <typename T>
bool IsEmpty(const T& v) {
  using namespace internal;
  if constexpr (requires { WireIsEmpty(v); }) {
    return WireIsEmpty(v);
  } else if constexpr (std::is_same_v<T, bool>) {
    return !v;
  } else if constexpr (std::is_arithmetic_v<T>) {
    return v == 0;
  } else if constexpr (std::is_same_v<T, std::string> || IsText<T>::value) {
    return v.empty();
  } else if constexpr (IsInt<T>::value) {
    return v.value() == 0;
  } else if constexpr (std::is_same_v<T, opt::Bool>) {
    return v.String().empty();
  } else if constexpr (IsOptValue<T>::value) {
    return !v.IsSet();
  } else if constexpr (std::is_same_v<T, Duration>) {
    return v.count() == 0;
  } else if constexpr (IsOptional<T>::value) {
    if (!v.has_value()) return true;
    if constexpr (kIsContainer<typename T::value_type>) return v->empty();
    return false;
  } else if constexpr (IsSharedPtr<T>::value) {
    return v == nullptr;
  } else if constexpr (kIsContainer<T>) {
    return v.empty();
  } else {
    return false;
  }
}

// "omit if zero": as IsEmpty, but a present empty list or map is kept, and
// the zero time, an all-zero key or an invalid address count as zero.
template <typename T>
bool IsZero(const T& v) {
  using namespace internal;
  if constexpr (requires { WireIsZero(v); }) {
    return WireIsZero(v);
  } else if constexpr (requires { { v.IsZero() } -> std::convertible_to<bool>; }) {
    return v.IsZero();
  } else if constexpr (std::is_same_v<T, opt::Bool>) {
    return v.String().empty();
  } else if constexpr (IsOptValue<T>::value) {
    return !v.IsSet();
  } else if constexpr (std::is_same_v<T, Duration>) {
    return v.count() == 0;
  } else if constexpr (std::is_arithmetic_v<T>) {
    return v == 0;
  } else if constexpr (std::is_same_v<T, std::string> || kIsContainer<T>) {
    return v.empty();
  } else if constexpr (IsOptional<T>::value || IsSharedPtr<T>::value) {
    return !v;
  } else if constexpr (requires { v == nullptr; }) {
    return v == nullptr;
  } else {
    static_assert(std::equality_comparable<T>, "IsZero needs IsZero(), == or a WireIsZero hook");
    return v == T{};
  }
}

// ---- comparison ----

// Structural equality: lists element by element, maps entry by entry, times
// by instant, references by target. With loose, an absent list or map equals
// an empty one (at every level below too).
template <typename T>
bool DeepEqual(const T& a, const T& b, bool loose = false) {
  using namespace internal;
  if constexpr (requires { WireEqual(a, b); }) {
    return WireEqual(a, b);
  } else if constexpr (IsOptValue<T>::value) {
    return a.Equal(b);
  } else if constexpr (IsOptional<T>::value) {
    if (a.has_value() && b.has_value()) return DeepEqual(*a, *b, loose);
    if (!a.has_value() && !b.has_value()) return true;
    if constexpr (kIsContainer<typename T::value_type>) {
      return loose && (a.has_value() ? a->empty() : b->empty());
    }
    return false;
  } else if constexpr (IsSharedPtr<T>::value) {
    if (a == b) return true;
    if (!a || !b) return false;
    return DeepEqual(*a, *b, loose);
  } else if constexpr (IsVector<T>::value) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
      if (!DeepEqual(a[i], b[i], loose)) return false;
    }
    return true;
  } else if constexpr (IsMap<T>::value) {
    if (a.size() != b.size()) return false;
    for (const auto& [k, va] : a) {
      auto it = b.find(k);
      if (it == b.end() || !DeepEqual(va, it->second, loose)) return false;
    }
    return true;
  } else if constexpr (std::is_same_v<T, Time>) {
    return a.Equal(b);
  } else {
    return a == b;
  }
}

// ---- copying ----

// Whether copying a T can leave the copy sharing something that either side
// may change (a reference to a non-const value).
template <typename T>
inline constexpr bool kSharesMutable = false;
template <typename T>
inline constexpr bool kSharesMutable<T*> = true;
template <typename T>
inline constexpr bool kSharesMutable<std::shared_ptr<T>> = !std::is_const_v<T>;
template <typename T>
inline constexpr bool kSharesMutable<std::optional<T>> = kSharesMutable<T>;
template <typename C>
inline constexpr bool kSharesMutable<Nullable<C>> = kSharesMutable<C>;
template <typename T, typename A>
inline constexpr bool kSharesMutable<std::vector<T, A>> = kSharesMutable<T>;
template <typename K, typename V, typename C, typename A>
inline constexpr bool kSharesMutable<std::map<K, V, C, A>> = kSharesMutable<K> || kSharesMutable<V>;

// A deep copy. Wire values hold what they own by value (the record
// definitions check this), so a copy shares only immutable views.
template <typename T>
T Clone(const T& v) {
  static_assert(!kSharesMutable<T>, "Clone of a value that holds a mutable reference");
  return v;
}

// ---- encoding ----

template <typename T>
void Encode(Writer& w, const T& v) {
  using namespace internal;
  if constexpr (Hooked<T>) {
    WireEncode(w, v);
  } else if constexpr (IsInt<T>::value) {
    Encode(w, v.value());
  } else if constexpr (IsText<T>::value) {
    w.String(v.str());
  } else if constexpr (std::is_same_v<T, opt::Bool>) {
    const std::string& s = v.String();
    if (s.empty() || s == "unset") {
      w.Null();
    } else if (s == "true" || s == "false") {
      w.Raw(s);
    } else {
      w.Fail(Errorf("json: error calling MarshalJSON for type opt.Bool: invalid opt.Bool value %q", s));
    }
  } else if constexpr (IsOptValue<T>::value) {
    // Unset is null; set is the value's own JSON.
    const auto [x, set] = v.GetOk();
    if (set) {
      Encode(w, x);
    } else {
      w.Null();
    }
  } else if constexpr (JSONMarshaler<T>) {
    Result<std::string> r = v.MarshalJSON();
    if (!r.ok()) {
      w.Fail(Errorf("json: error calling MarshalJSON for type %s: %w", TypeNameOf<T>(), r.error()));
      return;
    }
    w.RawChecked(*r);
  } else if constexpr (TextAppender<T>) {
    std::string text;
    v.AppendText(text);
    w.String(text);
  } else if constexpr (TextMarshaler<T>) {
    w.String(v.MarshalText());
  } else if constexpr (std::is_same_v<T, bool>) {
    w.Bool(v);
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    w.Int(v);
  } else if constexpr (std::is_integral_v<T>) {
    w.Uint(v);
  } else if constexpr (std::is_floating_point_v<T>) {
    w.Real(static_cast<double>(v));
  } else if constexpr (std::is_same_v<T, std::string>) {
    w.String(v);
  } else if constexpr (std::is_same_v<T, Time>) {
    if (!v.InRFC3339Range()) {
      w.Fail(Error::New("json: error calling MarshalJSON for type time.Time: Time.MarshalJSON: year outside of range [0,9999]"));
      return;
    }
    std::string text;
    text += '"';
    v.AppendRFC3339Nano(text);
    text += '"';
    w.Raw(text);
  } else if constexpr (std::is_same_v<T, Duration>) {
    w.Int(v.count());
  } else if constexpr (IsOptional<T>::value || IsSharedPtr<T>::value) {
    if (v) {
      Encode(w, *v);
    } else {
      w.Null();
    }
  } else if constexpr (IsVector<T>::value && std::is_same_v<typename T::value_type, uint8_t>) {
    w.Bytes(v.data(), v.size());
  } else if constexpr (IsVector<T>::value) {
    w.BeginArray();
    for (const auto& e : v) Encode(w, e);
    w.EndArray();
  } else if constexpr (IsMap<T>::value) {
    using K = typename T::key_type;
    w.BeginObject();
    if constexpr (std::is_same_v<K, std::string> || IsText<K>::value) {
      // Already in the order of the key texts.
      for (const auto& [k, e] : v) {
        w.Key(std::string_view(k));
        Encode(w, e);
      }
    } else {
      std::vector<std::pair<std::string, const typename T::mapped_type*>> entries;
      entries.reserve(v.size());
      for (const auto& [k, e] : v) {
        std::string ks;
        AppendKey(ks, k);
        entries.emplace_back(std::move(ks), &e);
      }
      std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
      for (const auto& [ks, e] : entries) {
        w.Key(ks);
        Encode(w, *e);
      }
    }
    w.EndObject();
  } else {
    static_assert(sizeof(T) == 0, "no JSON form for this type");
  }
}

// ---- decoding ----

namespace internal {

template <typename I>
void DecodeInteger(Reader& r, I* v) {
  if constexpr (std::is_signed_v<I>) {
    int64_t x = *v;
    if (r.Peek() == Reader::Kind::kNumber) {
      std::string_view t = r.ReadNumberText();
      if (!r.ok()) return;
      auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), x);
      if (ec != std::errc() || end != t.data() + t.size() || x < std::numeric_limits<I>::min() ||
          x > std::numeric_limits<I>::max()) {
        r.Mismatch("number " + std::string(t), TypeNameOf<I>());
        return;
      }
    } else {
      r.ReadInt(&x, TypeNameOf<I>());
    }
    *v = static_cast<I>(x);
  } else {
    uint64_t x = *v;
    if (r.Peek() == Reader::Kind::kNumber) {
      std::string_view t = r.ReadNumberText();
      if (!r.ok()) return;
      auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), x);
      if (ec != std::errc() || end != t.data() + t.size() || x > std::numeric_limits<I>::max()) {
        r.Mismatch("number " + std::string(t), TypeNameOf<I>());
        return;
      }
    } else {
      r.ReadUint(&x, TypeNameOf<I>());
    }
    *v = static_cast<I>(x);
  }
}

template <typename K>
void DecodeKey(Reader& r, std::string_view s, K* k) {
  if constexpr (std::is_same_v<K, std::string> || IsText<K>::value) {
    *k = K(std::string(s));
  } else if constexpr (IsInt<K>::value || std::is_integral_v<K>) {
    typename RepOf<K>::type x{};
    std::string_view digits = s;
    if (std::is_signed_v<typename RepOf<K>::type> && digits.size() > 1 && digits[0] == '+') digits.remove_prefix(1);
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), x);
    if (ec != std::errc() || end != digits.data() + digits.size()) {
      r.Mismatch("number " + std::string(s), TypeNameOf<K>());
      return;
    }
    *k = K(x);
  } else {
    static_assert(TextMarshaler<K>, "map keys must be texts, integers or have a text form");
    if (Error err = k->UnmarshalText(s)) r.Fail(std::move(err));
  }
}

}  // namespace internal

template <typename T>
void Decode(Reader& r, T* v) {
  using namespace internal;
  if (!r.ok()) return;
  if constexpr (Hooked<T>) {
    WireDecode(r, v);
  } else if constexpr (IsInt<T>::value) {
    typename T::rep x = v->value();
    DecodeInteger(r, &x);
    *v = T(x);
  } else if constexpr (IsText<T>::value || std::is_same_v<T, std::string>) {
    if (r.TryNull()) return;
    if (r.Peek() != Reader::Kind::kString) return r.TypeError(TypeNameOf<T>());
    *v = T(std::string(r.ReadStringView()));
  } else if constexpr (std::is_same_v<T, opt::Bool>) {
    if (r.TryNull()) {
      *v = opt::Bool("unset");
      return;
    }
    if (r.Peek() != Reader::Kind::kBool) return r.TypeError("opt.Bool");
    bool b = false;
    r.ReadBool(&b);
    if (r.ok()) v->Set(b);
  } else if constexpr (IsOptValue<T>::value) {
    if (r.TryNull()) {
      v->Clear();
      return;
    }
    // Marked set before the value is read: a failed read leaves it set.
    typename IsOptValue<T>::inner x{};
    Decode(r, &x);
    v->Set(std::move(x));
  } else if constexpr (JSONMarshaler<T>) {
    std::string_view raw = r.ReadRaw();
    if (!r.ok()) return;
    if (Error err = v->UnmarshalJSON(raw)) r.Fail(std::move(err));
  } else if constexpr (TextMarshaler<T>) {
    if (r.TryNull()) return;
    if (r.Peek() != Reader::Kind::kString) return r.TypeError(TypeNameOf<T>());
    std::string_view s = r.ReadStringView();
    if (!r.ok()) return;
    if (Error err = v->UnmarshalText(s)) r.Fail(std::move(err));
  } else if constexpr (std::is_same_v<T, bool>) {
    r.ReadBool(v);
  } else if constexpr (std::is_integral_v<T>) {
    DecodeInteger(r, v);
  } else if constexpr (std::is_floating_point_v<T>) {
    double d = *v;
    r.ReadReal(&d);
    *v = static_cast<T>(d);
  } else if constexpr (std::is_same_v<T, Time>) {
    if (r.TryNull()) return;
    if (r.Peek() != Reader::Kind::kString) return r.TypeError("time");
    Result<Time> t = Time::ParseRFC3339(r.ReadStringView());
    if (!r.ok()) return;
    if (!t.ok()) return r.Fail(t.error());
    *v = *t;
  } else if constexpr (std::is_same_v<T, Duration>) {
    int64_t n = v->count();
    r.ReadInt(&n, "duration");
    *v = Duration(n);
  } else if constexpr (IsOptional<T>::value) {
    if (r.TryNull()) {
      v->reset();
      return;
    }
    if (!v->has_value()) v->emplace();
    Decode(r, &**v);
  } else if constexpr (IsSharedPtr<T>::value) {
    if (r.TryNull()) {
      v->reset();
      return;
    }
    using E = std::remove_const_t<typename T::element_type>;
    if (!r.Charge(sizeof(E))) return;
    auto fresh = *v ? std::make_shared<E>(**v) : std::make_shared<E>();
    Decode(r, fresh.get());
    if (r.ok()) *v = std::move(fresh);
  } else if constexpr (IsVector<T>::value && std::is_same_v<typename T::value_type, uint8_t>) {
    if (r.TryNull()) {
      v->clear();
      return;
    }
    if (r.Peek() != Reader::Kind::kString) return r.TypeError("bytes");
    r.ReadBytes(v);
  } else if constexpr (IsVector<T>::value) {
    if (r.TryNull()) {
      v->clear();
      return;
    }
    if (r.Peek() != Reader::Kind::kArray) return r.TypeError("list");
    v->clear();
    r.ReadArray([&] {
      if (r.Charge(sizeof(typename T::value_type))) Decode(r, &v->emplace_back());
    });
  } else if constexpr (IsMap<T>::value) {
    if (r.TryNull()) {
      v->clear();
      return;
    }
    if (r.Peek() != Reader::Kind::kObject) return r.TypeError("map");
    r.ReadObject([&](std::string_view ks) {
      typename T::key_type k{};
      DecodeKey(r, ks, &k);
      // An entry and its tree node's links.
      if (!r.ok() || !r.Charge(sizeof(typename T::value_type) + 4 * sizeof(void*))) return;
      auto& slot = (*v)[std::move(k)];
      slot = typename T::mapped_type{};
      Decode(r, &slot);
    });
  } else {
    static_assert(sizeof(T) == 0, "no JSON form for this type");
  }
}

// ---- entry points ----

// The JSON text of v.
template <typename T>
Result<std::string> Marshal(const T& v) {
  Writer w;
  Encode(w, v);
  if (!w.ok()) return w.error();
  return w.Take();
}

// Reads data into *v. Nothing changes unless the whole text decodes; text
// beyond the limits fails.
template <typename T>
Error Unmarshal(std::string_view data, T* v, ReadLimits limits = {}) {
  T tmp(*v);
  Reader r(data, limits);
  Decode(r, &tmp);
  HV_RETURN_IF_ERROR(r.Finish());
  *v = std::move(tmp);
  return Error();
}

}  // namespace halvern::wire

// Declares the hooks that make T a wire record (see types/wire/record.h);
// use after the record's definition, in its namespace.
#define HV_WIRE_DECLARE(T)                                       \
  void WireEncode(::halvern::wire::Writer& w, const T& v);      \
  void WireDecode(::halvern::wire::Reader& r, T* v);            \
  bool WireIsZero(const T& v);                                  \
  bool WireEqual(const T& a, const T& b)

template <typename Tag, typename Rep>
struct std::hash<halvern::wire::Int<Tag, Rep>> {
  size_t operator()(const halvern::wire::Int<Tag, Rep>& v) const { return std::hash<Rep>()(v.value()); }
};
template <typename Tag>
struct std::hash<halvern::wire::Text<Tag>> {
  size_t operator()(const halvern::wire::Text<Tag>& v) const { return std::hash<std::string>()(v.str()); }
};
