// File: app/ui/kit/relative_time_test.cc
#include "app/ui/kit/relative_time.h"

#include <gtest/gtest.h>

#include <cstdint>

#include "app/l10n/l10n_test_util.h"

namespace velmora::kit {
namespace {

constexpr int64_t kSecond = 1'000'000;
constexpr int64_t kMinute = 60 * kSecond;
constexpr int64_t kHour = 60 * kMinute;
constexpr int64_t kDay = 24 * kHour;

// 2024-05-01T09:30:00Z, as a UTC time.
constexpr util::Timestamp kNow{1'714'555'800 * kSecond, true};

util::Timestamp Ago(int64_t micros) { return {kNow.micros - micros, true}; }

TEST(FormatRelativeTest, EnglishAcrossEachThreshold) {
  const auto en = l10n::LocalizationsFor("en");
  ASSERT_NE(en, nullptr);
  const struct {
    int64_t ago;
    const char* want;
  } cases[] = {
      {-10 * kSecond, "just now"},  // in the future
      {0, "just now"},
      {29 * kSecond, "just now"},
      {30 * kSecond, "0m ago"},
      {45 * kSecond, "0m ago"},  // minutes start at 30 s, rounded down
      {59 * kMinute + 59 * kSecond, "59m ago"},
      {60 * kMinute, "1h ago"},
      {23 * kHour + 59 * kMinute, "23h ago"},
      {24 * kHour, "1d ago"},
      {29 * kDay + 23 * kHour, "29d ago"},
      {30 * kDay, "2024-04-01"},
      {400 * kDay, "2023-03-28"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatRelative(Ago(c.ago), *en, kNow), c.want) << c.ago;
}

TEST(FormatRelativeTest, UsesTheGivenLanguage) {
  const auto zh = l10n::LocalizationsFor("zh");
  ASSERT_NE(zh, nullptr);
  EXPECT_EQ(formatRelative(Ago(0), *zh, kNow), zh->justNow());
  EXPECT_EQ(formatRelative(Ago(5 * kMinute), *zh, kNow), zh->minutesAgo(5));
  EXPECT_EQ(formatRelative(Ago(3 * kHour), *zh, kNow), zh->hoursAgo(3));
  EXPECT_EQ(formatRelative(Ago(2 * kDay), *zh, kNow), zh->daysAgo(2));
  EXPECT_NE(zh->minutesAgo(5), l10n::LocalizationsFor("en")->minutesAgo(5));
}

TEST(FormatRelativeTest, DateIsInThePointsOwnZone) {
  const auto en = l10n::LocalizationsFor("en");
  ASSERT_NE(en, nullptr);
  const util::Timestamp utc_point = Ago(60 * kDay);
  const util::Timestamp local_point = utc_point.AsLocal();
  EXPECT_EQ(formatRelative(utc_point, *en, kNow), QString::fromStdString(utc_point.ToIso().substr(0, 10)));
  EXPECT_EQ(formatRelative(local_point, *en, kNow), QString::fromStdString(local_point.ToIso().substr(0, 10)));
  // The elapsed time does not depend on how either instant is shown.
  EXPECT_EQ(formatRelative(Ago(2 * kHour).AsLocal(), *en, kNow.AsLocal()), "2h ago");
  EXPECT_EQ(formatRelative(Ago(2 * kHour), *en, kNow.AsLocal()), "2h ago");
}

}  // namespace
}  // namespace velmora::kit
