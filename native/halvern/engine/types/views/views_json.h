// File: types/views/views_json.h
//
// JSON forms of the views (nlohmann-json; include only where JSON is made).
//
// A view is written exactly as the value it wraps: an absent list or map as
// null, an empty list as [], an empty map as {}. Reading fills a view only
// once: a view that already wraps a value fails with "already initialized";
// null leaves it absent; zero bytes leave a list view absent and are a
// decoding error for map views.
//
// Elements use their own JSON forms (see ToJSON/FromJSON below): types with
// MarshalText/UnmarshalText (keys, addresses) are JSON strings.
#pragma once

#include <charconv>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "types/views/views.h"

namespace halvern::views {

// ---- element forms ----

namespace json_internal {

template <typename T>
struct IsSharedPtr : std::false_type {};
template <typename T>
struct IsSharedPtr<std::shared_ptr<T>> : std::true_type {};
template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <typename T>
concept TextMarshaler = requires(const T& v, T& m, std::string_view s) {
  { v.MarshalText() } -> std::convertible_to<std::string>;
  { m.UnmarshalText(s) } -> std::same_as<Error>;
};

template <typename T>
concept TextLike = !TextMarshaler<T> && std::is_convertible_v<const T&, std::string_view> &&
                   std::is_constructible_v<T, std::string>;

}  // namespace json_internal

// The JSON form of one value.
template <typename T>
nlohmann::json ToJSON(const T& v) {
  using namespace json_internal;
  if constexpr (TextMarshaler<T>) {
    return v.MarshalText();
  } else if constexpr (IsSharedPtr<T>::value || IsOptional<T>::value) {
    return v ? ToJSON(*v) : nlohmann::json(nullptr);
  } else if constexpr (TextLike<T>) {
    return std::string(std::string_view(v));
  } else if constexpr (requires { typename T::value_type; v.begin(); } && !std::is_convertible_v<T, std::string_view> &&
                       !requires { typename T::mapped_type; }) {
    nlohmann::json a = nlohmann::json::array();
    for (const auto& e : v) a.push_back(ToJSON(e));
    return a;
  } else {
    return nlohmann::json(v);
  }
}

// Reads one value; null reads as the zero value.
template <typename T>
Error FromJSON(const nlohmann::json& j, T* out) {
  using namespace json_internal;
  if (j.is_null()) {
    *out = T{};
    return Error();
  }
  if constexpr (TextMarshaler<T>) {
    if (!j.is_string()) return Error::New("json: cannot unmarshal " + std::string(j.type_name()) + " into a text value");
    T v;
    HV_RETURN_IF_ERROR(v.UnmarshalText(j.get_ref<const std::string&>()));
    *out = std::move(v);
    return Error();
  } else if constexpr (IsSharedPtr<T>::value) {
    auto v = std::make_shared<typename T::element_type>();
    HV_RETURN_IF_ERROR(FromJSON(j, v.get()));
    *out = std::move(v);
    return Error();
  } else if constexpr (IsOptional<T>::value) {
    typename T::value_type v{};
    HV_RETURN_IF_ERROR(FromJSON(j, &v));
    *out = std::move(v);
    return Error();
  } else if constexpr (TextLike<T>) {
    if (!j.is_string()) return Error::New("json: cannot unmarshal " + std::string(j.type_name()) + " into a text value");
    *out = T(j.get<std::string>());
    return Error();
  } else if constexpr (requires { typename T::value_type; out->push_back(std::declval<typename T::value_type>()); } &&
                       !std::is_convertible_v<T, std::string_view>) {
    if (!j.is_array()) return Error::New("json: cannot unmarshal " + std::string(j.type_name()) + " into a list");
    T v;
    for (const auto& e : j) {
      typename T::value_type x{};
      HV_RETURN_IF_ERROR(FromJSON(e, &x));
      v.push_back(std::move(x));
    }
    *out = std::move(v);
    return Error();
  } else {
    try {
      T v = j.get<T>();
      *out = std::move(v);
    } catch (const nlohmann::json::exception& e) {
      return Error::New(e.what());
    }
    return Error();
  }
}

// Map keys are JSON object member names.
template <typename K>
std::string KeyToJSON(const K& k) {
  if constexpr (json_internal::TextMarshaler<K>) {
    return k.MarshalText();
  } else if constexpr (std::is_convertible_v<const K&, std::string_view>) {
    return std::string(std::string_view(k));
  } else {
    static_assert(std::is_integral_v<K>, "map keys must be texts, integers or text-marshalled types");
    return std::to_string(k);
  }
}

template <typename K>
Error KeyFromJSON(const std::string& s, K* out) {
  if constexpr (json_internal::TextMarshaler<K>) {
    return out->UnmarshalText(s);
  } else if constexpr (std::is_convertible_v<const K&, std::string_view>) {
    *out = K(s);
    return Error();
  } else {
    static_assert(std::is_integral_v<K>, "map keys must be texts, integers or text-marshalled types");
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
    if (ec != std::errc() || end != s.data() + s.size()) return Error::New("json: invalid map key " + s);
    return Error();
  }
}

// Parses data; malformed input is an error, never an exception.
inline Result<nlohmann::json> ParseJSON(std::string_view data) {
  try {
    return nlohmann::json::parse(data);
  } catch (const nlohmann::json::exception& e) {
    return Error::New(e.what());
  }
}

// Writes j; invalid UTF-8 in texts is replaced rather than failing.
inline std::string DumpJSON(const nlohmann::json& j) {
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

namespace json_internal {

inline const Error& ErrAlreadyInitialized() {
  static const Error err = Error::New("already initialized");
  return err;
}

template <typename L>
nlohmann::json ListToJSON(const L* list) {
  if (list == nullptr) return nullptr;
  nlohmann::json a = nlohmann::json::array();
  for (const auto& e : *list) a.push_back(ToJSON(e));
  return a;
}

template <typename E>
Error ListFromJSON(const nlohmann::json& j, std::shared_ptr<const std::vector<E>>* out) {
  if (j.is_null()) return Error();
  auto v = std::make_shared<std::vector<E>>();
  HV_RETURN_IF_ERROR(FromJSON(j, v.get()));
  *out = std::move(v);
  return Error();
}

template <typename M>
nlohmann::json MapToJSON(const M* m) {
  if (m == nullptr) return nullptr;
  nlohmann::json o = nlohmann::json::object();
  for (const auto& [k, v] : *m) o[KeyToJSON(k)] = ToJSON(v);
  return o;
}

template <typename M>
Error MapFromJSON(const nlohmann::json& j, std::shared_ptr<const M>* out) {
  if (j.is_null()) return Error();
  if (!j.is_object()) return Error::New("json: cannot unmarshal " + std::string(j.type_name()) + " into a map");
  auto m = std::make_shared<M>();
  for (const auto& [ks, jv] : j.items()) {
    typename M::key_type k{};
    HV_RETURN_IF_ERROR(KeyFromJSON(ks, &k));
    typename M::mapped_type v{};
    HV_RETURN_IF_ERROR(FromJSON(jv, &v));
    (*m)[std::move(k)] = std::move(v);
  }
  *out = std::move(m);
  return Error();
}

}  // namespace json_internal

// ---- Slice ----

template <typename T>
nlohmann::json ToJSON(const Slice<T>& v) {
  return json_internal::ListToJSON(v.get());
}
template <typename T>
Result<std::string> MarshalJSON(const Slice<T>& v) {
  return DumpJSON(ToJSON(v));
}
template <typename T>
Error UnmarshalJSONFrom(const nlohmann::json& j, Slice<T>* v) {
  if (!v->IsNil()) return json_internal::ErrAlreadyInitialized();
  std::shared_ptr<const std::vector<T>> list;
  HV_RETURN_IF_ERROR(json_internal::ListFromJSON(j, &list));
  *v = Slice<T>(std::move(list));
  return Error();
}
template <typename T>
Error UnmarshalJSON(std::string_view data, Slice<T>* v) {
  if (!v->IsNil()) return json_internal::ErrAlreadyInitialized();
  if (data.empty()) return Error();
  HV_ASSIGN_OR_RETURN(nlohmann::json j, ParseJSON(data));
  return UnmarshalJSONFrom(j, v);
}

// ---- SliceView ----

template <typename T, typename V>
nlohmann::json ToJSON(const SliceView<T, V>& v) {
  return json_internal::ListToJSON(v.get());
}
template <typename T, typename V>
Result<std::string> MarshalJSON(const SliceView<T, V>& v) {
  return DumpJSON(ToJSON(v));
}
template <typename T, typename V>
Error UnmarshalJSONFrom(const nlohmann::json& j, SliceView<T, V>* v) {
  if (!v->IsNil()) return json_internal::ErrAlreadyInitialized();
  std::shared_ptr<const std::vector<T>> list;
  HV_RETURN_IF_ERROR(json_internal::ListFromJSON(j, &list));
  *v = SliceView<T, V>(std::move(list));
  return Error();
}
template <typename T, typename V>
Error UnmarshalJSON(std::string_view data, SliceView<T, V>* v) {
  if (!v->IsNil()) return json_internal::ErrAlreadyInitialized();
  if (data.empty()) return Error();
  HV_ASSIGN_OR_RETURN(nlohmann::json j, ParseJSON(data));
  return UnmarshalJSONFrom(j, v);
}

// ---- Map ----

template <typename K, typename V, typename M>
nlohmann::json ToJSON(const Map<K, V, M>& v) {
  return json_internal::MapToJSON(v.get());
}
template <typename K, typename V, typename M>
Result<std::string> MarshalJSON(const Map<K, V, M>& v) {
  return DumpJSON(ToJSON(v));
}
template <typename K, typename V, typename M>
Error UnmarshalJSONFrom(const nlohmann::json& j, Map<K, V, M>* v) {
  if (!v->IsNil()) return json_internal::ErrAlreadyInitialized();
  std::shared_ptr<const M> m;
  HV_RETURN_IF_ERROR(json_internal::MapFromJSON(j, &m));
  *v = Map<K, V, M>(std::move(m));
  return Error();
}
template <typename K, typename V, typename M>
Error UnmarshalJSON(std::string_view data, Map<K, V, M>* v) {
  if (!v->IsNil()) return json_internal::ErrAlreadyInitialized();
  HV_ASSIGN_OR_RETURN(nlohmann::json j, ParseJSON(data));
  return UnmarshalJSONFrom(j, v);
}

// ---- MapSlice ----

template <typename K, typename V, typename M>
nlohmann::json ToJSON(const MapSlice<K, V, M>& v) {
  return json_internal::MapToJSON(v.get());
}
template <typename K, typename V, typename M>
Result<std::string> MarshalJSON(const MapSlice<K, V, M>& v) {
  return DumpJSON(ToJSON(v));
}
template <typename K, typename V, typename M>
Error UnmarshalJSONFrom(const nlohmann::json& j, MapSlice<K, V, M>* v) {
  if (!v->IsNil()) return json_internal::ErrAlreadyInitialized();
  std::shared_ptr<const M> m;
  HV_RETURN_IF_ERROR(json_internal::MapFromJSON(j, &m));
  *v = MapSlice<K, V, M>(std::move(m));
  return Error();
}
template <typename K, typename V, typename M>
Error UnmarshalJSON(std::string_view data, MapSlice<K, V, M>* v) {
  if (!v->IsNil()) return json_internal::ErrAlreadyInitialized();
  HV_ASSIGN_OR_RETURN(nlohmann::json j, ParseJSON(data));
  return UnmarshalJSONFrom(j, v);
}

}  // namespace halvern::views
