// File: types/logger/json.h
//
// The JSON text of a value, for structured log records and `AsJSON`. This is
// the standard encoding of plain values (booleans, numbers, texts with HTML
// characters escaped, optional values, lists, text-keyed maps, bytes as
// base64); a type with `Result<std::string> MarshalJSON() const` writes
// itself. Any other type fails with "json: unsupported type: <name>".
#pragma once

#include <cmath>
#include <concepts>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "base/result.h"
#include "base/sprintf.h"

namespace halvern::logger::json_internal {

void AppendString(std::string& out, std::string_view s);
void AppendBase64(std::string& out, const uint8_t* data, size_t n);
Error AppendFloat(std::string& out, double v, int bits);

template <typename T>
concept HasMarshalJSON = requires(const T& v) {
  { v.MarshalJSON() } -> std::convertible_to<Result<std::string>>;
};

template <typename T>
struct IsVector : std::false_type {};
template <typename T, typename A>
struct IsVector<std::vector<T, A>> : std::true_type {};

template <typename T>
struct IsTextMap : std::false_type {};
template <typename V, typename C, typename A>
struct IsTextMap<std::map<std::string, V, C, A>> : std::true_type {};

template <typename T>
Error Append(std::string& out, const T& v) {
  using U = std::remove_cvref_t<T>;
  if constexpr (HasMarshalJSON<U>) {
    Result<std::string> r = v.MarshalJSON();
    if (!r.ok()) return Errorf("json: error calling MarshalJSON for type %s: %w", TypeName<U>(), r.error());
    out += *r;
  } else if constexpr (std::is_same_v<U, bool>) {
    out += v ? "true" : "false";
  } else if constexpr (std::is_integral_v<U>) {
    out += std::to_string(v);
  } else if constexpr (std::is_floating_point_v<U>) {
    return AppendFloat(out, static_cast<double>(v), sizeof(U) == 4 ? 32 : 64);
  } else if constexpr (std::is_convertible_v<const U&, std::string_view>) {
    AppendString(out, std::string_view(v));
  } else if constexpr (IsOptional<U>::value) {
    if (!v) {
      out += "null";
    } else {
      return Append(out, *v);
    }
  } else if constexpr (IsVector<U>::value) {
    if constexpr (std::is_same_v<typename U::value_type, uint8_t>) {
      out += '"';
      AppendBase64(out, v.data(), v.size());
      out += '"';
    } else {
      out += '[';
      for (size_t i = 0; i < v.size(); i++) {
        if (i > 0) out += ',';
        if (Error err = Append(out, v[i])) return err;
      }
      out += ']';
    }
  } else if constexpr (IsTextMap<U>::value) {
    out += '{';
    bool first = true;
    for (const auto& [k, e] : v) {
      if (!first) out += ',';
      first = false;
      AppendString(out, k);
      out += ':';
      if (Error err = Append(out, e)) return err;
    }
    out += '}';
  } else {
    (void)v;
    return Errorf("json: unsupported type: %s", TypeName<U>());
  }
  return Error();
}

template <typename T>
Result<std::string> Marshal(const T& v) {
  std::string out;
  if (Error err = Append(out, v)) return err;
  return out;
}

}  // namespace halvern::logger::json_internal
