// File: metrics/vars.h
//
// Published variables: named values that the engine exports for debugging and
// metrics scrapes.
//   - `IntVar` (64-bit integer) and `FloatVar` (64-bit real), updated
//     atomically;
//   - `VarMap`, a map of variables kept in key order;
//   - `FuncVar`, a value computed by a function on every read;
//   - `ShardedIntVar`, a counter spread over shards.
// Every variable has a JSON text form (`String`). `VarEntry` pairs a name
// with a variable.
//
// The process-wide registry (`Publish`, `Get`, `Do`) holds variables for the
// life of the process. Publishing a name twice is a programming error that
// stops the process, so package-level variables are published once per
// process (from a function-local static or a package initialiser), never
// from a per-engine constructor.
//
// All variables may be read and updated from any task.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "syncs/syncs.h"

namespace halvern::metrics {

// A published variable.
class Var {
 public:
  virtual ~Var() = default;
  // The value as JSON text.
  virtual std::string String() const = 0;
  // The variable's kind, for diagnostics ("metrics.IntVar").
  virtual std::string_view KindName() const = 0;
};

class IntVar final : public Var {
 public:
  IntVar() = default;
  explicit IntVar(int64_t v) : v_(v) {}
  void Add(int64_t delta) { v_.fetch_add(delta, std::memory_order_relaxed); }
  void Set(int64_t v) { v_.store(v, std::memory_order_relaxed); }
  int64_t Value() const { return v_.load(std::memory_order_relaxed); }
  // Decimal.
  std::string String() const override;
  std::string_view KindName() const override { return "metrics.IntVar"; }

 private:
  std::atomic<int64_t> v_{0};
};

class FloatVar final : public Var {
 public:
  FloatVar() = default;
  explicit FloatVar(double v) : v_(v) {}
  void Add(double delta);
  void Set(double v) { v_.store(v, std::memory_order_relaxed); }
  double Value() const { return v_.load(std::memory_order_relaxed); }
  // The real-number text form (1e+06, 0.5, NaN).
  std::string String() const override;
  std::string_view KindName() const override { return "metrics.FloatVar"; }

 private:
  std::atomic<double> v_{0};
};

// A counter spread over shards (for hot paths with many writers).
class ShardedIntVar final : public Var {
 public:
  void Add(int64_t delta) { v_.Add(delta); }
  int64_t Value() const { return v_.Value(); }
  std::string String() const override;
  std::string_view KindName() const override { return "syncs.ShardedInt"; }

 private:
  syncs::ShardedInt v_;
};

struct VarEntry {
  std::string key;
  std::shared_ptr<Var> value;
};

// A map of variables, visited in ascending byte order of the keys.
class VarMap : public Var {
 public:
  VarMap() = default;
  VarMap(const VarMap&) = delete;
  VarMap& operator=(const VarMap&) = delete;

  // The variable under key, or null.
  std::shared_ptr<Var> Get(std::string_view key) const HV_EXCLUDES(mu_);
  // Stores v under key, replacing any earlier variable.
  void Set(std::string_view key, std::shared_ptr<Var> v) HV_EXCLUDES(mu_);
  // Adds delta to the IntVar under key, creating it at 0 first. An entry of
  // another kind is left unchanged.
  void Add(std::string_view key, int64_t delta) HV_EXCLUDES(mu_);
  // Adds delta to the FloatVar under key, creating it first.
  void AddFloat(std::string_view key, double delta) HV_EXCLUDES(mu_);
  void Delete(std::string_view key) HV_EXCLUDES(mu_);
  // Calls f for each entry in key order, holding the map's read lock: f must
  // not change this map.
  void Do(const std::function<void(const VarEntry&)>& f) const HV_EXCLUDES(mu_);
  size_t Len() const HV_EXCLUDES(mu_);

  // {"key": value, ...} in key order, as the entries' own texts.
  std::string String() const override;
  std::string_view KindName() const override { return "metrics.VarMap"; }

 private:
  mutable RWMutex mu_;
  std::map<std::string, std::shared_ptr<Var>, std::less<>> m_ HV_GUARDED_BY(mu_);
};

// The result of a FuncVar's function: a value of one of the kinds the
// exporters tell apart. Platform-width integers (`Int`, `Uint`) are kept
// apart from sized ones, as exporters treat them differently.
struct FuncValue {
  enum class Kind {
    kNil,
    kBool,
    kInt,
    kInt8,
    kInt16,
    kInt32,
    kInt64,
    kUint,
    kUint8,
    kUint16,
    kUint32,
    kUint64,
    kFloat32,
    kFloat64,
    kString,
    kOther,
  };
  Kind kind = Kind::kNil;
  int64_t i = 0;
  uint64_t u = 0;
  double f = 0;
  // The text of kString; the JSON text of kOther.
  std::string s;
  // The kind's name for kOther ("map", "slice", ...).
  std::string other_kind;

  static FuncValue Nil() { return {}; }
  static FuncValue Bool(bool b) { return Make(Kind::kBool, b ? 1 : 0, 0, 0); }
  static FuncValue Int(int64_t v) { return Make(Kind::kInt, v, 0, 0); }
  static FuncValue Int32(int32_t v) { return Make(Kind::kInt32, v, 0, 0); }
  static FuncValue Int64(int64_t v) { return Make(Kind::kInt64, v, 0, 0); }
  static FuncValue Uint64(uint64_t v) { return Make(Kind::kUint64, 0, v, 0); }
  static FuncValue Float32(float v) { return Make(Kind::kFloat32, 0, 0, v); }
  static FuncValue Float64(double v) { return Make(Kind::kFloat64, 0, 0, v); }
  static FuncValue String(std::string v) {
    FuncValue r = Make(Kind::kString, 0, 0, 0);
    r.s = std::move(v);
    return r;
  }
  // Any other value, given as its kind's name and its JSON text.
  static FuncValue Other(std::string kind_name, std::string json) {
    FuncValue r = Make(Kind::kOther, 0, 0, 0);
    r.other_kind = std::move(kind_name);
    r.s = std::move(json);
    return r;
  }

  bool IsSigned() const;
  bool IsUnsigned() const;
  bool IsReal() const { return kind == Kind::kFloat32 || kind == Kind::kFloat64; }
  // "int32", "float64", "string", "invalid" (nil), or the other kind's name.
  std::string KindName() const;
  // The number in its text form: decimal, or the shortest real form (a
  // 32-bit real in the shortest form that reads back as the same 32-bit
  // value). Only for numbers.
  std::string NumberText() const;
  // The JSON text of the value.
  std::string JSON() const;

 private:
  static FuncValue Make(Kind k, int64_t i, uint64_t u, double f) {
    FuncValue r;
    r.kind = k;
    r.i = i;
    r.u = u;
    r.f = f;
    return r;
  }
};

class FuncVar final : public Var {
 public:
  explicit FuncVar(std::function<FuncValue()> f) : f_(std::move(f)) {}
  FuncValue Value() const { return f_(); }
  // The JSON text of the current value.
  std::string String() const override { return Value().JSON(); }
  std::string_view KindName() const override { return "metrics.FuncVar"; }

 private:
  const std::function<FuncValue()> f_;
};

// Process-wide registry.

// Publishes v under name. A name published before stops the process with
// "Reuse of exported var name: <name>".
void Publish(std::string_view name, std::shared_ptr<Var> v);
// The variable published under name, or null.
std::shared_ptr<Var> Get(std::string_view name);
// Calls f for every published variable in name order. f must not publish.
void Do(const std::function<void(const VarEntry&)>& f);

}  // namespace halvern::metrics
