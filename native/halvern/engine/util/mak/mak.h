// File: util/mak/mak.h
//
// Helpers for maps and lists that may be absent (std::nullopt), as wire
// records keep them: absent and empty are different states there.
#pragma once

#include <optional>
#include <utility>
#include <vector>

namespace halvern::mak {

// Stores value under key, creating the map when it is absent.
template <typename M, typename K, typename V>
void Set(std::optional<M>& m, K&& key, V&& value) {
  if (!m) m.emplace();
  m->insert_or_assign(std::forward<K>(key), std::forward<V>(value));
}

// An empty but present list for an absent one, so JSON writes [] not null.
template <typename T>
std::optional<std::vector<T>> NonNilSliceForJSON(std::optional<std::vector<T>> s) {
  if (!s) s.emplace();
  return s;
}

}  // namespace halvern::mak
