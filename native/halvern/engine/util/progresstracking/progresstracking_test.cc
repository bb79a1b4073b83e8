#include "util/progresstracking/progresstracking.h"

#include <gtest/gtest.h>

#include <vector>

#include "qvtime/fake_clock.h"

namespace halvern::progresstracking {
namespace {

// Gives one byte per read.
class ByteSource final : public httpapi::Body {
 public:
  explicit ByteSource(int n) : left_(n) {}
  Result<size_t> Read(std::span<uint8_t> buf) override {
    if (left_ == 0) return Error::New("EOF");
    left_--;
    buf[0] = 'x';
    return size_t{1};
  }
  Error Close() override { return Error(); }

 private:
  int left_;
};

TEST(ProgressTrackingTest, ReportsFirstReadThenOncePerIntervalAndAtTheEnd) {
  auto clock = qvtime::FakeClock::New();
  std::vector<std::pair<int64_t, bool>> calls;
  Reader r(std::make_shared<ByteSource>(5), kSecond, [&](int64_t n, const Error& e) { calls.push_back({n, !!e}); },
           clock);
  uint8_t b[4];
  ASSERT_TRUE(r.Read(b).ok());  // first read: reported
  ASSERT_TRUE(r.Read(b).ok());  // within the interval: not
  clock->Advance(kSecond);
  ASSERT_TRUE(r.Read(b).ok());  // exactly one interval: not yet
  clock->Advance(kMillisecond);
  ASSERT_TRUE(r.Read(b).ok());  // beyond it: reported
  ASSERT_TRUE(r.Read(b).ok());
  EXPECT_FALSE(r.Read(b).ok());  // the end: reported with its error
  const std::vector<std::pair<int64_t, bool>> want = {{1, false}, {4, false}, {5, true}};
  EXPECT_EQ(calls, want);
  EXPECT_EQ(r.totalRead(), 5);
}

}  // namespace
}  // namespace halvern::progresstracking
