// File: base/sprintf.h
//
// Go-style formatting, so that the system's fixed texts are written exactly as
// given. Verbs: %v %s %d %q %x %X %o %O %b %c %U %t %f %F %e %E %g %G %p %T %w
// and %%, flags "-+# 0", widths and precisions (%-2v, %21v, %05d, %.2f, %*d).
// Output matches Go's fmt byte for byte, including its quirks: %+v and %#v
// are the field-name and Go-syntax forms (a plain number gets no sign), '0'
// pads texts too, and widths or precisions beyond 1e6 are format errors.
//
//   Sprintf("peer %v: %d bytes, %q", key, n, name)
//   Errorf("reading %s: %w", path, err)   // err stays reachable through Is/As
//
// A type formats itself in one of these ways, checked in order:
//   - a specialisation of halvern::Formatter<T>;
//   - a member `std::string String() const` (Go's Stringer), used for %v %s %q;
//   - built-in support for numbers, bool, texts, Error, enums, pointers,
//     std::vector/std::span/std::array ("[a b c]"), std::map ("map[k:v]"),
//     std::optional, and Duration (the duration text form).
// %T prints TypeName<T>(): a member `static constexpr std::string_view
// kTypeName`, or Go's names for built-in types.
//
// Misuse is reported in the output as Go does it ("%!d(string=x)",
// "%!v(MISSING)", "%!(EXTRA int=1)"); formatting never aborts.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <vector>

#include "base/error.h"

namespace halvern {

using Duration = std::chrono::nanoseconds;

struct FormatSpec {
  char verb = 'v';
  // A verb beyond ASCII, which fits no operand (verb is then '?'); the "%!"
  // forms print it as written.
  uint32_t wide_verb = 0;
  bool minus = false, plus = false, sharp = false, space = false, zero = false;
  // For %v the '+' and '#' flags move here: they ask for field names and Go
  // syntax, not for a sign or a prefix.
  bool plus_v = false, sharp_v = false;
  int width = -1;  // -1: none
  int prec = -1;   // -1: none
};

namespace fmt_internal {
std::string DemangledName(const std::type_info& t);
}  // namespace fmt_internal

template <typename T>
struct Formatter;  // Specialise for custom formatting.

template <typename T>
struct IsStdArray : std::false_type {};
template <typename T, size_t N>
struct IsStdArray<std::array<T, N>> : std::true_type {};

// ---- type names for %T ----
template <typename T>
std::string TypeName() {
  using U = std::remove_cvref_t<T>;
  if constexpr (requires { U::kTypeName; }) {
    return std::string(U::kTypeName);
  } else if constexpr (std::is_same_v<U, bool>) {
    return "bool";
  } else if constexpr (std::is_same_v<U, std::string> || std::is_same_v<U, std::string_view> ||
                       std::is_same_v<U, const char*> || std::is_same_v<U, char*> ||
                       (std::is_array_v<U> && std::is_same_v<std::remove_cv_t<std::remove_extent_t<U>>, char>)) {
    return "string";
  } else if constexpr (std::is_same_v<U, double>) {
    return "float64";
  } else if constexpr (std::is_same_v<U, float>) {
    return "float32";
  } else if constexpr (std::is_same_v<U, Duration>) {
    return "time.Duration";
  } else if constexpr (std::is_same_v<U, Error>) {
    return "error";
  } else if constexpr (std::is_same_v<U, int>) {
    return "int";
  } else if constexpr (std::is_same_v<U, unsigned>) {
    return "uint";
  } else if constexpr (std::is_integral_v<U>) {
    constexpr int bits = sizeof(U) * 8;
    std::string base = std::is_signed_v<U> ? "int" : "uint";
    if constexpr (std::is_same_v<U, unsigned char>) return "uint8";
    return base + std::to_string(bits);
  } else if constexpr (IsStdArray<U>::value) {
    return "[" + std::to_string(std::tuple_size_v<U>) + "]" + TypeName<typename U::value_type>();
  } else if constexpr (requires(U v) { v.size(); v.data(); typename U::value_type; }) {
    return "[]" + TypeName<typename U::value_type>();
  } else {
    return fmt_internal::DemangledName(typeid(U));
  }
}

// ---- primitive writers (also for use by custom Formatters) ----
void FormatInteger(std::string& out, uint64_t magnitude, bool negative, const FormatSpec& spec);
// bit_size 32 gives a float's shortest digits (1.2345678, not 1.2345677614212036).
void FormatFloat(std::string& out, double v, const FormatSpec& spec, int bit_size = 64);
void FormatText(std::string& out, std::string_view s, const FormatSpec& spec);
void FormatBool(std::string& out, bool v, const FormatSpec& spec);
void FormatPointer(std::string& out, const void* p, const FormatSpec& spec);
void FormatDurationValue(std::string& out, Duration d, const FormatSpec& spec);
// Pads `body` (already formatted) to spec.width, counting runes; with zeros
// on the left when spec.zero is set.
void Pad(std::string& out, std::string_view body, const FormatSpec& spec);
// Writes Go's bad-verb marker: %!<verb>(<type>=<value>).
void FormatBadVerb(std::string& out, const FormatSpec& spec, std::string_view type_name,
                   std::string_view value_text);

// The quoted text form: "..." with Go's escapes; invalid UTF-8 as \xhh;
// unprintable and unassigned code points as \u or \U escapes.
std::string Quote(std::string_view s);
// Appends the quoted form of one code point in single quotes ('a', '\n').
std::string QuoteRune(uint32_t r);
// The real-number text form: shortest round-trip decimal, exponent when the
// decimal exponent is below -4 or at least 6 (1e+06), "+Inf", "-Inf", "NaN".
std::string FormatReal(double v);
// The duration text form: 0s, 1.5s, 1m30s, 1h0m0s, 300ms, 2µs, 5ns.
std::string FormatDuration(Duration d);

template <typename T>
concept HasStringMethod = requires(const T& v) {
  { v.String() } -> std::convertible_to<std::string>;
};

template <typename T>
struct IsStdVectorLike : std::false_type {};
template <typename T, typename A>
struct IsStdVectorLike<std::vector<T, A>> : std::true_type {};
template <typename T, size_t N>
struct IsStdVectorLike<std::array<T, N>> : std::true_type {};
template <typename T, size_t N>
struct IsStdVectorLike<std::span<T, N>> : std::true_type {};

template <typename T>
struct IsStdMap : std::false_type {};
template <typename K, typename V, typename C, typename A>
struct IsStdMap<std::map<K, V, C, A>> : std::true_type {};

template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <typename T>
void FormatValue(std::string& out, const T& v, const FormatSpec& spec);

// The verbs Go accepts for integers and for floating-point numbers.
bool IsIntegerVerb(char verb);
bool IsFloatVerb(char verb);

// %!<verb>(<type>=<value as %v with the same flags>), as Go reports a verb
// that does not fit the operand.
template <typename T>
void BadVerb(std::string& out, const T& v, const FormatSpec& spec) {
  FormatSpec as_v = spec;
  as_v.verb = 'v';
  std::string text;
  FormatValue(text, v, as_v);
  FormatBadVerb(out, spec, TypeName<T>(), text);
}

template <typename T>
struct Formatter {
  static void Format(std::string& out, const T& v, const FormatSpec& spec) {
    using U = std::remove_cvref_t<T>;
    const char verb = spec.verb;
    if constexpr (std::is_same_v<U, bool>) {
      if (verb != 'v' && verb != 't') return BadVerb(out, v, spec);
      FormatBool(out, v, spec);
    } else if constexpr (std::is_same_v<U, Error>) {
      if (verb == 'v' || verb == 's' || verb == 'w' || verb == 'q' || verb == 'x' || verb == 'X') {
        FormatText(out, v.String(), spec.verb == 'w' ? FormatSpec{.verb = 's', .minus = spec.minus, .width = spec.width} : spec);
      } else {
        FormatBadVerb(out, spec, "error", v.String());
      }
    } else if constexpr (HasStringMethod<U>) {
      if (verb == 'v' || verb == 's' || verb == 'q' || verb == 'x' || verb == 'X') {
        FormatText(out, v.String(), spec);
      } else if constexpr (std::is_enum_v<U>) {
        FormatInteger(out, static_cast<uint64_t>(v), false, spec);
      } else {
        FormatBadVerb(out, spec, TypeName<U>(), v.String());
      }
    } else if constexpr (std::is_same_v<U, Duration>) {
      FormatDurationValue(out, v, spec);
    } else if constexpr (std::is_integral_v<U>) {
      if (!IsIntegerVerb(verb)) return BadVerb(out, v, spec);
      if constexpr (std::is_signed_v<U>) {
        const bool neg = v < 0;
        const uint64_t mag = neg ? uint64_t(0) - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
        FormatInteger(out, mag, neg, spec);
      } else if (verb == 'v' && spec.sharp_v) {
        // Go syntax writes unsigned numbers in hexadecimal.
        FormatSpec hex = spec;
        hex.verb = 'x';
        hex.sharp = true;
        FormatInteger(out, static_cast<uint64_t>(v), false, hex);
      } else {
        FormatInteger(out, static_cast<uint64_t>(v), false, spec);
      }
    } else if constexpr (std::is_enum_v<U>) {
      using I = std::underlying_type_t<U>;
      Formatter<I>::Format(out, static_cast<I>(v), spec);
    } else if constexpr (std::is_floating_point_v<U>) {
      if (!IsFloatVerb(verb)) return BadVerb(out, v, spec);
      FormatFloat(out, static_cast<double>(v), spec, std::is_same_v<U, float> ? 32 : 64);
    } else if constexpr (std::is_convertible_v<const U&, std::string_view>) {
      FormatText(out, std::string_view(v), spec);
    } else if constexpr (std::is_pointer_v<U> || std::is_null_pointer_v<U>) {
      FormatPointer(out, static_cast<const void*>(v), spec);
    } else if constexpr (IsOptional<U>::value) {
      if (v.has_value()) {
        FormatValue(out, *v, spec);
      } else if (IsStdVectorLike<typename U::value_type>::value && !IsStdArray<typename U::value_type>::value &&
                 verb == 'v' && spec.sharp_v) {
        // An absent list is Go's nil slice.
        out += TypeName<typename U::value_type>() + "(nil)";
      } else {
        FormatText(out, "<nil>", FormatSpec{.verb = 's', .minus = spec.minus, .width = spec.width});
      }
    } else if constexpr (IsStdVectorLike<U>::value) {
      using E = std::remove_cv_t<typename U::value_type>;
      if constexpr (std::is_same_v<E, uint8_t>) {
        if (verb == 's' || verb == 'q' || verb == 'x' || verb == 'X') {
          FormatText(out, std::string_view(reinterpret_cast<const char*>(v.data()), v.size()), spec);
          return;
        }
      }
      // Go syntax: the type, then the elements between braces.
      const bool go_syntax = verb == 'v' && spec.sharp_v;
      if (go_syntax) {
        out += std::is_same_v<E, uint8_t> && !IsStdArray<U>::value ? std::string("[]byte") : TypeName<U>();
      }
      out += go_syntax ? '{' : '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += go_syntax ? ", " : " ";
        first = false;
        FormatValue(out, e, spec);
      }
      out += go_syntax ? '}' : ']';
    } else if constexpr (IsStdMap<U>::value) {
      out += "map[";
      bool first = true;
      for (const auto& [k, e] : v) {
        if (!first) out += ' ';
        first = false;
        FormatValue(out, k, spec);
        out += ':';
        FormatValue(out, e, spec);
      }
      out += ']';
    } else {
      static_assert(sizeof(U) == 0, "no formatter for this type: add String() or Formatter<T>");
    }
  }
};

template <typename T>
void FormatValue(std::string& out, const T& v, const FormatSpec& spec) {
  Formatter<std::remove_cvref_t<T>>::Format(out, v, spec);
}

namespace fmt_internal {

struct Arg {
  const void* value;
  void (*format)(std::string& out, const void* value, const FormatSpec& spec);
  std::string (*type_name)();
  const Error* error;         // set when the argument is an Error (for %w)
  bool (*as_int)(const void* value, int64_t* out);  // for '*' widths
  bool is_text;  // a string operand (Sprint spacing)
};

template <typename T>
Arg MakeArg(const T& v) {
  using U = std::remove_cvref_t<T>;
  Arg a;
  a.value = &v;
  a.format = [](std::string& out, const void* p, const FormatSpec& spec) {
    FormatValue(out, *static_cast<const U*>(p), spec);
  };
  a.type_name = &TypeName<U>;
  if constexpr (std::is_same_v<U, Error>) {
    a.error = &v;
  } else {
    a.error = nullptr;
  }
  a.is_text = std::is_convertible_v<const U&, std::string_view>;
  a.as_int = [](const void* p, int64_t* out) -> bool {
    if constexpr (std::is_integral_v<U> && !std::is_same_v<U, bool>) {
      const U v = *static_cast<const U*>(p);
      if constexpr (std::is_unsigned_v<U> && sizeof(U) >= sizeof(int64_t)) {
        if (v > static_cast<U>(INT64_MAX)) return false;
      }
      *out = static_cast<int64_t>(v);
      return true;
    } else {
      (void)p;
      (void)out;
      return false;
    }
  };
  return a;
}

// Formats into out; when `wrapped` is set, appends the Error arguments that
// were consumed by %w.
void Format(std::string& out, std::string_view format, std::span<const Arg> args,
            std::vector<Error>* wrapped);

}  // namespace fmt_internal

template <typename... Args>
std::string Sprintf(std::string_view format, const Args&... args) {
  std::string out;
  const std::array<fmt_internal::Arg, sizeof...(Args)> a{fmt_internal::MakeArg(args)...};
  fmt_internal::Format(out, format, a, nullptr);
  return out;
}

// Appends to `out`.
template <typename... Args>
void Appendf(std::string& out, std::string_view format, const Args&... args) {
  const std::array<fmt_internal::Arg, sizeof...(Args)> a{fmt_internal::MakeArg(args)...};
  fmt_internal::Format(out, format, a, nullptr);
}

// Go's fmt.Sprint: values' default forms, with spaces between operands when
// neither is a text.
std::string SprintJoin(std::span<const fmt_internal::Arg> args);
template <typename... Args>
std::string Sprint(const Args&... args) {
  const std::array<fmt_internal::Arg, sizeof...(Args)> a{fmt_internal::MakeArg(args)...};
  return SprintJoin(a);
}

// An error with a formatted text; each %w operand stays reachable via Is/As.
Error MakeFormattedError(std::string message, std::vector<Error> wrapped);
template <typename... Args>
Error Errorf(std::string_view format, const Args&... args) {
  std::string out;
  std::vector<Error> wrapped;
  const std::array<fmt_internal::Arg, sizeof...(Args)> a{fmt_internal::MakeArg(args)...};
  fmt_internal::Format(out, format, a, &wrapped);
  return MakeFormattedError(std::move(out), std::move(wrapped));
}

}  // namespace halvern
