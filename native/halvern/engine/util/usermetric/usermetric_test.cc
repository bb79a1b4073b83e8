/*
 * Checks the text page and the summary string that a metrics registry produces, and the pair of
 * drop counters made on first request. One test fills a registry with gauges and a labelled
 * counter, fetches the page through a response recorder, compares it byte for byte, then gives the
 * same page to a Prometheus client parser as a second reading. The other starts from an empty
 * registry and lets eight tasks race for the drop counters. Each test owns its registry, so no
 * metric carries over.
 */
#include "util/usermetric/usermetric.h"

#include <gtest/gtest.h>

#include "metrics/metricstest/metricstest.h"
#include "runtime/task.h"

namespace halvern::usermetric {
namespace {

// The last argument of Field is the label name the page prints, so member Service shows up as
// service="web".
struct serveLabels {
  std::string Service;
  static constexpr auto LabelFields() { return std::tuple{metrics::Field("Service", &serveLabels::Service, "service")}; }
};

// A wrong content type is a non-fatal failure, so the body is still returned and compared.
std::string Serve(const Registry& r) {
  httpapi::ResponseRecorder w;
  r.Handler(w, httpapi::Request{});
  EXPECT_EQ(w.sent_header().Get("Content-Type"), "text/plain;version=0.0.4;charset=utf-8");
  return w.body();
}

TEST(UsermetricTest, RegistryPage) {
  Registry r;
  auto routes = NewGauge(r, "corvaned_advertised_routes", "Number of advertised network routes (e.g. by a subnet router)");
  routes->Set(3);
  // Empty help text must produce a TYPE line with no HELP line after it.
  NewGauge(r, "corvaned_home_zuzu_region_id", "")->Set(1e6);
  // A second metric under one name replaces the first.
  NewGauge(r, "corvaned_approved_routes", "old")->Set(9);
  // The replacement starts from zero: 2.5 on the page, not 11.5, shows that the 9 was dropped
  // along with the old help text.
  NewGauge(r, "corvaned_approved_routes", "Number of approved network routes (e.g. by a subnet router)")->Add(2.5);
  auto serve = NewMultiLabelMapWithRegistry<serveLabels>(r, "corvaned_serve_inbound_bytes_total", "counter",
                                                         "bytes received from peers on serve connections");
  serve->Add({"web"}, 100);
  serve->Add({"ssh \"x\""}, 7);

  // Output is sorted, not in order of creation: approved_routes was made after home_zuzu_region_id
  // but comes before it, and the "ssh" label was added after "web" but is listed first.
  const std::string want =
      "# TYPE corvaned_advertised_routes gauge\n"
      "# HELP corvaned_advertised_routes Number of advertised network routes (e.g. by a subnet router)\n"
      "corvaned_advertised_routes 3\n"
      "# TYPE corvaned_approved_routes gauge\n"
      "# HELP corvaned_approved_routes Number of approved network routes (e.g. by a subnet router)\n"
      "corvaned_approved_routes 2.5\n"
      "# TYPE corvaned_home_zuzu_region_id gauge\n"
      "corvaned_home_zuzu_region_id 1e+06\n"
      "# TYPE corvaned_serve_inbound_bytes_total counter\n"
      "# HELP corvaned_serve_inbound_bytes_total bytes received from peers on serve connections\n"
      "corvaned_serve_inbound_bytes_total{service=\"ssh \\\"x\\\"\"} 7\n"
      "corvaned_serve_inbound_bytes_total{service=\"web\"} 100\n";
  const std::string page = Serve(r);
  EXPECT_EQ(page, want);
  // The summary string gives a labelled map only as a type name, without its values.
  EXPECT_EQ(r.String(),
            "corvaned_advertised_routes: 3\n"
            "corvaned_approved_routes: 2.5\n"
            "corvaned_home_zuzu_region_id: 1e+06\n"
            "corvaned_serve_inbound_bytes_total: \"MultiLabelMap\"\n");

  metricstest::ParseResult parsed = metricstest::ParseWithPrometheusClient(page);
  // This skip comes after the exact comparisons, so those run even where the parser is not
  // installed.
  if (!parsed.available) GTEST_SKIP() << "python3-prometheus-client is not installed (scripts/setup installs it)";
  ASSERT_TRUE(parsed.ok) << parsed.output;
  EXPECT_NE(parsed.output.find("corvaned_serve_inbound_bytes_total {service='ssh \"x\"'} 7.0"), std::string::npos)
      << parsed.output;
  EXPECT_NE(parsed.output.find("corvaned_home_zuzu_region_id {} 1000000.0"), std::string::npos) << parsed.output;
}

TEST(UsermetricTest, BuiltInDropCountersAppearOnlyWhenAskedFor) {
  Registry r;
  EXPECT_EQ(Serve(r), "");

  // Concurrent first calls create the pair once.
  std::vector<std::shared_ptr<metrics::MultiLabelMap<DropLabels>>> in(8), out(8);
  TaskGroup g;
  for (int i = 0; i < 8; ++i) {
    // The index is captured by value because the loop goes on changing i; each task writes only
    // its own slots, so the vectors need no lock.
    g.Go("first-use", [&, i] {
      in[i] = DroppedPacketsInbound(r);
      out[i] = DroppedPacketsOutbound(r);
    });
  }
  g.Wait();
  // Equal shared pointers mean that all tasks got the same counter object.
  for (int i = 1; i < 8; ++i) {
    EXPECT_EQ(in[i], in[0]);
    EXPECT_EQ(out[i], out[0]);
  }
  in[0]->Add({std::string(kReasonACL)}, 3);
  in[0]->Add({std::string(kReasonTooShort)}, 1);
  // Outbound has no samples, yet its TYPE and HELP lines must appear once the counter exists.
  EXPECT_EQ(Serve(r),
            "# TYPE corvaned_inbound_dropped_packets_total counter\n"
            "# HELP corvaned_inbound_dropped_packets_total Counts the number of dropped packets received by the "
            "node from other peers\n"
            "corvaned_inbound_dropped_packets_total{reason=\"acl\"} 3\n"
            "corvaned_inbound_dropped_packets_total{reason=\"too_short\"} 1\n"
            "# TYPE corvaned_outbound_dropped_packets_total counter\n"
            "# HELP corvaned_outbound_dropped_packets_total Counts the number of packets dropped while being sent "
            "to other peers\n");
}

}  // namespace
}  // namespace halvern::usermetric
