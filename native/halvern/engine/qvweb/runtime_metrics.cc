/*
 * Serves a catalogue of named process metrics over HTTP, as a text or HTML index, as one bare JSON
 * value, or as a JSON object of several values. A handler looks at the path first, then at the
 * query, and checks each requested name against the catalogue before it asks the source for
 * values. The built-in source gathers its numbers from the allocator, the kernel and the task
 * runtime at the time of the request. JSON is built by appending to one string, with the nesting
 * level passed down for the tabs. The indexes use descriptions only and read no values.
 */
#include "qvweb/runtime_metrics.h"

#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <map>
#include <set>

#include "base/hex.h"
#include "base/sprintf.h"
#include "qvweb/debug.h"
#include "runtime/task.h"
#include "types/logger/json.h"

namespace halvern::qvweb {
namespace {

constexpr std::string_view kBase = "/debug/runtime-metrics";

// ---- the process catalogue ----

class ProcessSource final : public RuntimeMetricsSource {
 public:
  // Entries have to stay sorted by name, as the source's contract asks. A new entry also needs a
  // branch in Read that yields the type its kind announces; without one its value comes out as
  // null.
  ProcessSource() {
    descs_ = {
        {"/memory/heap/free:bytes", "Heap memory held by the allocator but not in use.", MetricKind::kUint64, false},
        {"/memory/heap/in-use:bytes", "Heap memory in use by the program.", MetricKind::kUint64, false},
        {"/process/cpu/system:cpu-seconds", "Processor time spent in the kernel for the process.",
         MetricKind::kFloat64, true},
        {"/process/cpu/user:cpu-seconds", "Processor time spent running the process's own code.",
         MetricKind::kFloat64, true},
        {"/process/memory/max-resident:bytes", "Largest resident set size so far.", MetricKind::kUint64, false},
        {"/sched/tasks/live:tasks", "Tasks started by the runtime that have not ended.", MetricKind::kUint64, false},
        {"/sched/tasks/started:tasks", "Tasks started by the runtime since the process began.",
         MetricKind::kUint64, true},
    };
  }
  const std::vector<RuntimeMetricDesc>& Descs() const override { return descs_; }
  // Returns one value per name in the order given, which callers rely on when they pair values
  // with names by position. A name without a branch still takes up its slot, as an empty value.
  std::vector<RuntimeMetricValue> Read(const std::vector<std::string>& names) const override {
    // Taken once before the loop, so the heap figures in one answer come from the same snapshot;
    // the processor times likewise share one getrusage call.
    const struct mallinfo2 mi = mallinfo2();
    struct rusage ru {};
    getrusage(RUSAGE_SELF, &ru);
    // Joins whole seconds and microseconds: 2 s and 500000 us give 2.5.
    auto secs = [](const timeval& tv) { return static_cast<double>(tv.tv_sec) + tv.tv_usec / 1e6; };
    std::vector<RuntimeMetricValue> out;
    for (const std::string& n : names) {
      if (n == "/memory/heap/free:bytes") {
        out.emplace_back(static_cast<uint64_t>(mi.fordblks));
      } else if (n == "/memory/heap/in-use:bytes") {
        out.emplace_back(static_cast<uint64_t>(mi.uordblks));
      } else if (n == "/process/cpu/system:cpu-seconds") {
        out.emplace_back(secs(ru.ru_stime));
      } else if (n == "/process/cpu/user:cpu-seconds") {
        out.emplace_back(secs(ru.ru_utime));
      } else if (n == "/process/memory/max-resident:bytes") {
        // Linux reports this field in kilobytes and the metric is in bytes: 2048 becomes 2097152.
        out.emplace_back(static_cast<uint64_t>(ru.ru_maxrss) * 1024);
      } else if (n == "/sched/tasks/live:tasks") {
        // A negative count would turn into a huge number when cast to unsigned, so it is raised to
        // zero first.
        out.emplace_back(static_cast<uint64_t>(std::max<int64_t>(LiveTasks(), 0)));
      } else if (n == "/sched/tasks/started:tasks") {
        out.emplace_back(static_cast<uint64_t>(std::max<int64_t>(TasksStarted(), 0)));
      } else {
        out.emplace_back(std::monostate());
      }
    }
    return out;
  }

 private:
  std::vector<RuntimeMetricDesc> descs_;
};

// ---- JSON ----

void Indent(std::string& out, int level) {
  out += '\n';
  out.append(static_cast<size_t>(level), '\t');
}

// JSON has no literal for NaN or the infinities, so these are written as quoted strings; a reader
// has to expect a string where a number usually stands.
void AppendFloat(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "\"NaN\"";
  } else if (std::isinf(v)) {
    out += v > 0 ? "\"+Inf\"" : "\"-Inf\"";
  } else {
    char buf[64];
    // Without a format argument, to_chars gives the shortest text that reads back as the same
    // double, so 0.1 stays 0.1. That text fits easily in 64 characters.
    auto [end, ec] = std::to_chars(buf, buf + sizeof(buf), v);
    out.append(buf, end);
  }
}

// The level is that of the line holding the opening bracket: elements go one tab deeper and the
// closing bracket returns to it. The callback writes one element and adds no comma or line break.
// An empty list stays on one line.
template <typename T, typename F>
void AppendList(std::string& out, const std::vector<T>& list, int level, F each) {
  if (list.empty()) {
    out += "[]";
    return;
  }
  out += '[';
  for (size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out += ',';
    Indent(out, level + 1);
    each(list[i]);
  }
  Indent(out, level);
  out += ']';
}

// Starts writing at the current position, so the caller has already placed any key and
// indentation. The level only shapes the lines that a histogram adds; an empty value becomes null.
void AppendValue(std::string& out, const RuntimeMetricValue& v, int level) {
  if (const auto* u = std::get_if<uint64_t>(&v)) {
    out += std::to_string(*u);
  } else if (const auto* f = std::get_if<double>(&v)) {
    AppendFloat(out, *f);
  } else if (const auto* h = std::get_if<Histogram>(&v)) {
    out += '{';
    Indent(out, level + 1);
    out += "\"buckets\": ";
    // The list opens on its key's line, which is already one level in, so its elements land two
    // levels below the histogram's brace.
    AppendList(out, h->buckets, level + 1, [&out](double b) { AppendFloat(out, b); });
    out += ',';
    Indent(out, level + 1);
    out += "\"counts\": ";
    AppendList(out, h->counts, level + 1, [&out](uint64_t c) { out += std::to_string(c); });
    Indent(out, level);
    out += '}';
  } else {
    out += "null";
  }
}

// Sets no status, leaving the writer's default in place.
void WriteJSON(httpapi::ResponseWriter& w, const std::string& body) {
  w.Header().Set("Content-Type", "application/json");
  w.Write(body + "\n");
}

// The text may quote a name from the request, so nosniff keeps a browser from taking it for HTML.
void WriteText(httpapi::ResponseWriter& w, int code, std::string_view text) {
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(code);
  w.Write(text);
  w.Write("\n");
}

// ---- queries ----

Result<std::string> Unescape(std::string_view s) {
  // Decodes form encoding: "a%2Fb+c" becomes "a/b c".
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%') {
      // Both digits have to lie inside the text, so "%4" at the end fails just as "%zz" does. The
      // error quotes at most three characters, fewer near the end.
      const int hi = i + 2 < s.size() ? HexValue(s[i + 1]) : -1;
      const int lo = i + 2 < s.size() ? HexValue(s[i + 2]) : -1;
      if (hi < 0 || lo < 0) return Errorf("invalid URL escape %q", s.substr(i, std::min<size_t>(3, s.size() - i)));
      out += static_cast<char>(hi << 4 | lo);
      // Skips the two digits; the loop's own increment passes the percent sign.
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Repeated keys are all kept, with equal keys in the order they arrived. One bad part fails the
// whole query, so no partial result comes back.
Result<std::multimap<std::string, std::string>> ParseQuery(std::string_view q) {
  std::multimap<std::string, std::string> out;
  while (!q.empty()) {
    const size_t amp = q.find('&');
    const std::string_view part = q.substr(0, amp);
    // Moves on before the checks below, so that skipping an empty part, as in "a=1&&b=2", still
    // makes progress.
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    if (part.empty()) continue;
    // Checked before decoding, so a semicolon written as %3B is accepted.
    if (part.find(';') != std::string_view::npos) return Error::New("invalid semicolon separator in query");
    const size_t eq = part.find('=');
    // Splits at the first equals sign: "a=b=c" gives the value "b=c". Without one, the whole part
    // is the key and the value is empty.
    HV_ASSIGN_OR_RETURN(std::string key, Unescape(part.substr(0, eq)));
    HV_ASSIGN_OR_RETURN(std::string value,
                        Unescape(eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1)));
    out.emplace(std::move(key), std::move(value));
  }
  return out;
}

std::string KindText(const RuntimeMetricDesc& d) {
  std::string k;
  switch (d.kind) {
    case MetricKind::kUint64: k = "uint64"; break;
    case MetricKind::kFloat64: k = "float64"; break;
    case MetricKind::kHistogram: k = "histogram"; break;
    // Keeps an entry with an unset or unknown kind readable, for example as "kind(0)".
    default: k = Sprintf("kind(%d)", static_cast<int>(d.kind));
  }
  return d.cumulative ? k + ", cumulative" : k;
}

// ---- the handler ----

class Pages {
 public:
  explicit Pages(std::shared_ptr<const RuntimeMetricsSource> src) : src_(std::move(src)) {}

  // The path outranks the query, and a name parameter outranks format, so a request that has both
  // gets values and not an index.
  void Serve(httpapi::ResponseWriter& w, const httpapi::Request& r) const {
    const std::string prefix = std::string(kBase) + "/";
    if (r.path.compare(0, prefix.size(), prefix) == 0) {
      // The prefix takes the slash that begins a metric name, so it is put back:
      // "/debug/runtime-metrics/memory/heap/free:bytes" gives "/memory/heap/free:bytes".
      const std::string name = "/" + r.path.substr(prefix.size());
      if (!Known(name)) {
        WriteText(w, 404, Sprintf("unknown runtime metric %q", name));
        return;
      }
      std::string body;
      // The name is known by now, and taking element 0 relies on Read returning one value for each
      // name.
      AppendValue(body, src_->Read({name})[0], 0);
      WriteJSON(w, body);
      return;
    }
    Result<std::multimap<std::string, std::string>> q = ParseQuery(r.raw_query);
    if (!q.ok()) {
      WriteText(w, 400, q.error().Message());
      return;
    }
    if (q->count("name") > 0) {
      ServeValues(w, *q);
      return;
    }
    std::string format = "text";
    if (auto it = q->find("format"); it != q->end()) {
      // An explicit format wins over the Accept header, which is only searched for the text
      // "text/html"; its quality values are not weighed.
      format = it->second;
    } else if (r.header.Get("Accept").find("text/html") != std::string::npos) {
      format = "html";
    }
    if (format == "text") {
      w.Header().Set("Content-Type", "text/plain; charset=utf-8");
      w.Write(TextIndex());
    } else if (format == "html") {
      w.Header().Set("Content-Type", "text/html; charset=utf-8");
      w.Write(HTMLIndex());
    } else {
      WriteText(w, 400, "unknown format; want html or text");
    }
  }

 private:
  bool Known(std::string_view name) const {
    const auto& d = src_->Descs();
    return std::any_of(d.begin(), d.end(), [&](const RuntimeMetricDesc& m) { return m.name == name; });
  }

  void ServeValues(httpapi::ResponseWriter& w, const std::multimap<std::string, std::string>& q) const {
    std::set<std::string> chosen;
    auto [first, last] = q.equal_range("name");
    for (auto it = first; it != last; ++it) {
      const std::string& pattern = it->second;
      if (!pattern.empty() && pattern.back() == '*') {
        // Only a trailing star is special. For "*" alone the stem is empty and each catalogue name
        // matches.
        const std::string_view stem(pattern.data(), pattern.size() - 1);
        for (const RuntimeMetricDesc& d : src_->Descs()) {
          if (d.name.compare(0, stem.size(), stem) == 0) chosen.insert(d.name);
        }
      } else if (Known(pattern)) {
        chosen.insert(pattern);
      } else {
        // Answers before any value is read or written, so one unknown name refuses the whole
        // request. A star pattern that matches nothing is no error.
        WriteText(w, 404, Sprintf("unknown runtime metric %q", pattern));
        return;
      }
    }
    const std::vector<std::string> names(chosen.begin(), chosen.end());
    const std::vector<RuntimeMetricValue> values = src_->Read(names);
    std::string body;
    // Reached when the patterns matched nothing; the object then stays on one line.
    if (names.empty()) {
      body = "{}";
    } else {
      body = "{";
      for (size_t i = 0; i < names.size(); ++i) {
        if (i > 0) body += ',';
        Indent(body, 1);
        logger::json_internal::AppendString(body, names[i]);
        body += ": ";
        AppendValue(body, values[i], 1);
      }
      body += "\n}";
    }
    WriteJSON(w, body);
  }

  std::string TextIndex() const {
    const auto& descs = src_->Descs();
    std::string out = "# Runtime metrics of this process, one per entry below.\n";
    // The sample address uses the first catalogue entry, with a fixed name for an empty catalogue.
    out += Sprintf("# Fetch one bare JSON value with %s followed by the name, as in %s%s.\n", kBase, kBase,
                   descs.empty() ? "/sched/tasks/live:tasks" : descs.front().name);
    out += Sprintf("# Fetch a JSON object of values with %s?name=NAME (repeatable).\n", kBase);
    out += "# A trailing * on a name matches by prefix; name=* returns all values.\n\n";
    for (const RuntimeMetricDesc& d : descs) {
      out += d.name + "\n";
      std::string_view desc = d.description;
      // Each line of a description gets its own comment mark. The body runs at least once, so an
      // empty description still gives one line.
      for (;;) {
        const size_t nl = desc.find('\n');
        out += "    # " + std::string(desc.substr(0, nl)) + "\n";
        if (nl == std::string_view::npos) break;
        desc.remove_prefix(nl + 1);
      }
      out += "    # " + KindText(d) + "\n\n";
    }
    return out;
  }

  std::string HTMLIndex() const {
    // The pattern lands in two places with different rules: query-escaped inside the address,
    // HTML-escaped as the visible text.
    auto pattern_link = [](const std::string& pattern) {
      return Sprintf("<a href=\"%s?name=%s\">%s</a>", kBase, httpapi::QueryEscape(pattern), HTMLEscape(pattern));
    };
    std::string out =
        "<!DOCTYPE html><html><head><title>Runtime metrics</title><style>"
        "body{font-family:monospace}td,th{border:1px solid #ccc;padding:2px 6px}"
        ".desc{color:#666}tr.group td{background:#eee}</style></head><body>"
        "<h1>Runtime metrics</h1>"
        "<p>Metrics this process keeps about its tasks, heap and processor time.</p>"
        "<p>Each name links to its bare JSON value; values are not read for this index. "
        "<a href=\"?format=text\">?format=text</a> gives this index as plain text. Repeated "
        "<code>?name=</code> parameters fetch several values; a trailing * matches by prefix: " +
        pattern_link("*") + ", " + pattern_link("/memory/*") + ".</p>";
    out += "<table><tr><th>Name</th><th>Kind</th><th>Description</th></tr>";
    std::string prev_dir;
    for (const RuntimeMetricDesc& d : src_->Descs()) {
      // The group is the name up to its last slash: "/memory/heap/free:bytes" gives
      // "/memory/heap/". A new row starts when the group changes, so only a sorted catalogue keeps
      // a group together.
      const std::string dir = d.name.substr(0, d.name.rfind('/') + 1);
      if (dir != prev_dir) {
        prev_dir = dir;
        out += "<tr class=\"group\"><td colspan=\"3\">";
        for (size_t i = 1; i < dir.size(); ++i) {
          if (dir[i] == '/') out += pattern_link(dir.substr(0, i + 1) + "*") + " ";
        }
        out += "</td></tr>";
      }
      out += Sprintf("<tr><td><a href=\"%s%s\">%s</a></td><td>%s</td><td class=\"desc\">%s</td></tr>", kBase,
                     HTMLEscape(d.name), HTMLEscape(d.name), HTMLEscape(KindText(d)), HTMLEscape(d.description));
    }
    return out + "</table></body></html>";
  }

  const std::shared_ptr<const RuntimeMetricsSource> src_;
};

}  // namespace

std::shared_ptr<const RuntimeMetricsSource> ProcessMetrics() {
  // Built on first use and never destroyed, so callers share one source that stays usable while
  // the process shuts down.
  static const auto* src = new std::shared_ptr<const RuntimeMetricsSource>(std::make_shared<ProcessSource>());
  return *src;
}

httpapi::Handler RuntimeMetricsHandler(std::shared_ptr<const RuntimeMetricsSource> src) {
  auto pages = std::make_shared<const Pages>(std::move(src));
  // The closure holds a reference to the pages, which hold the source, so both live as long as a
  // copy of the handler does.
  return [pages](httpapi::ResponseWriter& w, const httpapi::Request& r) { pages->Serve(w, r); };
}

// One handler serves both registrations because Serve tells them apart by path: the bare one for
// the index and name queries, the one ending in a slash for single metrics.
void AddRuntimeMetricsHandlers(DebugHandler& d) {
  const httpapi::Handler h = RuntimeMetricsHandler(ProcessMetrics());
  d.Handle("runtime-metrics", "process runtime metrics", h);
  d.HandleUnlisted("runtime-metrics/", h);
}

}  // namespace halvern::qvweb
