// File: util/cbor/cbor.h
//
// The canonical CBOR (RFC 8949) of the network lock's signed records.
//
// Writer: the CTAP2 canonical form: every head (integer, length) in its
// shortest form, definite lengths only, no tags. Records write their integer
// keys in ascending order themselves; text-keyed maps go through TextMap,
// which orders keys by their encoded bytes (shorter first, then bytewise).
//
// Decode: one whole data item into a tree, with the decoding limits of the
// records: at most 16 levels of arrays and maps, 4096 array elements and 1024
// map pairs; repeated map keys, indefinite lengths, tags, invalid UTF-8 in
// texts and bytes after the item are refused. Heads that are not in their
// shortest form are accepted (re-encoding makes them canonical).
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace halvern::cbor {

inline constexpr int kMaxNestedLevels = 16;
inline constexpr size_t kMaxArrayElements = 4096;
inline constexpr size_t kMaxMapPairs = 1024;

class Writer {
 public:
  explicit Writer(size_t reserve = 128) { out_.reserve(reserve); }

  void Uint(uint64_t v) { Head(0, v); }
  // Non-negative values as unsigned integers, others as negative integers.
  void Int(int64_t v) { v >= 0 ? Head(0, static_cast<uint64_t>(v)) : Head(1, static_cast<uint64_t>(-(v + 1))); }
  void Bytes(std::span<const uint8_t> b);
  void Text(std::string_view s);
  void Null() { out_.push_back(0xf6); }
  void ArrayHeader(uint64_t n) { Head(4, n); }
  void MapHeader(uint64_t n) { Head(5, n); }
  // A whole map of texts, keys in canonical order.
  void TextMap(const std::map<std::string, std::string>& m);

  const std::vector<uint8_t>& bytes() const { return out_; }
  std::vector<uint8_t> Take() { return std::move(out_); }

 private:
  void Head(uint8_t major, uint64_t v);
  std::vector<uint8_t> out_;
};

struct MapEntry;

// One decoded data item.
struct Item {
  enum class Type : uint8_t { kUint, kNegInt, kBytes, kText, kArray, kMap, kSimple, kFloat };

  Type type = Type::kUint;
  // kUint: the value; kNegInt: the value is -1 - u; kSimple: the simple
  // value (20 false, 21 true, 22 null, 23 undefined).
  uint64_t u = 0;
  double f = 0;      // kFloat
  std::string str;   // kBytes, kText
  std::vector<Item> array;
  std::vector<MapEntry> map;

  bool IsNull() const { return type == Type::kSimple && u == 22; }
  // "unsigned integer", "byte string", ... for error texts.
  std::string_view TypeName() const;
};

struct MapEntry {
  Item first;   // the key
  Item second;  // the value
};

// Decodes exactly one item that fills all of data.
Result<Item> Decode(std::span<const uint8_t> data);
// Decodes the first item of data; bytes after it are ignored.
Result<Item> DecodeFirst(std::span<const uint8_t> data);

// Helpers for record decoders. `what` names the field in error texts.
Result<uint64_t> ReadUint(const Item& it, std::string_view what);
Result<uint8_t> ReadUint8(const Item& it, std::string_view what);
// An unsigned or negative integer that fits in 64 signed bits.
Result<int64_t> ReadInt64(const Item& it, std::string_view what);
Result<std::vector<uint8_t>> ReadBytes(const Item& it, std::string_view what);
// A map of texts to texts; null entries are refused.
Result<std::map<std::string, std::string>> ReadTextMap(const Item& it, std::string_view what);
// Calls f(key, value) for each pair of a record's map whose key is an
// unsigned integer and whose value is not null; other keys are the record's
// unknown keys and are skipped.
template <typename F>
Error ForEachField(const Item& it, std::string_view record, F&& f);

}  // namespace halvern::cbor

namespace halvern::cbor {

Error WrongType(const Item& it, std::string_view what, std::string_view want);

template <typename F>
Error ForEachField(const Item& it, std::string_view record, F&& f) {
  if (it.type != Item::Type::kMap) return WrongType(it, record, "map");
  for (const auto& [k, v] : it.map) {
    if (k.type != Item::Type::kUint || v.IsNull()) continue;
    HV_RETURN_IF_ERROR(f(k.u, v));
  }
  return Error();
}

}  // namespace halvern::cbor
