#include <algorithm>
#include <cmath>
#include <string>

#include "base/ascii.h"
#include "base/sprintf.h"
#include "halvern/bridge/deskstream_qos.h"

namespace halvern::bridge {
namespace {

struct BaseRow {
  int64_t pixels;
  int64_t kbps;
};
constexpr BaseRow kDeskQoSBaseTable[] = {
    {307'200, 400},     {480'000, 500},     {786'432, 800},     {921'600, 1'000},   {1'049'088, 1'100},
    {1'296'000, 1'300}, {1'440'000, 1'500}, {2'073'600, 2'073}, {2'211'840, 2'200}, {3'686'400, 3'000},
    {4'953'600, 4'000}, {8'294'400, 5'000}, {33'177'600, 12'000},
};

constexpr size_t kRttSamples = 60;
constexpr size_t kDelaySamples = 3;

}  // namespace

bool parseDeskQualityTier(std::string_view name, int32_t* tier) {
  const std::string n = ascii::Lower(ascii::TrimSpace(name));
  if (n.empty() || n == "normal" || n == "balanced") {
    *tier = kDeskTierBalanced;
  } else if (n == "low" || n == "speed" || n == "smooth") {
    *tier = kDeskTierSpeed;
  } else if (n == "best" || n == "high") {
    *tier = kDeskTierBest;
  } else {
    return false;
  }
  return true;
}

double deskTierFactor(int32_t tier) {
  switch (tier) {
    case kDeskTierSpeed: return 0.5;
    case kDeskTierBest: return 1.5;
    default: return 0.67;
  }
}

const char* deskTierName(int32_t tier) {
  switch (tier) {
    case kDeskTierSpeed: return "speed";
    case kDeskTierBest: return "best";
    default: return "balanced";
  }
}

int32_t deskMostConservativeTier(const std::vector<int32_t>& tiers) {
  int32_t out = kDeskTierBest;
  for (int32_t t : tiers) {
    if (deskTierFactor(t) < deskTierFactor(out)) out = t;
  }
  return out;
}

int64_t deskBaseBitrate(int64_t width, int64_t height) {
  const int64_t pixels = width * height;
  if (width < 1 || height < 1 || pixels < 1) return 2'073 * 1'000;
  const BaseRow* best = &kDeskQoSBaseTable[0];
  for (const BaseRow& r : kDeskQoSBaseTable) {
    if (std::llabs(r.pixels - pixels) < std::llabs(best->pixels - pixels)) best = &r;
  }
  return int64_t(std::floor(double(best->kbps) * double(pixels) / double(best->pixels) + 0.5)) * 1'000;
}

double deskBitrateFactor(std::string_view codec, double kbps) {
  const std::string c = ascii::Lower(codec);
  const double a = c == "h265" || c == "hevc" ? 0.5 : 1;
  if (kbps <= 2'000) return a + 1;
  return a / ((kbps - 2'000) * 0.001 + 1) + 1;
}

int64_t deskQualityCeilingBps(int64_t width, int64_t height, std::string_view codec, int32_t tier) {
  if (width < 1 || height < 1) return 0;
  const double base = double(deskBaseBitrate(width, height));
  const double f = deskTierFactor(tier);
  return int64_t(f * base * deskBitrateFactor(codec, f * base / 1'000));
}

// ---- delay histories ----

void deskQoSRttCalculator::update(int64_t ms) {
  if (!haveMinRTT || ms < minRTT) {
    minRTT = ms;
    haveMinRTT = true;
  }
  if (samples.size() == kRttSamples) samples.erase(samples.begin());
  samples.push_back(ms);
  if (samples.size() == kRttSamples) {
    const int64_t low = *std::min_element(samples.begin(), samples.end());
    smoothedRTT = int64_t(0.5 * double(minRTT) + 0.5 * double(low));
    haveSmoothed = true;
  }
}

bool deskQoSRttCalculator::reference(int64_t* ms) const {
  if (haveSmoothed) {
    *ms = smoothedRTT;
    return true;
  }
  if (samples.size() >= 10 && haveMinRTT) {
    *ms = minRTT;
    return true;
  }
  return false;
}

void deskQoSDelayHistory::add(int64_t ms, Time now) {
  if (ms < 0) return;
  if (!samples.empty()) {
    int64_t sum = 0;
    for (int64_t v : samples) sum += v;
    int64_t avg = sum / int64_t(samples.size());
    if (int64_t ref = 0; rtt.reference(&ref) && ref < avg) avg -= ref;
    prevAvgDelay = avg;
    havePrevAvg = true;
  }
  lastAddedAt = now;
  const int64_t v = std::max<int64_t>(ms, 10);
  rtt.update(v);
  samples.push_back(v);
  if (samples.size() > kDelaySamples) samples.erase(samples.begin());
}

int64_t deskQoSDelayHistory::steeringDelay() const {
  if (samples.empty()) return 150;
  std::vector<int64_t> sorted = samples;
  std::sort(sorted.begin(), sorted.end());
  int64_t median = sorted[sorted.size() / 2];
  if (int64_t ref = 0; rtt.reference(&ref) && ref < median) median -= ref;
  return median;
}

std::string deskQoSDelayHistory::describe(Time now) const {
  if (samples.empty()) return "none";
  std::string out = "[";
  for (size_t i = 0; i < samples.size(); ++i) out += (i ? " " : "") + std::to_string(samples[i]);
  out += "]";
  if (int64_t ref = 0; rtt.reference(&ref)) out += Sprintf("-rtt%d", ref);
  if (!lastAddedAt.IsZero()) {
    out += Sprintf(" age=%dms", std::chrono::duration_cast<std::chrono::milliseconds>(now.Sub(lastAddedAt)).count());
  }
  return out;
}

double deskQoSNextRatio(int64_t q, bool d, int64_t k, double r, double m) {
  const bool have_k = k >= 1;
  double floor_ratio = 0, step = 0;
  if (have_k) {
    floor_ratio = std::max(1'000 * r / double(k), 0.1);
    step = (double(k) + 150) * r / double(k);
  }
  if (m >= 1.5) {
    floor_ratio = have_k ? std::clamp(floor_ratio, 0.2, 0.6) : 0.6;
  } else if (m >= 0.67) {
    floor_ratio = have_k ? std::clamp(floor_ratio, 0.1, 0.335) : 0.335;
  } else {
    floor_ratio = 0.1;
  }
  double c = r;
  if (q < 50) {
    c = d ? r * 1.15 : r;
  } else if (q < 100) {
    c = d ? r * 1.1 : r;
  } else if (q < 150) {
    c = d ? r * 1.05 : r;
  } else if (q < 200) {
    c = r * 0.95;
  } else if (q < 300) {
    c = r * 0.9;
  } else if (q < 500) {
    c = r * 0.85;
  } else {
    c = r * 0.8;
  }
  if (have_k && c > step && step > r && r >= 0.5) c = step;
  if (floor_ratio > c) return floor_ratio;
  return std::min(c, m);
}

// ---- content motion ----

void deskContentState::observe(uint32_t frameCounter, bool measured, Time now) {
  const uint32_t prev = framesAtLastTick;
  framesAtLastTick = frameCounter;
  if (!measured || sampledAt.IsZero()) {
    motion = 0;
    sampledAt = now;
    return;
  }
  const double secs = std::chrono::duration<double>(now.Sub(sampledAt)).count();
  if (secs <= 0) return;
  sampledAt = now;
  const uint32_t frames = frameCounter - prev;
  motion = frames > 2 ? std::min(double(frames) / secs / 30, 1.0) : 0;
}

}  // namespace halvern::bridge
