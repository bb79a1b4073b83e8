// File: util/mapx/repopulate.h
//
// RepopulateNonzero rebuilds a map in place so that its buckets are reused
// rather than reallocated on every rebuild:
//
//   RepopulateNonzero(index, [&](auto& m) { for (n : nodes) m[n.key] = n.id; });
//
// Every existing value is first set to the zero value, the fill writes the
// current entries, and every entry still zero is erased. A key whose proper
// value is the zero value therefore cannot be kept. For a value with Valid()
// (a view), zero means not valid.
#pragma once

#include <iterator>

namespace halvern::mapx {

namespace internal {
template <typename V>
bool IsZeroValue(const V& v) {
  if constexpr (requires { v.Valid(); }) {
    return !v.Valid();
  } else {
    return v == V{};
  }
}
}  // namespace internal

template <typename M, typename F>
void RepopulateNonzero(M& m, F&& fill) {
  using V = typename M::mapped_type;
  for (auto& kv : m) kv.second = V{};
  fill(m);
  for (auto it = m.begin(); it != m.end();) {
    it = internal::IsZeroValue(it->second) ? m.erase(it) : std::next(it);
  }
}

}  // namespace halvern::mapx
