/*
 * Runs a real logger against a test collector to show that after Disable records still reach the
 * taps while nothing more is uploaded.
 */
#include "logtail/taps.h"

#include <gtest/gtest.h>

#include "logtail/collector_test_util.h"
#include "logtail/logger.h"

namespace halvern::logtail {
namespace {

// Disable is for the whole process and for good: this file's only test.
TEST(TapsTest, DisableStopsUploadsButNotTaps) {
  Collector collector;
  Chan<std::string> tap(8);
  Chan<std::string> full(0);  // never has room: misses every record
  auto unregister = RegisterLogTap(tap);
  auto unregister_full = RegisterLogTap(full);
  auto lg = NewLogger({.collection = "c",
                       .private_id = *logid::NewPrivateID(),
                       .base_url = collector.URL(),
                       .skip_client_time = true,
                       .discard_stderr = true,
                       .flush_delay_fn = [] { return Duration(0); }});
  lg->Logf("before");
  EXPECT_EQ(tap.Recv(), "{\"text\":\"before\"}\n");
  // Waiting for this request before Disable matters: the uploader checks the flag before each
  // attempt and would otherwise discard the batch.
  EXPECT_EQ(collector.requests.Recv().body, "[{\"text\":\"before\"}\n]");

  Disable();
  Result<size_t> n = lg->Write("after");
  ASSERT_TRUE(n.ok());
  // Write still reports the full length of "after", so callers see no failure while uploads are
  // off.
  EXPECT_EQ(*n, 5u);
  EXPECT_EQ(tap.Recv(), "{\"text\":\"after\"}\n");
  unregister();
  lg->Logf("untapped");
  EXPECT_EQ(tap.Len(), 0u);
  EXPECT_FALSE(lg->Close());
  // Checked only after Close, when the logger has finished.
  EXPECT_EQ(collector.requests.Len(), 0u);
  unregister_full();
}

}  // namespace
}  // namespace halvern::logtail
