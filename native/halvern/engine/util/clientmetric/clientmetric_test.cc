#include "util/clientmetric/clientmetric.h"

#include <gtest/gtest.h>

#include <atomic>

#include "metrics/metricstest/metricstest.h"
#include "qvtime/fake_clock.h"
#include "runtime/task.h"
#include "types/wire/codec.h"
#include "util/clientmetric/aggregate.h"
#include "util/clientmetric/metric_update.h"

namespace halvern::clientmetric {
namespace {

class ClientmetricTest : public ::testing::Test {
 protected:
  std::shared_ptr<qvtime::FakeClock> clock_ = qvtime::FakeClock::New();
  Registry reg_{clock_};
};

TEST_F(ClientmetricTest, DeltaRecordsAreByteExact) {
  Metric* idle = reg_.NewCounter("idle");  // never changes: never sent, no wire number
  Metric* x = reg_.NewCounter("x");
  Metric* g = reg_.NewGauge("g");
  Metric* late = reg_.NewCounter("late");
  EXPECT_EQ(reg_.EncodeLogTailMetricsDelta(), "");

  clock_->Advance(15 * kSecond);
  x->Set(3);
  g->Set(-1);
  EXPECT_EQ(reg_.EncodeLogTailMetricsDelta(), "N02xS0206N0egauge_gS0401");

  clock_->Advance(15 * kSecond);
  x->Add(300);
  g->Add(-1);  // a decrease is a negative increment
  EXPECT_EQ(reg_.EncodeLogTailMetricsDelta(), "I02d804I0401");

  // The first metric to change after those gets the next wire number.
  clock_->Advance(15 * kSecond);
  late->Add(1);
  EXPECT_EQ(reg_.EncodeLogTailMetricsDelta(), "N08lateS0602");
  EXPECT_EQ(idle->Value(), 0);
}

TEST_F(ClientmetricTest, DeltaIntervalAndChangesThatCancel) {
  Metric* x = reg_.NewCounter("x");
  x->Add(1);
  EXPECT_EQ(reg_.EncodeLogTailMetricsDelta(), "N02xS0202");

  x->Add(1);
  clock_->Advance(15 * kSecond - kNanosecond);
  EXPECT_EQ(reg_.EncodeLogTailMetricsDelta(), "") << "within 15 s of the last encoding";
  clock_->Advance(kNanosecond);
  EXPECT_EQ(reg_.EncodeLogTailMetricsDelta(), "I0202") << "the skipped call must not have moved the interval";

  // A change undone before the next encoding is not sent, but the encoding
  // still counts for the interval.
  clock_->Advance(15 * kSecond);
  x->Add(5);
  x->Add(-5);
  EXPECT_EQ(reg_.EncodeLogTailMetricsDelta(), "");
  x->Add(1);
  clock_->Advance(14 * kSecond);
  EXPECT_EQ(reg_.EncodeLogTailMetricsDelta(), "");
  clock_->Advance(kSecond);
  EXPECT_EQ(reg_.EncodeLogTailMetricsDelta(), "I0202");
}

TEST_F(ClientmetricTest, NameIsRepeatedOnlyAfterMoreThanFourHours) {
  Metric* x = reg_.NewCounter("x");
  x->Set(1);
  EXPECT_EQ(reg_.EncodeLogTailMetricsDelta(), "N02xS0202");  // named at t0

  clock_->Advance(4 * kHour);
  x->Add(1);
  EXPECT_EQ(reg_.EncodeLogTailMetricsDelta(), "I0202") << "exactly 4 h is not more than 4 h";

  // Unchanged metrics are not renamed however long they wait; the next
  // change is a name and a set, never an increment.
  clock_->Advance(kNanosecond);
  EXPECT_EQ(reg_.EncodeLogTailMetricsDelta(), "");
  clock_->Advance(15 * kSecond);
  x->Add(1);
  EXPECT_EQ(reg_.EncodeLogTailMetricsDelta(), "N02xS0206");
}

TEST_F(ClientmetricTest, ValueFunctionsAndSlotsAcrossBlocks) {
  int64_t external = 0;
  Metric* f = reg_.NewCounterFunc("f", [&] { return external; });
  std::vector<Metric*> many;
  for (int i = 0; i < 600; ++i) many.push_back(reg_.NewGauge("m" + std::to_string(i)));
  for (int i = 0; i < 600; ++i) many[i]->Set(i);
  for (int i = 0; i < 600; ++i) ASSERT_EQ(many[i]->Value(), i) << "slot shared between metrics " << i;

  external = 7;
  EXPECT_EQ(f->Value(), 7);
  std::string delta = reg_.EncodeLogTailMetricsDelta();
  EXPECT_EQ(delta.substr(0, 7), "N02fS02") << delta;
}

TEST_F(ClientmetricTest, MetricsAndPrometheusTextInByteOrder) {
  reg_.NewCounter("a")->Add(2);
  reg_.NewGauge("B")->Set(-5);
  reg_.NewCounterFunc("_f", [] { return int64_t{9}; });
  EXPECT_FALSE(reg_.HasPublished("c"));
  Metric* c = reg_.NewUnpublished("c", Type::kCounter);
  EXPECT_FALSE(reg_.HasPublished("c"));
  c->Publish();
  EXPECT_TRUE(reg_.HasPublished("c"));

  auto list = reg_.Metrics();
  std::vector<std::string> names;
  for (Metric* m : *list) names.push_back(m->Name());
  EXPECT_EQ(names, (std::vector<std::string>{"B", "_f", "a", "c"}));
  EXPECT_EQ(reg_.Metrics(), list) << "unchanged registry: the cached list is shared";

  std::string text;
  reg_.WritePrometheusExpositionFormat(text);
  EXPECT_EQ(text,
            "# TYPE B gauge\nB -5\n"
            "# TYPE _f counter\n_f 9\n"
            "# TYPE a counter\na 2\n"
            "# TYPE c counter\nc 0\n");
  metricstest::ParseResult parsed = metricstest::ParseWithPrometheusClient(text);
  if (!parsed.available) GTEST_SKIP() << "python3-prometheus-client is not installed (scripts/setup installs it)";
  ASSERT_TRUE(parsed.ok) << parsed.output;
  EXPECT_NE(parsed.output.find("B {} -5.0"), std::string::npos) << parsed.output;
}

using ClientmetricDeathTest = ClientmetricTest;

TEST_F(ClientmetricDeathTest, ProgrammingErrorsStopTheProcess) {
  reg_.NewCounter("x");
  Metric* f = reg_.NewCounterFunc("f", [] { return int64_t{0}; });
  EXPECT_DEATH(reg_.NewCounter(""), R"(illegal metric name "" \(index -1\))");
  EXPECT_DEATH(reg_.NewGauge("a-b"), R"(illegal metric name "a-b" \(index 1\))");
  EXPECT_DEATH(reg_.NewUnpublished("ok\n", Type::kGauge), R"(illegal metric name "ok\\n" \(index 2\))");
  EXPECT_DEATH(reg_.NewGauge("x"), "duplicate metric x");
  EXPECT_DEATH(f->Add(1), R"(Add\(\) called on metric with value function)");
  EXPECT_DEATH(f->Set(1), R"(Set\(\) called on metric with value function)");
}

TEST_F(ClientmetricTest, UpdatesFromOutsideNeverAbort) {
  reg_.NewGauge("a_gauge");
  reg_.NewCounterFunc("a_func", [] { return int64_t{0}; });
  struct Case {
    MetricUpdate u;
    std::string err;
  };
  const Case cases[] = {
      {{"", "counter", 1, ""}, R"(illegal metric name "" (index -1))"},
      {{"a-b", "counter", 1, ""}, R"(illegal metric name "a-b" (index 1))"},
      {{"a_gauge", "counter", 1, ""}, R"(metric "a_gauge" exists with another type)"},
      {{"a_func", "counter", 1, ""}, R"(metric "a_func" has a value function)"},
      {{"n", "histogram", 1, ""}, R"(unknown metric type "histogram")"},
      {{"n", "counter", 1, "mul"}, R"(unknown metric op "mul")"},
  };
  for (const Case& c : cases) EXPECT_EQ(ApplyUpdate(reg_, c.u).Message(), c.err) << c.u.Name;
  EXPECT_FALSE(reg_.HasPublished("n"));

  MetricUpdate u;
  ASSERT_FALSE(wire::Unmarshal(R"({"name":"a_gauge","type":"gauge","value":-4,"op":"set"})", &u));
  ASSERT_FALSE(ApplyUpdate(reg_, u));
  EXPECT_EQ(reg_.GetOrCreate("a_gauge", Type::kGauge).value()->Value(), -4);
}

TEST_F(ClientmetricTest, ConcurrentUpdatesOfOneNewNameShareOneMetric) {
  constexpr int kTasks = 8, kAdds = 100;
  {
    TaskGroup g;
    for (int i = 0; i < kTasks; ++i) {
      g.Go("update", [&] {
        for (int j = 0; j < kAdds; ++j) EXPECT_FALSE(ApplyUpdate(reg_, {"from_outside", "counter", 1, ""}));
      });
    }
  }
  ASSERT_EQ(reg_.Metrics()->size(), 1u);
  EXPECT_EQ(reg_.Metrics()->front()->Value(), kTasks * kAdds);
}

TEST(AggregateCounterTest, RegisterResetsOnlyNewMembers) {
  AggregateCounter agg;
  EXPECT_EQ(agg.Value(), 0);
  std::atomic<int64_t> a{5}, b{7};
  agg.Register(&a);
  EXPECT_EQ(a.load(), 0) << "a new member starts from 0";
  a += 3;
  agg.Register(&a);
  agg.Register(&b);
  b += 4;
  EXPECT_EQ(agg.Value(), 7) << "registering a member again must not reset it";

  agg.UnregisterAll();
  EXPECT_EQ(agg.Value(), 0);
  EXPECT_EQ(a.load(), 3);

  Registry reg(qvtime::FakeClock::New());
  Metric* m = reg.NewCounterFunc("magicsock_send_udp", [&agg] { return agg.Value(); });
  agg.Register(&a);
  a += 2;
  EXPECT_EQ(m->Value(), 2);
}

}  // namespace
}  // namespace halvern::clientmetric
