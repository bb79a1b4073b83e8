/*
 * Checks the exporter from single names up to an HTTP response. Naming drives prometheusMetric
 * directly, while ExportGolden sends many kinds of variable through ExpvarDoText, compares the
 * whole output and then feeds it to a Prometheus client parser if one is installed. Inner and
 * Stats describe their own fields with MakeField, and Visit and Func wrap fixed values into the
 * inputs the exporter expects. One test reads the process-wide registry, which is filled during
 * static initialization and not by the test itself.
 */
#include "qvweb/varz/varz.h"

#include <gtest/gtest.h>

#include "metrics/metrics.h"
#include "metrics/metricstest/metricstest.h"
#include "version/version.h"

namespace halvern::varz {
namespace {

using metrics::FuncValue;
using metrics::FuncVar;
using metrics::VarEntry;

TEST(VarzTest, Naming) {
  struct Case {
    std::string prefix, key, name, type, label;
  };
  // Each row is prefix, key and the expected name, type and label. "counter_labelmap_x" shows that
  // a label needs a further underscore: only "x" is left, so it becomes the name. In the row with
  // the non-ASCII letter, both its bytes and the control byte vanish while the space turns into an
  // underscore, giving "hllo_x".
  const Case cases[] = {
      {"", "counter_uptime_sec", "uptime_sec", "counter", ""},
      {"", "gauge_labelmap_kind_foo", "foo", "gauge", "kind"},
      {"", "histogram_latency", "latency", "histogram", ""},
      {"", "labelmap_method_requests", "requests", "", "method"},
      {"", "labelmap_nounderscore", "nounderscore", "", ""},
      {"", "counter_labelmap_x", "x", "counter", ""},
      {"", "9lives", "_9lives", "", ""},
      {"", "a.b-c", "a_b_c", "", ""},
      {"", "h\xc3\xa9llo\x01 x", "hllo_x", "", ""},
      {"", "", "_", "", ""},
      {"pre_", "gauge_x", "pre_x", "gauge", ""},
  };
  for (const Case& c : cases) {
    prometheusMetricDetails d = prometheusMetric(c.prefix, c.key);
    EXPECT_EQ(d.Name, c.name) << c.key;
    EXPECT_EQ(d.Type, c.type) << c.key;
    EXPECT_EQ(d.Label, c.label) << c.key;
  }
}

struct Inner {
  int64_t Hits = 0;
  static const StructType& PromStructType() {
    // A function-local static gives the type one fixed address, which the exporter's field cache
    // uses as its key.
    static const StructType t{"Inner", {MakeField("Hits", &Inner::Hits, "hits", "counter")}};
    return t;
  }
};

// The fields steer the export down different paths: a tag with an option, an empty tag, a hidden
// field, one without a metric type, a string that has no numeric form, and an embedded, a shared
// and a null record. They are declared in another order than the output lists them, which
// exercises the sort.
struct Stats {
  int64_t Conns = 0;
  uint32_t Peers = 0;
  float Ratio = 0;
  int64_t Hidden = 0;
  int64_t Untyped = 0;
  std::string Name;
  Inner In;
  std::shared_ptr<Inner> Ref;
  std::shared_ptr<Inner> NilRef;
  static const StructType& PromStructType() {
    static const StructType t{"Stats",
                              {
                                  MakeField("Conns", &Stats::Conns, "gauge_conns,omitempty", "gauge"),
                                  MakeField("Peers", &Stats::Peers, "", "gauge"),
                                  MakeField("Ratio", &Stats::Ratio, "ratio", "gauge"),
                                  MakeField("Hidden", &Stats::Hidden, "-", "counter"),
                                  MakeField("Untyped", &Stats::Untyped, "untyped"),
                                  MakeField("Name", &Stats::Name, "name", "gauge"),
                                  MakeField("In", &Stats::In, "counter_in"),
                                  MakeField("Ref", &Stats::Ref, "aref"),
                                  MakeField("NilRef", &Stats::NilRef, "nilref"),
                              }};
    return t;
  }
};

// A null type marks a root that is not a record; only the name and type name reach the output.
class NotRecordRoot final : public StructRoot {
 public:
  Root PrometheusMetricsReflectRoot() const override { return {nullptr, nullptr, "int"}; }
};

VisitFunc Visit(std::vector<VarEntry> entries) {
  return [entries = std::move(entries)](const std::function<void(const VarEntry&)>& f) {
    for (const VarEntry& e : entries) f(e);
  };
}

std::shared_ptr<FuncVar> Func(FuncValue v) {
  return std::make_shared<FuncVar>([v] { return v; });
}

TEST(VarzTest, ExportGolden) {
  auto plain_map = std::make_shared<metrics::VarMap>();
  plain_map->Add("GET", 3);
  plain_map->AddFloat("POST", 0.5);
  auto labelled_map = std::make_shared<metrics::VarMap>();
  labelled_map->Add("GET", 3);
  labelled_map->Add("PUT", 1);
  labelled_map->Set("odd", Func(FuncValue::Int(1)));
  auto label_map = std::make_shared<metrics::LabelMap>("why");
  label_map->Add("stale", 2);
  auto unnamed_label_map = std::make_shared<metrics::LabelMap>();
  unnamed_label_map->Add("x\"y", 1);
  auto set = std::make_shared<metrics::Set>();
  set->Store("counter_a", std::make_shared<metrics::IntVar>(1));
  set->Store("gauge_b", std::make_shared<metrics::FloatVar>(2.5));
  auto sharded = std::make_shared<metrics::ShardedIntVar>();
  sharded->Add(4);
  sharded->Add(5);
  // With bounds 1 and 5, the observation 3 misses the first bucket and lands in the second.
  // Buckets are cumulative, so the counts are 0, 1 and 1, with a sum of 3.
  auto hist = std::make_shared<metrics::Histogram>(std::vector<double>{1, 5});
  hist->Observe(3);
  auto stats = std::make_shared<Stats>();
  stats->Conns = 7;
  stats->Peers = 3;
  // Record floats are widened to double before printing, hence 0.10000000149011612 below, while
  // the Float32 function result "f32" prints as 0.1.
  stats->Ratio = 0.1f;
  // 99 and 98 have to be absent from the output: the "-" tag hides Hidden, and Untyped has no
  // metric type.
  stats->Hidden = 99;
  stats->Untyped = 98;
  stats->In.Hits = 11;
  stats->Ref = std::make_shared<Inner>(Inner{12});

  // The entries are listed unsorted. "memstats" and "empty_root" have no line in the expected
  // text, as both are passed over without a comment.
  std::string text = ExpvarDoText(Visit({
      {"version", Func(FuncValue::String("1.2.3-abc"))},
      {"toolchain_version", Func(FuncValue::String("gcc 12"))},
      {"counter_uptime_sec", Func(FuncValue::Int64(42))},
      {"process_start_unix_time", Func(FuncValue::Int64(1700000000))},
      {"x", std::make_shared<metrics::IntVar>(5)},
      {"y", std::make_shared<metrics::FloatVar>(1e6)},
      {"labelmap_method_requests", plain_map},
      {"counter_labelmap_method_reqs", labelled_map},
      {"gauge_small", Func(FuncValue::Int32(4))},
      {"untyped_small", Func(FuncValue::Int32(4))},
      {"f32", Func(FuncValue::Float32(0.1f))},
      {"memstats", Func(FuncValue::Other("struct", "{}"))},
      {"blob", Func(FuncValue::Other("map", "{}"))},
      {"counter_labelmap_why_patch_miss", label_map},
      {"gauge_lm", unnamed_label_map},
      {"set", set},
      {"sharded", sharded},
      {"histogram_lat", hist},
      {"untyped_hist", hist},
      {"stats", std::make_shared<StructRootOf<Stats>>(stats)},
      {"empty_root", std::make_shared<StructRootOf<Stats>>(nullptr)},
      {"odd_root", std::make_shared<NotRecordRoot>()},
  }));
  // The order follows the keys with one type prefix cut, not the printed names: "reqs" sorts as
  // "labelmap_method_reqs" and so precedes "lat", while "requests" sorts as "method_requests". The
  // binary label is the file name of the running executable, so this text holds only for a test
  // binary named "qvweb_varz_tests".
  const std::string want =
      "# skipping \"blob\" (metrics.FuncVar returning map) with undeclared Prometheus type\n"
      "f32 0.1\n"
      "# TYPE reqs counter\n"
      "reqs{method=\"GET\"} 3\n"
      "reqs{method=\"PUT\"} 1\n"
      "# skipping \"reqs\" expvar map key \"odd\" with unknown value type metrics.FuncVar\n"
      "# TYPE patch_miss counter\n"
      "patch_miss{why=\"stale\"} 2\n"
      "# TYPE lat histogram\n"
      "lat_bucket{le=\"1\"} 0\n"
      "lat_bucket{le=\"5\"} 1\n"
      "lat_bucket{le=\"+Inf\"} 1\n"
      "lat_sum 3\n"
      "lat_count 1\n"
      "# TYPE lm gauge\n"
      "lm{label=\"x\\\"y\"} 1\n"
      "requests_GET 3\n"
      "requests_POST 0.5\n"
      "# skipping \"odd_root\": unknown root type int\n"
      "process_start_unix_time 1700000000\n"
      "# TYPE set_a counter\n"
      "set_a 1\n"
      "# TYPE set_b gauge\n"
      "set_b 2.5\n"
      "# TYPE sharded counter\n"
      "sharded 9\n"
      "# skipping expvar func \"small\" returning unknown type int32\n"
      "# TYPE stats_Peers gauge\n"
      "stats_Peers 3\n"
      "# TYPE stats_aref_hits counter\n"
      "stats_aref_hits 12\n"
      "# TYPE stats_gauge_conns gauge\n"
      "stats_gauge_conns 7\n"
      "# TYPE stats_in_hits counter\n"
      "stats_in_hits 11\n"
      "# TYPE stats_ratio gauge\n"
      "stats_ratio 0.10000000149011612\n"
      "toolchain_version{version=\"gcc 12\"} 1\n"
      "# skipping \"untyped_hist\" (metrics.Histogram) with undeclared Prometheus type\n"
      "untyped_small 4\n"
      "# TYPE uptime_sec counter\n"
      "uptime_sec 42\n"
      "version{version=\"1.2.3-abc\",binary=\"qvweb_varz_tests\"} 1\n"
      "# TYPE x counter\n"
      "x 5\n"
      "# TYPE y gauge\n"
      "y 1e+06\n";
  EXPECT_EQ(text, want);

  // Comes after the exact comparison, so a machine without the parser still checks the text before
  // the test is skipped.
  metricstest::ParseResult parsed = metricstest::ParseWithPrometheusClient(text);
  if (!parsed.available) GTEST_SKIP() << "python3-prometheus-client is not installed (scripts/setup installs it)";
  ASSERT_TRUE(parsed.ok) << parsed.output;
  // The parsed output shows counters with a "_total" suffix and values as floats, so the "reqs"
  // sample of 3 is looked up as "reqs_total" with 3.0.
  for (const char* line : {"reqs_total {method='GET'} 3.0", "patch_miss_total {why='stale'} 2.0",
                           "lat_bucket {le='+Inf'} 1.0", "lm {label='x\"y'} 1.0", "y {} 1000000.0",
                           "version {binary='qvweb_varz_tests',version='1.2.3-abc'} 1.0",
                           "stats_ratio {} 0.10000000149011612"}) {
    EXPECT_NE(parsed.output.find(line), std::string::npos) << line << "\n" << parsed.output;
  }
}

TEST(VarzTest, ParserRefusesBrokenText) {
  // The parser check is only worth something if it can fail.
  metricstest::ParseResult parsed = metricstest::ParseWithPrometheusClient("x{a=\"1\" 2\n");
  if (!parsed.available) GTEST_SKIP() << "python3-prometheus-client is not installed";
  EXPECT_FALSE(parsed.ok) << parsed.output;
}

TEST(VarzTest, HandlerSetsContentType) {
  httpapi::ResponseRecorder w;
  ExpvarDoHandler(Visit({{"x", std::make_shared<metrics::IntVar>(1)}}))(w, httpapi::Request{});
  EXPECT_EQ(w.code(), 200);
  EXPECT_EQ(w.sent_header().Get("Content-Type"), "text/plain;version=0.0.4;charset=utf-8");
  EXPECT_EQ(w.body(), "# TYPE x counter\nx 1\n");
}

TEST(VarzTest, ProcessVariablesArePublishedOnce) {
  for (const char* name : {"process_start_unix_time", "version", "toolchain_version", "counter_uptime_sec",
                           "gauge_tasks", "node_boot_time_seconds"}) {
    // The boot time is present only if /proc/stat has a readable "btime" line, so this loop needs
    // a system that provides one.
    EXPECT_NE(metrics::Get(name), nullptr) << name;
  }
  EXPECT_EQ(metrics::Get("version")->String(), "\"" + version::Long() + "\"");
  // Holds even when LiveTasks() returns 0, as the published function raises its result to at least
  // 1.
  EXPECT_GE(std::stoll(metrics::Get("gauge_tasks")->String()), 1);
  // The whole process registry exports as valid text.
  std::string text = ExpvarDoText([](const std::function<void(const metrics::VarEntry&)>& f) { metrics::Do(f); });
  // The uptime differs from run to run, so the match stops before the number.
  EXPECT_NE(text.find("# TYPE uptime_sec counter\nuptime_sec "), std::string::npos) << text;
  EXPECT_NE(text.find("version{version=" + Quote(version::Long()) + ",binary=\"qvweb_varz_tests\"} 1\n"),
            std::string::npos)
      << text;
  metricstest::ParseResult parsed = metricstest::ParseWithPrometheusClient(text);
  if (parsed.available) {
    EXPECT_TRUE(parsed.ok) << parsed.output;
  }
}

// The remainder is zero however long the process has run, since Uptime() rounds before it returns.
TEST(VarzTest, UptimeIsWholeSeconds) { EXPECT_EQ(Uptime() % kSecond, Duration::zero()); }

}  // namespace
}  // namespace halvern::varz
