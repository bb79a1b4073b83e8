// File: util/slicesx/slicesx.h
//
// Small list helpers. Lists that may be absent are std::optional; an absent
// list and an empty present one are different.
#pragma once

#include <cstdint>
#include <optional>
#include <random>
#include <span>
#include <utility>
#include <vector>

namespace halvern::slicesx {

namespace slicesx_internal {
// The process-wide (per task) uniform random source.
inline std::mt19937_64& Rand() {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return rng;
}
}  // namespace slicesx_internal

// Permutes s in place, uniformly at random.
template <typename T>
void Shuffle(std::span<T> s) {
  for (size_t i = s.size(); i-- > 1;) {
    std::uniform_int_distribution<size_t> pick(0, i);
    const size_t j = pick(slicesx_internal::Rand());
    std::swap(s[i], s[j]);
  }
}
template <typename T>
void Shuffle(std::vector<T>& s) {
  Shuffle(std::span<T>(s));
}

// The map's keys (values) in its iteration order.
template <typename M>
std::vector<typename M::key_type> MapKeys(const M& m) {
  std::vector<typename M::key_type> out;
  out.reserve(m.size());
  for (const auto& [k, v] : m) out.push_back(k);
  return out;
}
template <typename M>
std::vector<typename M::mapped_type> MapValues(const M& m) {
  std::vector<typename M::mapped_type> out;
  out.reserve(m.size());
  for (const auto& [k, v] : m) out.push_back(v);
  return out;
}

// Equal lengths, both absent or both present, equal elements in order.
template <typename T>
bool EqualSameNil(const std::optional<std::vector<T>>& a, const std::optional<std::vector<T>>& b) {
  if (a.has_value() != b.has_value()) return false;
  return !a || *a == *b;
}

// (elements for which pred holds, the others), both in input order.
template <typename T, typename Pred>
std::pair<std::vector<T>, std::vector<T>> Partition(const std::vector<T>& s, Pred pred) {
  std::pair<std::vector<T>, std::vector<T>> out;
  for (const T& e : s) (pred(e) ? out.first : out.second).push_back(e);
  return out;
}

// Appends to dst the elements of src for which pred holds; returns dst.
template <typename T, typename Pred>
std::vector<T> Filter(std::vector<T> dst, const std::vector<T>& src, Pred pred) {
  for (const T& e : src) {
    if (pred(e)) dst.push_back(e);
  }
  return dst;
}

// a[0], b[0], a[1], b[1], ..., then the rest of the longer; absent when both
// are absent.
template <typename T>
std::optional<std::vector<T>> Interleave(const std::optional<std::vector<T>>& a,
                                         const std::optional<std::vector<T>>& b) {
  if (!a && !b) return std::nullopt;
  static const std::vector<T> kNone;
  const std::vector<T>& x = a ? *a : kNone;
  const std::vector<T>& y = b ? *b : kNone;
  std::vector<T> out;
  out.reserve(x.size() + y.size());
  size_t i = 0;
  for (; i < x.size() && i < y.size(); i++) {
    out.push_back(x[i]);
    out.push_back(y[i]);
  }
  for (size_t j = i; j < x.size(); j++) out.push_back(x[j]);
  for (size_t j = i; j < y.size(); j++) out.push_back(y[j]);
  return out;
}

// Appends to dst the elements of src that are not the zero value.
template <typename T>
std::vector<T> AppendNonzero(std::vector<T> dst, const std::vector<T>& src) {
  for (const T& e : src) {
    if (!(e == T{})) dst.push_back(e);
  }
  return dst;
}

}  // namespace halvern::slicesx
