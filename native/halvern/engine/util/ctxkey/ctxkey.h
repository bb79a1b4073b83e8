// File: util/ctxkey/ctxkey.h
//
// Typed, named keys for values carried by a `Context`. A key fixes the type
// of its value, may carry a default returned when the context holds no value,
// and prints as its name.
//
//   const auto kMaxSize = ctxkey::New<int64_t>("httpbody.maxSize", 1 << 20);
//   Context c = kMaxSize.WithValue(parent, 4096);
//   int64_t n = kMaxSize.Value(c);
//
// Identity: two keys made by `New` are distinct even with equal names (copies
// of one key are the same key); every zero `Key<V>` of one V shares one slot.
// Keys are made at start-up and never change; use them from any task.
#pragma once

#include <any>
#include <concepts>
#include <memory>
#include <string>
#include <typeinfo>
#include <utility>

#include "base/sprintf.h"
#include "runtime/context.h"

namespace halvern::ctxkey {

namespace ctxkey_internal {

// The address that is the context key of every zero Key<V>.
template <typename V>
inline constexpr char kZeroKeyTag = 0;

// Whether v is V's zero value: empty text, zero number, a null reference or
// function. Types without a way to tell count as non-zero.
template <typename V>
bool IsZero(const V& v) {
  if constexpr (requires { v.IsZero(); }) {
    return v.IsZero();
  } else if constexpr (std::is_constructible_v<bool, const V&> && !std::is_arithmetic_v<V>) {
    return !static_cast<bool>(v);
  } else if constexpr (std::equality_comparable<V> && std::default_initializable<V>) {
    return v == V{};
  } else {
    return false;
  }
}

}  // namespace ctxkey_internal

template <typename T>
struct stringer {
  T v;
  std::string String() const { return Sprintf("%v", v); }
};

template <typename V>
class Key;

template <typename V>
Key<V> New(std::string name, V def = V{});

template <typename V>
class Key {
 public:
  Key() = default;  // the zero key of V

  // The value stored under this key when its type is exactly V, and true;
  // otherwise the default (or the zero V) and false.
  std::pair<V, bool> ValueOk(const Context& ctx) const {
    const std::any* a = ctx.Value(ContextKey());
    if (a != nullptr && a->type() == typeid(V)) return {std::any_cast<const V&>(*a), true};
    return {def_ ? *def_ : V{}, false};
  }
  V Value(const Context& ctx) const { return ValueOk(ctx).first; }

  // A child of parent carrying v under this key (a zero v is found too).
  Context WithValue(const Context& parent, V v) const {
    return halvern::WithValue(parent, ContextKey(), std::any(std::move(v)));
  }

  // The key's name, or V's type name for the zero key.
  std::string String() const { return name_ ? name_->String() : TypeName<V>(); }

 private:
  friend Key New<V>(std::string name, V def);
  const void* ContextKey() const {
    return name_ ? static_cast<const void*>(name_.get()) : &ctxkey_internal::kZeroKeyTag<V>;
  }

  std::shared_ptr<const stringer<std::string>> name_;
  std::shared_ptr<const V> def_;
};

// A new key. An empty name becomes V's package-qualified type name; a zero
// default is not stored.
template <typename V>
Key<V> New(std::string name, V def) {
  Key<V> k;
  if (name.empty()) name = TypeName<V>();
  k.name_ = std::make_shared<const stringer<std::string>>(stringer<std::string>{std::move(name)});
  if (!ctxkey_internal::IsZero(def)) k.def_ = std::make_shared<const V>(std::move(def));
  return k;
}

}  // namespace halvern::ctxkey
