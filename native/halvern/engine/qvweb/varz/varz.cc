/*
 * Renders variables as metric text, choosing the form by each variable's concrete kind.
 * ExpvarDoText collects the visited entries into a pooled list, sorts them and hands them one by
 * one to writePromExpVar, which gets name, type and label from prometheusMetric and appends its
 * output to one growing string. Sets and records recurse: a record goes through writePromStruct
 * and writePromStructField, and a nested record comes back into writePromExpVar under a longer
 * prefix. The name cache, the field-list cache and the list pool are process-wide and shared by
 * concurrent callers.
 */
#include "qvweb/varz/varz.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <fstream>
#include <mutex>

#include "base/ascii.h"
#include "base/check.h"
#include "base/mutex.h"
#include "base/sprintf.h"
#include "metrics/metrics.h"
#include "runtime/task.h"
#include "syncs/map.h"
#include "version/version.h"

namespace halvern::varz {
namespace {

constexpr std::string_view kPrefixesToTrim[] = {"gauge_", "counter_", "labelmap_", "histogram_"};

const Time& TimeStart() {
  static const Time t = Time::Now();
  return t;
}

std::string BinaryName() {
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf));
  std::string path = n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

const std::string& binaryName() {
  static const std::string name = BinaryName();
  return name;
}

// The "btime" line of /proc/stat; 0 when it cannot be read.
int64_t NodeBootTime() {
  std::ifstream f("/proc/stat");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("btime ", 0) != 0) continue;
    std::string_view v(line);
    v = ascii::TrimRight(ascii::TrimLeft(v.substr(6), " \t"), " \t\r");
    int64_t out = 0;
    auto r = std::from_chars(v.data(), v.data() + v.size(), out);
    // The whole trimmed value has to parse as one number: "17x" stops at the "x" and gives 0, as
    // does a value out of range.
    if (r.ec != std::errc() || r.ptr != v.data() + v.size()) return 0;
    return out;
  }
  return 0;
}

std::string ToolchainVersion() {
#if defined(__clang__)
  return "clang " __clang_version__;
#else
  return "gcc " __VERSION__;
#endif
}

void PublishProcessVars() {
  metrics::Publish("process_start_unix_time",
                   std::make_shared<metrics::FuncVar>([] { return metrics::FuncValue::Int64(TimeStart().Unix()); }));
  metrics::Publish("version", StaticStringVar(version::Long()));
  metrics::Publish("toolchain_version", StaticStringVar(ToolchainVersion()));
  metrics::Publish("counter_uptime_sec", std::make_shared<metrics::FuncVar>([] {
                     return metrics::FuncValue::Int64(Uptime() / kSecond);
                   }));
  metrics::Publish("gauge_tasks", std::make_shared<metrics::FuncVar>([] {
                     return metrics::FuncValue::Int(std::max<int64_t>(LiveTasks(), 1));
                   }));
  // Static storage lets the lambda below use boot without a capture; the value is read once, and a
  // 0 leaves the variable unpublished.
  static const int64_t boot = NodeBootTime();
  if (boot != 0) {
    metrics::Publish("node_boot_time_seconds",
                     std::make_shared<metrics::FuncVar>([] { return metrics::FuncValue::Int64(boot); }));
  }
}

// Package start: once per process, whichever binary links the package.
[[maybe_unused]] const bool kStarted = [] {
  // Has to happen here: the published functions call TimeStart() only when they are read, so
  // without this line the clock would start at the first read.
  TimeStart();
  PublishProcessVars();
  return true;
}();

syncs::Map<std::string, prometheusMetricDetails>& NameCache() {
  static auto* m = new syncs::Map<std::string, prometheusMetricDetails>;
  return *m;
}

std::string_view removeTypePrefixes(std::string_view s) {
  for (std::string_view p : kPrefixesToTrim) {
    if (s.substr(0, p.size()) == p) return s.substr(p.size());
  }
  return s;
}

struct sortedKV {
  metrics::VarEntry kv;
  std::string sortKey;
};

// Entry lists reused between requests.
class sortedKVsPool {
 public:
  std::unique_ptr<std::vector<sortedKV>> Get() {
    MutexLock lk(mu_);
    if (free_.empty()) return std::make_unique<std::vector<sortedKV>>();
    auto v = std::move(free_.back());
    free_.pop_back();
    return v;
  }
  void Put(std::unique_ptr<std::vector<sortedKV>> v) {
    // Clearing drops the entries' variable references but keeps the vector's capacity, and it
    // comes before the lock so that no variable is destroyed under mu_.
    v->clear();
    MutexLock lk(mu_);
    if (free_.size() < 16) free_.push_back(std::move(v));
  }

 private:
  Mutex mu_;
  std::vector<std::unique_ptr<std::vector<sortedKV>>> free_ HV_GUARDED_BY(mu_);
};

sortedKVsPool& Pool() {
  static auto* p = new sortedKVsPool;
  return *p;
}

void TypeLine(std::string& w, std::string_view name, std::string_view type) {
  Appendf(w, "# TYPE %s %s\n", name, type);
}

void TypeAndValue(std::string& w, std::string_view name, std::string_view type, std::string_view value) {
  Appendf(w, "# TYPE %s %s\n%s %s\n", name, type, name, value);
}

// ---- records ----

struct sortedStructField {
  size_t Index;
  std::string Name;
  std::string SortName;
  std::string MetricType;
  const StructField* Field;
};

using SortedFields = std::vector<sortedStructField>;

// Builds the export order of a record type once and caches it by the type's address. The cached
// entries point into t->fields, so a StructType must stay in place and unchanged for the life of
// the process, as a function-local static does. Two tasks that miss together each build an equal
// list, so it does not matter whose is kept.
std::shared_ptr<const SortedFields> getSortedStructFields(const StructType* t) {
  static auto* cache = new syncs::Map<const StructType*, std::shared_ptr<const SortedFields>>;
  if (auto v = cache->Load(t).first) return v;
  auto fields = std::make_shared<SortedFields>();
  for (size_t i = 0; i < t->fields.size(); ++i) {
    const StructField& f = t->fields[i];
    // "gauge_conns,omitempty" gives "gauge_conns"; without a comma, find returns npos and the
    // whole tag is kept. A name of "-" hides the field, and an empty one falls back to the field's
    // own name.
    std::string name = f.json_tag.substr(0, f.json_tag.find(','));
    if (name == "-") continue;
    if (name.empty()) name = f.name;
    // The prefix is cut from the sort key only, so "gauge_conns" sorts as "conns" but is still
    // written as "stats_gauge_conns".
    std::string sort_name(removeTypePrefixes(name));
    fields->push_back({i, name, sort_name, f.metric_type, &f});
  }
  std::stable_sort(fields->begin(), fields->end(),
                   [](const sortedStructField& a, const sortedStructField& b) { return a.SortName < b.SortName; });
  std::shared_ptr<const SortedFields> out = std::move(fields);
  cache->Store(t, out);
  return out;
}

// A record root for a record reached through a field.
class fieldRoot final : public StructRoot {
 public:
  fieldRoot(const StructType* t, const void* v) : t_(t), v_(v) {}
  Root PrometheusMetricsReflectRoot() const override { return {t_, v_, ""}; }

 private:
  const StructType* t_;
  const void* v_;
};

void writePromStructField(std::string& w, std::string_view name, const sortedStructField& f, const FieldValue& v) {
  std::string metric_name = Sprintf("%s_%s", name, f.Name);
  switch (v.kind) {
    case FieldValue::Kind::kInt: TypeAndValue(w, metric_name, f.MetricType, std::to_string(v.i)); break;
    case FieldValue::Kind::kUint: TypeAndValue(w, metric_name, f.MetricType, std::to_string(v.u)); break;
    case FieldValue::Kind::kFloat32:
    case FieldValue::Kind::kFloat64: TypeAndValue(w, metric_name, f.MetricType, FormatReal(v.f)); break;
    case FieldValue::Kind::kRecord:
      // The nested field name goes in as a key, so its type prefix is cut: "counter_in" inside
      // "stats" becomes "stats_in", and its field "hits" becomes "stats_in_hits".
      writePromExpVar(w, Sprintf("%s_", name),
                      metrics::VarEntry{f.Name, std::make_shared<fieldRoot>(v.rec_type, v.rec)});
      break;
    default: break;
  }
}

void writePromStruct(std::string& w, std::string_view name, const StructRoot& root) {
  StructRoot::Root r = root.PrometheusMetricsReflectRoot();
  // An empty reference is a normal state and gives no output, unlike a root that is not a record,
  // which leaves a comment.
  if (r.type != nullptr && r.value == nullptr) return;
  if (r.type == nullptr) {
    Appendf(w, "# skipping %q: unknown root type %s\n", name, r.type_name);
    return;
  }
  std::shared_ptr<const SortedFields> fields = getSortedStructFields(r.type);
  for (const sortedStructField& f : *fields) {
    FieldValue v = f.Field->get(r.value);
    if (!f.MetricType.empty() || v.kind == FieldValue::Kind::kRecord) {
      writePromStructField(w, name, f, v);
    } else if (v.kind == FieldValue::Kind::kRecordRef && v.rec != nullptr) {
      // rec already points at the referenced record, so changing the kind on a copy is enough to
      // export it like an embedded one.
      FieldValue deref = v;
      deref.kind = FieldValue::Kind::kRecord;
      writePromStructField(w, name, f, deref);
    }
  }
}

std::string VarEntryValueText(const metrics::Var& v) {
  if (auto* i = dynamic_cast<const metrics::IntVar*>(&v)) return std::to_string(i->Value());
  return v.String();
}

}  // namespace

std::string StructRoot::String() const { Fatal("unused"); }

Duration Uptime() {
  Duration d = Time::Now().Sub(TimeStart());
  // Whole seconds, halves away from zero.
  int64_t s = (d + kSecond / 2) / kSecond;
  return s * kSecond;
}

std::shared_ptr<metrics::FuncVar> StaticStringVar(std::string text) {
  return std::make_shared<metrics::FuncVar>([text = std::move(text)] { return metrics::FuncValue::String(text); });
}

// Cuts parts off the front of the key in a fixed order, type first and label second. The order
// matters: "labelmap_counter_x" has no type and takes "counter" as its label.
prometheusMetricDetails prometheusMetric(std::string_view prefix, std::string_view key) {
  std::string cache_key = std::string(prefix) + std::string(key);
  if (auto [d, ok] = NameCache().Load(cache_key); ok) return d;

  prometheusMetricDetails d;
  std::string_view k = key;
  auto cut = [&k](std::string_view p) {
    if (k.substr(0, p.size()) != p) return false;
    k.remove_prefix(p.size());
    return true;
  };
  if (cut("gauge_")) {
    d.Type = "gauge";
  } else if (cut("counter_")) {
    d.Type = "counter";
  } else if (cut("histogram_")) {
    d.Type = "histogram";
  }
  if (cut("labelmap_")) {
    size_t us = k.find('_');
    if (us != std::string_view::npos) {
      d.Label = std::string(k.substr(0, us));
      k.remove_prefix(us + 1);
    }
  }
  // Prefix and key are joined before cleaning, so a key that starts with a digit gets an extra
  // underscore only when that digit also starts the joined name.
  std::string raw = std::string(prefix) + std::string(k);
  for (unsigned char c : raw) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == ':') {
      d.Name += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7f) {
      // Printable ASCII outside the allowed set becomes an underscore, while control bytes and
      // non-ASCII bytes are dropped: "a.b-c" becomes "a_b_c", but an accented letter vanishes.
      d.Name += '_';
    }
  }
  if (d.Name.empty() || (d.Name[0] >= '0' && d.Name[0] <= '9')) d.Name.insert(0, "_");
  NameCache().Store(cache_key, d);
  return d;
}

// Tries the kinds in turn and returns at the first match. Kinds that imply a type or write
// themselves come first; the rest have to pass the check for a missing type before they are
// written.
void writePromExpVar(std::string& w, std::string_view prefix, const metrics::VarEntry& kv) {
  const std::string& key = kv.key;
  const metrics::Var* v = kv.value.get();
  if (v == nullptr) return;
  prometheusMetricDetails d = prometheusMetric(prefix, key);
  const std::string& name = d.Name;
  const std::string& type = d.Type;
  const std::string& label = d.Label;

  if (auto* set = dynamic_cast<const metrics::Set*>(v)) {
    // The cleaned name becomes the children's prefix, and each child key is parsed for its own
    // type: "counter_a" inside "set" is written as counter "set_a". The set's own type and label
    // are not used.
    std::string sub_prefix = name + "_";
    set->Do([&](const metrics::VarEntry& e) { writePromExpVar(w, sub_prefix, e); });
    return;
  }
  if (auto* s = dynamic_cast<const metrics::ShardedIntVar*>(v)) {
    TypeAndValue(w, name, type.empty() ? "counter" : type, std::to_string(s->Value()));
    return;
  }
  if (auto* f = dynamic_cast<const metrics::FloatVar*>(v)) {
    TypeAndValue(w, name, type.empty() ? "gauge" : type, FormatReal(f->Value()));
    return;
  }
  if (auto* i = dynamic_cast<const metrics::IntVar*>(v)) {
    TypeAndValue(w, name, type.empty() ? "counter" : type, std::to_string(i->Value()));
    return;
  }
  if (auto* p = dynamic_cast<const metrics::PrometheusWriter*>(v)) {
    p->WritePrometheus(w, name);
    return;
  }
  if (auto* r = dynamic_cast<const StructRoot*>(v)) {
    writePromStruct(w, name, *r);
    return;
  }

  auto* fn = dynamic_cast<const metrics::FuncVar*>(v);
  auto* vm = dynamic_cast<const metrics::VarMap*>(v);
  auto* lm = dynamic_cast<const metrics::LabelMap*>(v);
  if (type.empty()) {
    std::string func_ret;
    if (fn != nullptr) {
      if (key == "memstats") return;
      metrics::FuncValue fv = fn->Value();
      // The length test keeps name.size() - 7 from wrapping around for names shorter than the
      // suffix.
      if (fv.kind == metrics::FuncValue::Kind::kString && name.size() >= 7 &&
          name.compare(name.size() - 7, 7, "version") == 0) {
        if (name == "version") {
          Appendf(w, "%s{version=%q,binary=%q} 1\n", name, fv.s, binaryName());
        } else {
          Appendf(w, "%s{version=%q} 1\n", name, fv.s);
        }
        return;
      }
      if (fv.IsSigned() || fv.IsUnsigned() || fv.IsReal()) {
        Appendf(w, "%s %s\n", name, fv.NumberText());
        return;
      }
      func_ret = " returning " + fv.KindName();
    }
    // Maps can still be written without a type, so only the other kinds stop here.
    if (vm == nullptr && lm == nullptr) {
      Appendf(w, "# skipping %q (%s%s) with undeclared Prometheus type\n", name, v->KindName(), func_ret);
      return;
    }
  }

  if (fn != nullptr) {
    metrics::FuncValue fv = fn->Value();
    using K = metrics::FuncValue::Kind;
    // Narrower than the untyped path above: an int32 result under "gauge_small" gives a comment,
    // while the same result under "untyped_small" is written.
    if (fv.kind == K::kInt || fv.kind == K::kInt64 || fv.kind == K::kFloat64) {
      TypeAndValue(w, name, type, fv.NumberText());
    } else {
      Appendf(w, "# skipping expvar func %q returning unknown type %s\n", name, fv.KindName());
    }
    return;
  }
  if (lm != nullptr) {
    if (!type.empty()) TypeLine(w, name, type);
    // The label name comes from the map itself, not from the one parsed out of the key; the
    // reference keeps the temporary alive through the loop.
    const std::string& lname = lm->Label().empty() ? std::string("label") : lm->Label();
    lm->Map().Do([&](const metrics::VarEntry& e) {
      Appendf(w, "%s{%s=%q} %s\n", name, lname, e.key, e.value ? VarEntryValueText(*e.value) : "null");
    });
    return;
  }
  if (auto* h = dynamic_cast<const metrics::Histogram*>(v)) {
    h->PromExport(w, name);
    return;
  }
  if (vm != nullptr) {
    // The labelled form needs both parts. "labelmap_method_requests" has a label but no type, so
    // its "GET" entry is written as "requests_GET".
    const bool labelled = !label.empty() && !type.empty();
    if (labelled) TypeLine(w, name, type);
    vm->Do([&](const metrics::VarEntry& e) {
      const metrics::Var* ev = e.value.get();
      std::string value;
      if (auto* i = dynamic_cast<const metrics::IntVar*>(ev)) {
        value = std::to_string(i->Value());
      } else if (auto* f = dynamic_cast<const metrics::FloatVar*>(ev)) {
        value = FormatReal(f->Value());
      } else {
        Appendf(w, "# skipping %q expvar map key %q with unknown value type %s\n", name, e.key,
                ev != nullptr ? ev->KindName() : std::string_view("nil"));
        return;
      }
      if (labelled) {
        Appendf(w, "%s{%s=%q} %s\n", name, label, e.key, value);
      } else {
        Appendf(w, "%s_%s %s\n", name, e.key, value);
      }
    });
    return;
  }
  Appendf(w, "# skipping %q (%s) with unsupported Prometheus type %s\n", name, v->KindName(), type);
}

std::string ExpvarDoText(const VisitFunc& visit) {
  std::unique_ptr<std::vector<sortedKV>> list = Pool().Get();
  // Each entry is copied together with its reference, so the variables stay alive after the visit
  // has ended.
  visit([&](const metrics::VarEntry& kv) { list->push_back({kv, std::string(removeTypePrefixes(kv.key))}); });
  // Stable, so "counter_x" and "gauge_x", which share the sort key "x", keep their visit order.
  std::stable_sort(list->begin(), list->end(),
                   [](const sortedKV& a, const sortedKV& b) { return a.sortKey < b.sortKey; });
  std::string out;
  for (const sortedKV& e : *list) writePromExpVar(out, "", e.kv);
  Pool().Put(std::move(list));
  return out;
}

httpapi::Handler ExpvarDoHandler(VisitFunc visit) {
  return [visit = std::move(visit)](httpapi::ResponseWriter& w, const httpapi::Request&) {
    w.Header().Set("Content-Type", "text/plain;version=0.0.4;charset=utf-8");
    w.Write(ExpvarDoText(visit));
  };
}

}  // namespace halvern::varz
