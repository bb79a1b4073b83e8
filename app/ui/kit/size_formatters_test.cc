// File: app/ui/kit/size_formatters_test.cc
#include "app/ui/kit/size_formatters.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>

namespace velmora::kit {
namespace {

TEST(FormatBytesTest, StepsThroughUnitsAtTheirBoundaries) {
  constexpr int64_t kTiB = int64_t{1} << 40;
  const struct {
    int64_t bytes;
    const char* want;
  } cases[] = {
      {0, "0 B"},
      {1023, "1023 B"},
      {-5, "-5 B"},
      {-5000, "-5000 B"},
      {1024, "1.0 KB"},
      {1536, "1.5 KB"},
      {102'399, "100.0 KB"},  // 99.999 rounds up but keeps its decimal
      {102'400, "100 KB"},
      {1'048'575, "1024 KB"},  // just short of 1 MB stays in KB
      {1'048'576, "1.0 MB"},
      {1'000'000'000, "954 MB"},
      {kTiB, "1.0 TB"},
      {kTiB * 1024, "1024 TB"},  // nothing above TB
      {INT64_MAX, "8388608 TB"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatBytes(c.bytes), c.want) << c.bytes;
}

TEST(FormatRateValueTest, PicksUnitAndDecimalsByRange) {
  const struct {
    double rate;
    const char* want;
  } cases[] = {
      {0, "0 B"},
      {-1, "0 B"},
      {std::nan(""), "0 B"},
      {0.04, "0.0 B"},
      {9.99, "10.0 B"},  // below 10, so one decimal even when it rounds to 10
      {10, "10 B"},
      {1023.6, "1024 B"},
      {1024, "1.0 KB"},
      {1'048'575, "1024.0 KB"},
      {1'048'576, "1.0 MB"},
      {1'073'741'823, "1024.0 MB"},
      {1'073'741'824, "1.00 GB"},
      {1.5e12, "1396.98 GB"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatRateValue(c.rate), c.want) << c.rate;
}

}  // namespace
}  // namespace velmora::kit
