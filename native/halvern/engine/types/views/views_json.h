// File: types/views/views_json.h
//
// JSON forms of the views, on the wire codec (types/wire/codec.h), so views
// can be fields of wire records and are written like any other value.
//
// A view is written exactly as the value it wraps: an absent list or map as
// null, an empty list as [], an empty map as {}. Reading fills a view only
// once: a view that already wraps a value fails with "already initialized";
// null leaves it absent; zero bytes leave a list view absent and are a
// decoding error for map views. A failed decoding leaves the view absent.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "types/views/views.h"
#include "types/wire/codec.h"

namespace halvern::views {

namespace json_internal {

inline const Error& ErrAlreadyInitialized() {
  static const Error& err = *new Error(Error::New("already initialized"));
  return err;
}

template <typename V>
concept ListView = requires(const V& v) {
  v.get();
  v.Len();
  v.At(0);
} && !requires { typename V::map_type; };

// Reads a fresh wrapped value into *view; V must be constructible from a
// std::shared_ptr<const W>.
template <typename W, typename V>
void ReadFresh(wire::Reader& r, V* view) {
  if (!view->IsNil()) return r.Fail(ErrAlreadyInitialized());
  if (r.TryNull()) return;
  auto value = std::make_shared<W>();
  wire::Decode(r, value.get());
  if (r.ok()) *view = V(std::shared_ptr<const W>(std::move(value)));
}

template <typename V>
void WriteWrapped(wire::Writer& w, const V& view) {
  if (view.get() == nullptr) {
    w.Null();
  } else {
    wire::Encode(w, *view.get());
  }
}

}  // namespace json_internal

// ---- wire codec hooks (found by argument-dependent lookup) ----

template <typename T>
void WireEncode(wire::Writer& w, const Slice<T>& v) {
  json_internal::WriteWrapped(w, v);
}
template <typename T>
void WireDecode(wire::Reader& r, Slice<T>* v) {
  json_internal::ReadFresh<std::vector<T>>(r, v);
}
template <typename T>
bool WireIsZero(const Slice<T>& v) {
  return v.IsNil();
}
template <typename T>
bool WireEqual(const Slice<T>& a, const Slice<T>& b) {
  if (a.IsNil() || b.IsNil()) return a.IsNil() == b.IsNil();
  return wire::DeepEqual(*a.get(), *b.get());
}

template <typename T, typename V>
void WireEncode(wire::Writer& w, const SliceView<T, V>& v) {
  json_internal::WriteWrapped(w, v);
}
template <typename T, typename V>
void WireDecode(wire::Reader& r, SliceView<T, V>* v) {
  json_internal::ReadFresh<std::vector<T>>(r, v);
}
template <typename T, typename V>
bool WireIsZero(const SliceView<T, V>& v) {
  return v.IsNil();
}
template <typename T, typename V>
bool WireEqual(const SliceView<T, V>& a, const SliceView<T, V>& b) {
  if (a.IsNil() || b.IsNil()) return a.IsNil() == b.IsNil();
  return wire::DeepEqual(*a.get(), *b.get());
}

template <typename K, typename V, typename M>
void WireEncode(wire::Writer& w, const Map<K, V, M>& v) {
  json_internal::WriteWrapped(w, v);
}
template <typename K, typename V, typename M>
void WireDecode(wire::Reader& r, Map<K, V, M>* v) {
  json_internal::ReadFresh<M>(r, v);
}
template <typename K, typename V, typename M>
bool WireIsZero(const Map<K, V, M>& v) {
  return v.IsNil();
}
template <typename K, typename V, typename M>
bool WireEqual(const Map<K, V, M>& a, const Map<K, V, M>& b) {
  if (a.IsNil() || b.IsNil()) return a.IsNil() == b.IsNil();
  return wire::DeepEqual(*a.get(), *b.get());
}

template <typename K, typename V, typename M>
void WireEncode(wire::Writer& w, const MapSlice<K, V, M>& v) {
  json_internal::WriteWrapped(w, v);
}
template <typename K, typename V, typename M>
void WireDecode(wire::Reader& r, MapSlice<K, V, M>* v) {
  json_internal::ReadFresh<M>(r, v);
}
template <typename K, typename V, typename M>
bool WireIsZero(const MapSlice<K, V, M>& v) {
  return v.IsNil();
}
template <typename K, typename V, typename M>
bool WireEqual(const MapSlice<K, V, M>& a, const MapSlice<K, V, M>& b) {
  if (a.IsNil() || b.IsNil()) return a.IsNil() == b.IsNil();
  return wire::DeepEqual(*a.get(), *b.get());
}

// ---- MarshalJSON / UnmarshalJSON of the views ----

// The view's JSON text.
template <typename View>
  requires requires(wire::Writer& w, const View& v) { WireEncode(w, v); }
Result<std::string> MarshalJSON(const View& v) {
  return wire::Marshal(v);
}

// Writes the view into a writer that is already under way.
template <typename View>
  requires requires(wire::Writer& w, const View& v) { WireEncode(w, v); }
Error MarshalJSONTo(wire::Writer& w, const View& v) {
  wire::Encode(w, v);
  return w.error();
}

// Reads the next value of r into the view (no zero-bytes rule).
template <typename View>
  requires requires(wire::Reader& r, View* v) { WireDecode(r, v); }
Error UnmarshalJSONFrom(wire::Reader& r, View* v) {
  if (!v->IsNil()) return json_internal::ErrAlreadyInitialized();
  View fresh;
  wire::Decode(r, &fresh);
  if (!r.ok()) return r.error();
  *v = std::move(fresh);
  return Error();
}

template <typename View>
  requires requires(wire::Reader& r, View* v) { WireDecode(r, v); }
Error UnmarshalJSON(std::string_view data, View* v) {
  if (!v->IsNil()) return json_internal::ErrAlreadyInitialized();
  if constexpr (json_internal::ListView<View>) {
    if (data.empty()) return Error();
  }
  return wire::Unmarshal(data, v);
}

}  // namespace halvern::views
