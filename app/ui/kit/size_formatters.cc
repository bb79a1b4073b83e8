// File: app/ui/kit/size_formatters.cc
#include "app/ui/kit/size_formatters.h"

#include <array>
#include <cstdint>

namespace velmora::kit {
namespace {

constexpr int64_t kStepBytes = 1024;
constexpr double kStep = kStepBytes;

QString WithUnit(double value, int decimals, const char* unit) {
  return QString::number(value, 'f', decimals) + ' ' + QLatin1String(unit);
}

}  // namespace

QString formatBytes(int64_t bytes) {
  if (bytes < kStepBytes) return QString::number(bytes) + QLatin1String(" B");
  static constexpr std::array<const char*, 4> kUnits = {"KB", "MB", "GB", "TB"};
  double value = static_cast<double>(bytes) / kStep;
  size_t unit = 0;
  while (value >= kStep && unit + 1 < kUnits.size()) {
    value /= kStep;
    ++unit;
  }
  return WithUnit(value, value < 100 ? 1 : 0, kUnits[unit]);
}

QString formatRateValue(double bytes_per_second) {
  const double x = bytes_per_second;
  // Written as "not above zero" so that a NaN rate also reads as idle.
  if (!(x > 0)) return QStringLiteral("0 B");
  if (x < 10) return WithUnit(x, 1, "B");
  if (x < kStep) return WithUnit(x, 0, "B");
  if (x < kStep * kStep) return WithUnit(x / kStep, 1, "KB");
  if (x < kStep * kStep * kStep) return WithUnit(x / (kStep * kStep), 1, "MB");
  return WithUnit(x / (kStep * kStep * kStep), 2, "GB");
}

}  // namespace velmora::kit
