#include "metrics/metrics.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>

#include "metrics/metricstest/metricstest.h"
#include "metrics/vars.h"
#include "runtime/task.h"

namespace halvern::metrics {
namespace {

struct DropLabels {
  std::string Reason;
  static constexpr auto LabelFields() { return std::tuple{Field("Reason", &DropLabels::Reason)}; }
};

struct Mixed {
  bool Up = false;
  int32_t Count = 0;
  int8_t Small = 0;
  uint64_t Big = 0;
  std::string Service;
  static constexpr auto LabelFields() {
    return std::tuple{Field("Up", &Mixed::Up), Field("Count", &Mixed::Count), Field("Small", &Mixed::Small),
                      Field("Big", &Mixed::Big), Field("Service", &Mixed::Service, "svc")};
  }
};

struct NoFields {
  static constexpr auto LabelFields() { return std::tuple{}; }
};

struct WithReal {
  double Ratio = 0;
  static constexpr auto LabelFields() { return std::tuple{Field("Ratio", &WithReal::Ratio)}; }
};

TEST(LabelStringTest, Forms) {
  EXPECT_EQ(LabelString(DropLabels{"acl"}), R"({reason="acl"})");
  EXPECT_EQ(LabelString(Mixed{true, 42, -1, 18446744073709551615u, "web"}),
            R"({up="true",count="42",small="-1",big="18446744073709551615",svc="web"})");
  EXPECT_EQ(LabelString(Mixed{}), R"({up="false",count="0",small="0",big="0",svc=""})");
  EXPECT_EQ(LabelString(NoFields{}), "{}");
  // Texts take the quoted text form with its escapes.
  EXPECT_EQ(LabelString(DropLabels{"a\"b\nc\\d\x01"}), R"({reason="a\"b\nc\\d\x01"})");
}

TEST(LabelStringDeathTest, UnusableTypesAbort) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(LabelString(42), "MultiLabelMap must use keys of type struct; got int");
  EXPECT_DEATH(LabelString(WithReal{}), "MultiLabelMap key field \"Ratio\" has unsupported type float64");
}

TEST(MultiLabelMapTest, EntriesInByteOrderOfLabels) {
  MultiLabelMap<DropLabels> m("counter", "Counts drops");
  m.Add({"c"}, 1);
  m.Add({"b"}, 2);
  m.Add({"B"}, 5);
  m.Add({"c"}, 3);
  std::string out;
  m.WritePrometheus(out, "drops_total");
  EXPECT_EQ(out,
            "# TYPE drops_total counter\n"
            "# HELP drops_total Counts drops\n"
            "drops_total{reason=\"B\"} 5\n"
            "drops_total{reason=\"b\"} 2\n"
            "drops_total{reason=\"c\"} 4\n");
}

TEST(MultiLabelMapTest, SetReplacesAndAddSkipsNonIntegers) {
  MultiLabelMap<DropLabels> m("gauge");
  m.Set({"x"}, std::make_shared<IntVar>(1));
  m.Set({"x"}, std::make_shared<FloatVar>(2.5));
  m.Add({"x"}, 10);  // a FloatVar entry is left unchanged
  m.Set({"y"}, std::make_shared<FuncVar>([] { return FuncValue::Int(7); }));
  m.Set({"z"}, std::make_shared<FloatVar>(1e6));
  std::string out;
  m.WritePrometheus(out, "g");
  EXPECT_EQ(out, "# TYPE g gauge\ng{reason=\"x\"} 2.5\ng{reason=\"y\"} 7\ng{reason=\"z\"} 1e+06\n");
  ASSERT_NE(m.Get({"x"}), nullptr);
  EXPECT_EQ(m.Get({"nope"}), nullptr);
  EXPECT_EQ(m.String(), "\"MultiLabelMap\"");
}

TEST(MultiLabelMapTest, EmptyFamilyWritesNothing) {
  MultiLabelMap<DropLabels> m;
  std::string out;
  m.WritePrometheus(out, "x");
  EXPECT_EQ(out, "");
}

TEST(MultiLabelMapTest, ConcurrentAddsAndExports) {
  MultiLabelMap<Mixed> m("counter");
  TaskGroup g;
  for (int t = 0; t < 4; ++t) {
    g.Go("adder", [&m, t] {
      for (int i = 0; i < 500; ++i) m.Add(Mixed{false, i % 7, 0, 0, std::to_string(t)}, 1);
    });
  }
  g.Go("exporter", [&m] {
    for (int i = 0; i < 50; ++i) {
      std::string out;
      m.WritePrometheus(out, "c");
    }
  });
  g.Wait();
  int64_t total = 0;
  for (int t = 0; t < 4; ++t) {
    for (int c = 0; c < 7; ++c) {
      auto v = m.Get(Mixed{false, c, 0, 0, std::to_string(t)});
      ASSERT_NE(v, nullptr);
      total += static_cast<IntVar&>(*v).Value();
    }
  }
  EXPECT_EQ(total, 2000);
}

struct PathLabels {
  std::string Path;
  static constexpr auto LabelFields() { return std::tuple{Field("Path", &PathLabels::Path)}; }
};

TEST(MultiLabelMapTest, PathRowsInByteOrderWhateverTheSetOrder) {
  MultiLabelMap<PathLabels> m("counter", "Counts the number of packets received from other peers");
  const std::vector<std::string> set_order = {"peer_relay_ipv6", "zuzu", "direct_ipv6", "peer_relay_ipv4",
                                              "direct_ipv4"};
  for (size_t i = 0; i < set_order.size(); ++i) m.Set({set_order[i]}, std::make_shared<IntVar>(int64_t(i)));
  m.Set({"zuzu"}, std::make_shared<IntVar>(9));  // replaces, adds no row
  std::string out;
  m.WritePrometheus(out, "corvaned_inbound_packets_total");
  EXPECT_EQ(out,
            "# TYPE corvaned_inbound_packets_total counter\n"
            "# HELP corvaned_inbound_packets_total Counts the number of packets received from other peers\n"
            "corvaned_inbound_packets_total{path=\"direct_ipv4\"} 4\n"
            "corvaned_inbound_packets_total{path=\"direct_ipv6\"} 2\n"
            "corvaned_inbound_packets_total{path=\"peer_relay_ipv4\"} 3\n"
            "corvaned_inbound_packets_total{path=\"peer_relay_ipv6\"} 0\n"
            "corvaned_inbound_packets_total{path=\"zuzu\"} 9\n");
}

TEST(MultiLabelMapTest, ConcurrentAddsOnOneNewLabelSetMakeOneRow) {
  for (int round = 0; round < 20; ++round) {
    MultiLabelMap<DropLabels> m;
    {
      TaskGroup g;
      for (int t = 0; t < 4; ++t) g.Go("adder", [&m, t] { m.Add({"new"}, t + 1); });
    }
    std::string out;
    m.WritePrometheus(out, "d");
    ASSERT_EQ(out, "d{reason=\"new\"} 10\n") << "round " << round;
  }
}

TEST(HistogramTest, Export) {
  Histogram h({0.5, 1, 2.5});
  h.Observe(0.2);
  h.Observe(2);
  h.Observe(7);
  std::string out;
  h.PromExport(out, "latency_seconds");
  EXPECT_EQ(out,
            "# TYPE latency_seconds histogram\n"
            "latency_seconds_bucket{le=\"0.5\"} 1\n"
            "latency_seconds_bucket{le=\"1\"} 1\n"
            "latency_seconds_bucket{le=\"2.5\"} 2\n"
            "latency_seconds_bucket{le=\"+Inf\"} 3\n"
            "latency_seconds_sum 9.2\n"
            "latency_seconds_count 3\n");
  auto parsed = metricstest::ParseWithPrometheusClient(out);
  if (parsed.available) {
    EXPECT_TRUE(parsed.ok) << parsed.output;
  }
}

TEST(VarsTest, TextForms) {
  VarMap m;
  m.Add("b", 2);
  m.Add("a", 1);
  m.AddFloat("c", 0.25);
  m.Add("c", 5);  // not an IntVar: unchanged
  m.Set("d", std::make_shared<FuncVar>([] { return FuncValue::String("x<y"); }));
  EXPECT_EQ(m.String(), R"({"a": 1, "b": 2, "c": 0.25, "d": "x\u003cy"})");
  EXPECT_EQ(FloatVar(1e21).String(), "1e+21");
  EXPECT_EQ(FloatVar(123456).String(), "123456");
  EXPECT_EQ(FloatVar(0.0001).String(), "0.0001");
  EXPECT_EQ(FloatVar(0.00001).String(), "1e-05");
  EXPECT_EQ(FloatVar(std::numeric_limits<double>::infinity()).String(), "+Inf");
  EXPECT_EQ(FuncValue::Float32(0.1f).NumberText(), "0.1");
  EXPECT_EQ(FuncValue::Float32(1234567.f).NumberText(), "1.234567e+06");
  EXPECT_EQ(FuncValue::Float32(-0.000012f).NumberText(), "-1.2e-05");
  EXPECT_EQ(FuncValue::Float32(250.f).NumberText(), "250");
  EXPECT_EQ(FuncValue::Nil().JSON(), "null");
  EXPECT_EQ(FuncValue::Float64(std::nan("")).JSON(), "");
}

TEST(VarsDeathTest, PublishingANameTwiceStops) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Publish("metrics_test_once", std::make_shared<IntVar>());
  EXPECT_EQ(Get("metrics_test_once")->String(), "0");
  EXPECT_DEATH(Publish("metrics_test_once", std::make_shared<IntVar>()),
               "Reuse of exported var name: metrics_test_once");
}

}  // namespace
}  // namespace halvern::metrics
