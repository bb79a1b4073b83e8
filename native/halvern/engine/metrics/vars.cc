#include "metrics/vars.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>

#include "base/check.h"
#include "base/sprintf.h"
#include "types/logger/json.h"

namespace halvern::metrics {
namespace {

// Go's %v of a float32: the shortest digits that read back as the same
// float32, in plain form unless the decimal exponent is below -4 or at
// least 6.
std::string FormatReal32(float v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof(buf), v, std::chars_format::scientific);
  std::string sci(buf, r.ptr);
  size_t e = sci.find('e');
  std::string mant = sci.substr(0, e);
  int exp = std::atoi(sci.c_str() + e + 1);
  bool neg = !mant.empty() && mant[0] == '-';
  if (neg) mant.erase(0, 1);
  std::string digits;
  for (char c : mant) {
    if (c != '.') digits += c;
  }
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  std::string out = neg ? "-" : "";
  if (exp < -4 || exp >= 6) {
    out += digits[0];
    if (digits.size() > 1) out += "." + digits.substr(1);
    out += exp < 0 ? "e-" : "e+";
    int a = std::abs(exp);
    if (a < 10) out += '0';
    out += std::to_string(a);
    return out;
  }
  if (exp < 0) {
    out += "0." + std::string(static_cast<size_t>(-exp - 1), '0') + digits;
    return out;
  }
  size_t int_len = static_cast<size_t>(exp) + 1;
  if (digits.size() <= int_len) {
    out += digits + std::string(int_len - digits.size(), '0');
  } else {
    out += digits.substr(0, int_len) + "." + digits.substr(int_len);
  }
  return out;
}

struct Registry {
  Mutex mu;
  std::map<std::string, std::shared_ptr<Var>, std::less<>> vars HV_GUARDED_BY(mu);
};

Registry& TheRegistry() {
  // Never destroyed: variables may be read while the process exits.
  static Registry* r = new Registry;
  return *r;
}

}  // namespace

std::string IntVar::String() const { return std::to_string(Value()); }

void FloatVar::Add(double delta) {
  double cur = v_.load(std::memory_order_relaxed);
  while (!v_.compare_exchange_weak(cur, cur + delta, std::memory_order_relaxed)) {
  }
}

std::string FloatVar::String() const { return FormatReal(Value()); }

std::string ShardedIntVar::String() const { return std::to_string(Value()); }

std::shared_ptr<Var> VarMap::Get(std::string_view key) const {
  ReaderLock lk(mu_);
  auto it = m_.find(key);
  return it == m_.end() ? nullptr : it->second;
}

void VarMap::Set(std::string_view key, std::shared_ptr<Var> v) {
  WriterLock lk(mu_);
  m_.insert_or_assign(std::string(key), std::move(v));
}

void VarMap::Add(std::string_view key, int64_t delta) {
  std::shared_ptr<Var> v = Get(key);
  if (v == nullptr) {
    WriterLock lk(mu_);
    auto it = m_.find(key);
    if (it == m_.end()) it = m_.emplace(std::string(key), std::make_shared<IntVar>()).first;
    v = it->second;
  }
  if (auto* iv = dynamic_cast<IntVar*>(v.get())) iv->Add(delta);
}

void VarMap::AddFloat(std::string_view key, double delta) {
  std::shared_ptr<Var> v = Get(key);
  if (v == nullptr) {
    WriterLock lk(mu_);
    auto it = m_.find(key);
    if (it == m_.end()) it = m_.emplace(std::string(key), std::make_shared<FloatVar>()).first;
    v = it->second;
  }
  if (auto* fv = dynamic_cast<FloatVar*>(v.get())) fv->Add(delta);
}

void VarMap::Delete(std::string_view key) {
  WriterLock lk(mu_);
  auto it = m_.find(key);
  if (it != m_.end()) m_.erase(it);
}

void VarMap::Do(const std::function<void(const VarEntry&)>& f) const {
  ReaderLock lk(mu_);
  for (const auto& [k, v] : m_) f(VarEntry{k, v});
}

size_t VarMap::Len() const {
  ReaderLock lk(mu_);
  return m_.size();
}

std::string VarMap::String() const {
  std::string out = "{";
  bool first = true;
  Do([&](const VarEntry& e) {
    if (!first) out += ", ";
    first = false;
    out += Quote(e.key);
    out += ": ";
    out += e.value ? e.value->String() : "null";
  });
  out += "}";
  return out;
}

bool FuncValue::IsSigned() const {
  return kind == Kind::kInt || kind == Kind::kInt8 || kind == Kind::kInt16 || kind == Kind::kInt32 ||
         kind == Kind::kInt64;
}

bool FuncValue::IsUnsigned() const {
  return kind == Kind::kUint || kind == Kind::kUint8 || kind == Kind::kUint16 || kind == Kind::kUint32 ||
         kind == Kind::kUint64;
}

std::string FuncValue::KindName() const {
  switch (kind) {
    case Kind::kNil: return "invalid";
    case Kind::kBool: return "bool";
    case Kind::kInt: return "int";
    case Kind::kInt8: return "int8";
    case Kind::kInt16: return "int16";
    case Kind::kInt32: return "int32";
    case Kind::kInt64: return "int64";
    case Kind::kUint: return "uint";
    case Kind::kUint8: return "uint8";
    case Kind::kUint16: return "uint16";
    case Kind::kUint32: return "uint32";
    case Kind::kUint64: return "uint64";
    case Kind::kFloat32: return "float32";
    case Kind::kFloat64: return "float64";
    case Kind::kString: return "string";
    case Kind::kOther: return other_kind;
  }
  return "invalid";
}

std::string FuncValue::NumberText() const {
  if (IsSigned()) return std::to_string(i);
  if (IsUnsigned()) return std::to_string(u);
  if (kind == Kind::kFloat32) return FormatReal32(static_cast<float>(f));
  return FormatReal(f);
}

std::string FuncValue::JSON() const {
  std::string out;
  switch (kind) {
    case Kind::kNil: return "null";
    case Kind::kBool: return i != 0 ? "true" : "false";
    case Kind::kString: logger::json_internal::AppendString(out, s); return out;
    case Kind::kOther: return s;
    case Kind::kFloat32:
    case Kind::kFloat64:
      // A value JSON cannot carry (NaN, infinities) gives the empty text.
      if (logger::json_internal::AppendFloat(out, f, kind == Kind::kFloat32 ? 32 : 64)) return "";
      return out;
    default: return NumberText();
  }
}

void Publish(std::string_view name, std::shared_ptr<Var> v) {
  Registry& r = TheRegistry();
  MutexLock lk(r.mu);
  if (r.vars.find(name) != r.vars.end()) Fatal("Reuse of exported var name: " + std::string(name));
  r.vars.emplace(std::string(name), std::move(v));
}

std::shared_ptr<Var> Get(std::string_view name) {
  Registry& r = TheRegistry();
  MutexLock lk(r.mu);
  auto it = r.vars.find(name);
  return it == r.vars.end() ? nullptr : it->second;
}

void Do(const std::function<void(const VarEntry&)>& f) {
  std::vector<VarEntry> entries;
  {
    Registry& r = TheRegistry();
    MutexLock lk(r.mu);
    for (const auto& [k, v] : r.vars) entries.push_back({k, v});
  }
  for (const VarEntry& e : entries) f(e);
}

}  // namespace halvern::metrics
