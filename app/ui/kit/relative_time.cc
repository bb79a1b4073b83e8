// File: app/ui/kit/relative_time.cc
#include "app/ui/kit/relative_time.h"

#include <cstdint>

namespace velmora::kit {
namespace {

constexpr int64_t kMicrosPerSecond = 1'000'000;
constexpr int64_t kMicrosPerMinute = 60 * kMicrosPerSecond;

}  // namespace

QString formatRelative(const util::Timestamp& point, const l10n::AppLocalizations& texts,
                       const util::Timestamp& now) {
  const int64_t elapsed = now.micros - point.micros;
  if (elapsed < 30 * kMicrosPerSecond) return texts.justNow();
  const int64_t minutes = elapsed / kMicrosPerMinute;
  if (minutes < 60) return texts.minutesAgo(static_cast<int>(minutes));
  const int64_t hours = minutes / 60;
  if (hours < 24) return texts.hoursAgo(static_cast<int>(hours));
  const int64_t days = hours / 24;
  if (days < 30) return texts.daysAgo(static_cast<int>(days));
  return QString::fromStdString(point.ToIso().substr(0, 10));
}

}  // namespace velmora::kit
