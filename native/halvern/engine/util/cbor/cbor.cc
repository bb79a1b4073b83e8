#include "util/cbor/cbor.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "base/sprintf.h"
#include "base/utf8.h"

namespace halvern::cbor {

void Writer::Head(uint8_t major, uint64_t v) {
  const uint8_t m = static_cast<uint8_t>(major << 5);
  int n;  // bytes after the initial byte
  if (v < 24) {
    out_.push_back(m | static_cast<uint8_t>(v));
    return;
  } else if (v <= 0xff) {
    out_.push_back(m | 24);
    n = 1;
  } else if (v <= 0xffff) {
    out_.push_back(m | 25);
    n = 2;
  } else if (v <= 0xffffffff) {
    out_.push_back(m | 26);
    n = 4;
  } else {
    out_.push_back(m | 27);
    n = 8;
  }
  for (int i = n - 1; i >= 0; --i) out_.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

void Writer::Bytes(std::span<const uint8_t> b) {
  Head(2, b.size());
  out_.insert(out_.end(), b.begin(), b.end());
}

void Writer::Text(std::string_view s) {
  Head(3, s.size());
  out_.insert(out_.end(), s.begin(), s.end());
}

void Writer::TextMap(const std::map<std::string, std::string>& m) {
  // std::map orders bytewise; canonical order puts shorter keys first.
  std::vector<const std::pair<const std::string, std::string>*> entries;
  entries.reserve(m.size());
  for (const auto& e : m) entries.push_back(&e);
  std::stable_sort(entries.begin(), entries.end(),
                   [](const auto* a, const auto* b) { return a->first.size() < b->first.size(); });
  MapHeader(m.size());
  for (const auto* e : entries) {
    Text(e->first);
    Text(e->second);
  }
}

std::string_view Item::TypeName() const {
  switch (type) {
    case Type::kUint:
      return "unsigned integer";
    case Type::kNegInt:
      return "negative integer";
    case Type::kBytes:
      return "byte string";
    case Type::kText:
      return "text string";
    case Type::kArray:
      return "array";
    case Type::kMap:
      return "map";
    case Type::kSimple:
      return IsNull() ? "null" : "simple value";
    case Type::kFloat:
      return "float";
  }
  return "unknown";
}

namespace {

double HalfToDouble(uint16_t h) {
  const int exp = (h >> 10) & 0x1f;
  const int mant = h & 0x3ff;
  double v;
  if (exp == 0) {
    v = std::ldexp(mant, -24);
  } else if (exp != 31) {
    v = std::ldexp(mant + 1024, exp - 25);
  } else {
    v = mant == 0 ? std::numeric_limits<double>::infinity() : std::numeric_limits<double>::quiet_NaN();
  }
  return (h & 0x8000) ? -v : v;
}

class Decoder {
 public:
  explicit Decoder(std::span<const uint8_t> data) : data_(data) {}

  Error Item(cbor::Item* out, int depth);
  size_t offset() const { return pos_; }

 private:
  Error Fail(std::string_view what) const { return Errorf("cbor: %s at offset %d", what, pos_); }
  Error Argument(uint8_t info, uint64_t* v);
  Error Map(cbor::Item* out, uint64_t n, int depth);

  std::span<const uint8_t> data_;
  size_t pos_ = 0;
};

Error Decoder::Argument(uint8_t info, uint64_t* v) {
  if (info < 24) {
    *v = info;
    return Error();
  }
  if (info == 31) return Fail("indefinite-length item");
  if (info > 27) return Fail("reserved additional information");
  const size_t n = size_t(1) << (info - 24);
  if (data_.size() - pos_ < n) return Fail("unexpected end of data");
  uint64_t x = 0;
  for (size_t i = 0; i < n; ++i) x = (x << 8) | data_[pos_ + i];
  pos_ += n;
  *v = x;
  return Error();
}

Error Decoder::Item(cbor::Item* out, int depth) {
  using Type = cbor::Item::Type;
  if (pos_ >= data_.size()) return Fail("unexpected end of data");
  const uint8_t initial = data_[pos_++];
  const uint8_t major = initial >> 5;
  const uint8_t info = initial & 0x1f;
  if (major == 7) {
    if (info < 24) {
      out->type = Type::kSimple;
      out->u = info;
      return Error();
    }
    if (info == 31) return Fail("unexpected break");
    if (info > 27) return Fail("reserved additional information");
    uint64_t v;
    HV_RETURN_IF_ERROR(Argument(info, &v));
    if (info == 24) {
      if (v < 32) return Fail("invalid simple value");
      out->type = Type::kSimple;
      out->u = v;
    } else if (info == 25) {
      out->type = Type::kFloat;
      out->f = HalfToDouble(static_cast<uint16_t>(v));
    } else if (info == 26) {
      float f;
      const uint32_t bits = static_cast<uint32_t>(v);
      std::memcpy(&f, &bits, sizeof(f));
      out->type = Type::kFloat;
      out->f = f;
    } else {
      out->type = Type::kFloat;
      std::memcpy(&out->f, &v, sizeof(v));
    }
    return Error();
  }
  uint64_t v;
  HV_RETURN_IF_ERROR(Argument(info, &v));
  switch (major) {
    case 0:
    case 1:
      out->type = major == 0 ? Type::kUint : Type::kNegInt;
      out->u = v;
      return Error();
    case 2:
    case 3: {
      if (v > data_.size() - pos_) return Fail("unexpected end of data");
      out->type = major == 2 ? Type::kBytes : Type::kText;
      out->str.assign(reinterpret_cast<const char*>(data_.data() + pos_), v);
      pos_ += v;
      if (major == 3 && !utf8::ValidString(out->str)) return Fail("invalid UTF-8 text string");
      return Error();
    }
    case 4: {
      if (depth >= kMaxNestedLevels) return Fail("exceeded max nested levels 16");
      if (v > kMaxArrayElements) return Fail("array has more than 4096 elements");
      // Every element takes at least one byte.
      if (v > data_.size() - pos_) return Fail("unexpected end of data");
      out->type = Type::kArray;
      out->array.resize(v);
      for (cbor::Item& e : out->array) HV_RETURN_IF_ERROR(Item(&e, depth + 1));
      return Error();
    }
    case 5:
      if (depth >= kMaxNestedLevels) return Fail("exceeded max nested levels 16");
      if (v > kMaxMapPairs) return Fail("map has more than 1024 pairs");
      if (v > (data_.size() - pos_) / 2) return Fail("unexpected end of data");
      return Map(out, v, depth);
    default:  // 6
      return Fail("tags are not allowed");
  }
}

// Identifies a map key by its value, so that a key written once in its
// shortest form and once in a longer one counts as repeated.
std::string KeyIdentity(const cbor::Item& k, std::span<const uint8_t> encoded) {
  using Type = cbor::Item::Type;
  std::string id(1, static_cast<char>(k.type));
  if (k.type == Type::kUint || k.type == Type::kNegInt) {
    id.append(reinterpret_cast<const char*>(&k.u), sizeof(k.u));
  } else if (k.type == Type::kBytes || k.type == Type::kText) {
    id += k.str;
  } else {
    id.append(reinterpret_cast<const char*>(encoded.data()), encoded.size());
  }
  return id;
}

Error Decoder::Map(cbor::Item* out, uint64_t n, int depth) {
  out->type = cbor::Item::Type::kMap;
  out->map.resize(n);
  std::vector<std::string> keys(n);
  for (uint64_t i = 0; i < n; ++i) {
    const size_t start = pos_;
    HV_RETURN_IF_ERROR(Item(&out->map[i].first, depth + 1));
    keys[i] = KeyIdentity(out->map[i].first, data_.subspan(start, pos_ - start));
    HV_RETURN_IF_ERROR(Item(&out->map[i].second, depth + 1));
  }
  std::sort(keys.begin(), keys.end());
  if (std::adjacent_find(keys.begin(), keys.end()) != keys.end()) return Fail("duplicate map key");
  return Error();
}

}  // namespace

Result<Item> Decode(std::span<const uint8_t> data) {
  Decoder d(data);
  Item it;
  HV_RETURN_IF_ERROR(d.Item(&it, 0));
  if (d.offset() != data.size()) return Errorf("cbor: %d bytes after the data item", data.size() - d.offset());
  return it;
}

Result<Item> DecodeFirst(std::span<const uint8_t> data) {
  Decoder d(data);
  Item it;
  HV_RETURN_IF_ERROR(d.Item(&it, 0));
  return it;
}

Error WrongType(const Item& it, std::string_view what, std::string_view want) {
  return Errorf("cbor: %s: want %s, got %s", what, want, it.TypeName());
}

Result<uint64_t> ReadUint(const Item& it, std::string_view what) {
  if (it.type != Item::Type::kUint) return WrongType(it, what, "unsigned integer");
  return it.u;
}

Result<uint8_t> ReadUint8(const Item& it, std::string_view what) {
  HV_ASSIGN_OR_RETURN(const uint64_t v, ReadUint(it, what));
  if (v > 0xff) return Errorf("cbor: %s: %d overflows an 8-bit value", what, v);
  return static_cast<uint8_t>(v);
}

Result<int64_t> ReadInt64(const Item& it, std::string_view what) {
  if (it.type != Item::Type::kUint && it.type != Item::Type::kNegInt) return WrongType(it, what, "integer");
  if (it.u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    return Errorf("cbor: %s: integer overflows 64 signed bits", what);
  }
  const int64_t v = static_cast<int64_t>(it.u);
  return it.type == Item::Type::kUint ? v : -1 - v;
}

Result<std::vector<uint8_t>> ReadBytes(const Item& it, std::string_view what) {
  if (it.type != Item::Type::kBytes) return WrongType(it, what, "byte string");
  return std::vector<uint8_t>(it.str.begin(), it.str.end());
}

Result<std::map<std::string, std::string>> ReadTextMap(const Item& it, std::string_view what) {
  if (it.type != Item::Type::kMap) return WrongType(it, what, "map");
  std::map<std::string, std::string> out;
  for (const auto& [k, v] : it.map) {
    if (k.type != Item::Type::kText) return WrongType(k, what, "text string key");
    if (v.type != Item::Type::kText) return WrongType(v, what, "text string value");
    out.emplace(k.str, v.str);
  }
  return out;
}

}  // namespace halvern::cbor
