// File: util/set/set_json.h
//
// JSON forms of Set, on the wire codec (types/wire/codec.h), so sets can be
// fields of wire records. A set is written as an array in the order of
// Slice(); an absent or empty set as []. Reading replaces the members: null
// and [] give a present, empty set; anything but an array (or null) is an
// error and keeps the old members.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "types/wire/codec.h"
#include "util/set/set.h"

namespace halvern::set {

template <typename T, typename H>
void WireEncode(wire::Writer& w, const Set<T, H>& s) {
  wire::Encode(w, s.Slice());
}

template <typename T, typename H>
void WireDecode(wire::Reader& r, Set<T, H>* s) {
  std::vector<T> members;
  if (!r.TryNull()) {
    if (r.Peek() != wire::Reader::Kind::kArray) return r.TypeError("set");
    wire::Decode(r, &members);
  }
  if (r.ok()) *s = Set<T, H>::SetOf(members);
}

template <typename T, typename H>
bool WireIsZero(const Set<T, H>& s) {
  return s.IsNil();
}

template <typename T, typename H>
bool WireEqual(const Set<T, H>& a, const Set<T, H>& b) {
  return a.Equal(b);
}

template <typename T, typename H>
Result<std::string> MarshalJSON(const Set<T, H>& s) {
  return wire::Marshal(s);
}

template <typename T, typename H>
Error UnmarshalJSON(std::string_view data, Set<T, H>* s) {
  return wire::Unmarshal(data, s);
}

}  // namespace halvern::set
