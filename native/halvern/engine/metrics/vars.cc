#include "metrics/vars.h"

#include <string>

#include "base/check.h"
#include "base/float_text.h"
#include "base/sprintf.h"
#include "types/logger/json.h"

namespace halvern::metrics {
namespace {

// Go's %v of a float32: the shortest digits that read back as the same
// float32.
std::string FormatReal32(float v) { return FloatText(v, 'g', -1, 32); }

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
