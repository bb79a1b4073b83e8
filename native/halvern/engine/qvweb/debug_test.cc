/*
 * Drives DebugHandler with hand-built requests and a response recorder, without a network. The
 * first test covers the index, page dispatch and refusals; the other two serve the runtime-metrics
 * pages through the same handler, once over a fake source with fixed values and once over the
 * metrics of the running process.
 */
#include "qvweb/debug.h"

#include <gtest/gtest.h>

#include <cmath>

#include "qvweb/runtime_metrics.h"

namespace halvern::qvweb {
namespace {

// Splits the target at the first "?". Without one, q is npos, so substr takes the whole string and
// raw_query stays empty. The default sender is a loopback address, which the tests expect to be
// let in; the refusal cases pass another one.
httpapi::Request Req(std::string target, std::string from = "127.0.0.1:4000") {
  httpapi::Request r;
  const size_t q = target.find('?');
  r.path = target.substr(0, q);
  if (q != std::string::npos) r.raw_query = target.substr(q + 1);
  r.remote_addr = std::move(from);
  return r;
}

httpapi::ResponseRecorder Serve(const DebugHandler& d, const httpapi::Request& r) {
  httpapi::ResponseRecorder w;
  d.ServeHTTP(w, r);
  return w;
}

// Uses a title and a description with markup characters, an empty description, a slug ending in
// "/" and an unlisted page, so that one index comparison covers escaping, the missing parentheses
// and the omission of the hidden page.
TEST(DebugHandlerTest, IndexPagesAndAccess) {
  DebugHandler d("Debug & <more>");
  d.Handle("page", "x <y>", [](httpapi::ResponseWriter& w, const httpapi::Request&) { w.Write("page body"); });
  // Echoes the path to show that a page below a prefix receives the full request path, not the
  // remainder.
  d.Handle("tree/", "", [](httpapi::ResponseWriter& w, const httpapi::Request& r) { w.Write("tree " + r.path); });
  EXPECT_EQ(d.HandleUnlisted("hidden", [](httpapi::ResponseWriter& w, const httpapi::Request&) { w.Write("h"); }),
            "/debug/hidden");
  d.URL("/elsewhere", "");

  httpapi::ResponseRecorder index = Serve(d, Req("/debug/"));
  EXPECT_EQ(index.code(), 200);
  EXPECT_EQ(index.body(),
            "<html><body><h1>Debug &amp; &lt;more&gt;</h1><ul>"
            "<li><a href=\"/debug/page\">/debug/page</a> (x &lt;y&gt;)</li>"
            "<li><a href=\"/debug/tree/\">/debug/tree/</a></li>"
            "<li><a href=\"/elsewhere\">/elsewhere</a></li>");
  EXPECT_EQ(index.sent_header().Get("X-Frame-Options"), "DENY");

  httpapi::ResponseRecorder page = Serve(d, Req("/debug/page"));
  EXPECT_EQ(page.body(), "page body");
  // The leading "; " shows that the style rule was added to an existing policy and did not replace
  // it.
  EXPECT_NE(page.sent_header().Get("Content-Security-Policy").find("; style-src 'self' 'unsafe-inline'"),
            std::string::npos);
  EXPECT_EQ(Serve(d, Req("/debug/tree/a/b")).body(), "tree /debug/tree/a/b");
  EXPECT_EQ(Serve(d, Req("/debug/hidden")).body(), "h");

  httpapi::ResponseRecorder missing = Serve(d, Req("/debug/nothing"));
  EXPECT_EQ(missing.code(), 404);
  EXPECT_EQ(missing.body(), "404 page not found\n");

  // Comes from the loopback default but carries a forwarding header, and must still be refused.
  httpapi::Request forwarded = Req("/debug/page");
  forwarded.header.Set("X-Forwarded-For", "192.0.2.1");
  // The index and a registered page are both tried from outside because their access checks sit in
  // different places: ServeIndex and the Protected wrapper.
  for (const httpapi::Request& r : {Req("/debug/", "192.0.2.7:80"), Req("/debug/page", "192.0.2.7:80"), forwarded}) {
    httpapi::ResponseRecorder denied = Serve(d, r);
    EXPECT_EQ(denied.code(), 403) << r.path;
    EXPECT_EQ(denied.body(), "debug access denied\n");
    EXPECT_EQ(denied.sent_header().Get("Content-Type"), "text/plain; charset=utf-8");
  }
}

// Each special name yields one value kind that is awkward to write as JSON: a histogram with
// infinite bounds, a NaN and an empty value.
class FakeMetrics final : public RuntimeMetricsSource {
 public:
  const std::vector<RuntimeMetricDesc>& Descs() const override { return descs_; }
  std::vector<RuntimeMetricValue> Read(const std::vector<std::string>& names) const override {
    std::vector<RuntimeMetricValue> out;
    for (const std::string& n : names) {
      if (n == "/gc/pauses:seconds") {
        // Two counts need three bounds, as each count lies between neighbouring bounds.
        out.emplace_back(Histogram{{1, 2}, {-INFINITY, 0.5, INFINITY}});
      } else if (n == "/gc/ratio:fraction") {
        out.emplace_back(NAN);
      } else if (n == "/odd:things") {
        out.emplace_back(std::monostate());
      } else {
        // Any other name reads as 7, even one missing from Descs(), so Read never reports an
        // unknown metric. The expected 404 for "/gone:x" therefore cannot come from here.
        out.emplace_back(uint64_t{7});
      }
    }
    return out;
  }

 private:
  // The last entry has a kind outside the named ones, expected as "kind(9)" in the text page, and
  // angle brackets that the HTML page must escape.
  std::vector<RuntimeMetricDesc> descs_ = {
      {"/gc/cycles:cycles", "GC cycles.\nSecond line.", MetricKind::kUint64, true},
      {"/gc/pauses:seconds", "Pause times.", MetricKind::kHistogram, false},
      {"/gc/ratio:fraction", "A ratio.", MetricKind::kFloat64, false},
      {"/odd:things", "Unknown <kind>.", static_cast<MetricKind>(9), false},
  };
};

TEST(RuntimeMetricsTest, Pages) {
  DebugHandler d;
  const httpapi::Handler h = RuntimeMetricsHandler(std::make_shared<FakeMetrics>());
  d.Handle("runtime-metrics", "metrics", h);
  // The same handler serves both the exact path and everything below it. The prefix is registered
  // unlisted so that the index shows a single entry.
  d.HandleUnlisted("runtime-metrics/", h);

  struct Case {
    const char* target;
    int code;
    const char* type;
    const char* body;
  };
  // Non-finite numbers are expected as strings, since JSON has no literal for them. A metric
  // chosen by both a pattern and its exact name appears once. A pattern that matches nothing gives
  // an empty object, while one unknown exact name turns the whole request into a 404, even beside
  // a valid name.
  const Case cases[] = {
      {"/debug/runtime-metrics/gc/cycles:cycles", 200, "application/json", "7\n"},
      {"/debug/runtime-metrics/gc/ratio:fraction", 200, "application/json", "\"NaN\"\n"},
      {"/debug/runtime-metrics/odd:things", 200, "application/json", "null\n"},
      {"/debug/runtime-metrics/gc/pauses:seconds", 200, "application/json",
       "{\n\t\"buckets\": [\n\t\t\"-Inf\",\n\t\t0.5,\n\t\t\"+Inf\"\n\t],\n\t\"counts\": [\n\t\t1,\n\t\t2\n\t]\n}\n"},
      {"/debug/runtime-metrics/", 404, "text/plain; charset=utf-8", "unknown runtime metric \"/\"\n"},
      {"/debug/runtime-metrics?name=/gc/c*&name=/gc/cycles:cycles", 200, "application/json",
       "{\n\t\"/gc/cycles:cycles\": 7\n}\n"},
      {"/debug/runtime-metrics?name=/nothing*", 200, "application/json", "{}\n"},
      {"/debug/runtime-metrics?name=/gc/cycles:cycles&name=/gone:x", 404, "text/plain; charset=utf-8",
       "unknown runtime metric \"/gone:x\"\n"},
      {"/debug/runtime-metrics?name=%zz", 400, "text/plain; charset=utf-8", "invalid URL escape \"%zz\"\n"},
      {"/debug/runtime-metrics?format=pdf", 400, "text/plain; charset=utf-8", "unknown format; want html or text\n"},
  };
  for (const Case& c : cases) {
    httpapi::ResponseRecorder w = Serve(d, Req(c.target));
    EXPECT_EQ(w.code(), c.code) << c.target;
    EXPECT_EQ(w.sent_header().Get("Content-Type"), c.type) << c.target;
    EXPECT_EQ(w.body(), c.body) << c.target;
  }

  // Without an Accept header or a format parameter the catalogue comes as text.
  httpapi::ResponseRecorder text = Serve(d, Req("/debug/runtime-metrics"));
  EXPECT_EQ(text.sent_header().Get("Content-Type"), "text/plain; charset=utf-8");
  // Each line of a description must carry its own "# " prefix, which the two-line GC entry checks.
  EXPECT_NE(text.body().find("# Fetch a JSON object of values with /debug/runtime-metrics?name=NAME (repeatable).\n"
                             "# A trailing * on a name matches by prefix; name=* returns all values.\n\n"
                             "/gc/cycles:cycles\n    # GC cycles.\n    # Second line.\n    # uint64, cumulative\n\n"),
            std::string::npos)
      << text.body();
  EXPECT_NE(text.body().find("    # kind(9)\n"), std::string::npos);

  httpapi::Request browser = Req("/debug/runtime-metrics");
  browser.header.Set("Accept", "text/html,application/xhtml+xml");
  httpapi::ResponseRecorder html = Serve(d, browser);
  EXPECT_EQ(html.sent_header().Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(html.body().find("<a href=\"/debug/runtime-metrics?name=%2Fgc%2F%2A\">/gc/*</a>"), std::string::npos);
  EXPECT_NE(html.body().find("<td class=\"desc\">Unknown &lt;kind&gt;.</td>"), std::string::npos);
}

// The real values change from run to run, so this checks only that each listed name appears as a
// JSON key, that the catalogue is sorted by name and that the index mentions the page.
TEST(RuntimeMetricsTest, ProcessCatalogue) {
  DebugHandler d;
  AddRuntimeMetricsHandlers(d);
  httpapi::ResponseRecorder all = Serve(d, Req("/debug/runtime-metrics?name=*"));
  EXPECT_EQ(all.code(), 200);
  for (const RuntimeMetricDesc& m : ProcessMetrics()->Descs()) {
    EXPECT_NE(all.body().find("\"" + m.name + "\": "), std::string::npos) << m.name;
  }
  const auto& descs = ProcessMetrics()->Descs();
  EXPECT_TRUE(std::is_sorted(descs.begin(), descs.end(),
                             [](const auto& a, const auto& b) { return a.name < b.name; }));
  EXPECT_NE(Serve(d, Req("/debug/")).body().find("/debug/runtime-metrics"), std::string::npos);
}

}  // namespace
}  // namespace halvern::qvweb
