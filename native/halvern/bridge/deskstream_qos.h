// File: halvern/bridge/deskstream_qos.h
//
// What both of the host's rate controllers share (quality tiers, the base
// bitrate of a picture size, the codec factor, the quality ceiling) and the
// quality control's own state: the per-session delay histories it steers
// TCP video on, the ratio step, the once-a-second tick's record, and the
// content motion it reads.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.h"

namespace halvern::bridge {

inline constexpr int32_t kDeskTierBalanced = 0;
inline constexpr int32_t kDeskTierSpeed = 1;
inline constexpr int32_t kDeskTierBest = 2;

// The tier of a "ctl.quality" name (trimmed, any case); false when unknown.
bool parseDeskQualityTier(std::string_view name, int32_t* tier);
double deskTierFactor(int32_t tier);
const char* deskTierName(int32_t tier);
// Of a host's tiers the one with the smallest rate factor; best for none.
int32_t deskMostConservativeTier(const std::vector<int32_t>& tiers);

int64_t deskBaseBitrate(int64_t width, int64_t height);  // bit/s
double deskBitrateFactor(std::string_view codec, double kbps);
int64_t deskQualityCeilingBps(int64_t width, int64_t height, std::string_view codec, int32_t tier);

struct deskQoSRttCalculator {
  int64_t minRTT = 0;
  bool haveMinRTT = false;
  int64_t smoothedRTT = 0;
  bool haveSmoothed = false;
  std::vector<int64_t> samples;  // at most 60, ms

  void update(int64_t ms);
  // The smoothed RTT, else the minimum once 10 samples are held; false: none.
  bool reference(int64_t* ms) const;
};

// Delay samples (ms) of one session, newest three kept.
struct deskQoSDelayHistory {
  std::vector<int64_t> samples;
  deskQoSRttCalculator rtt;
  int64_t prevAvgDelay = 0;
  bool havePrevAvg = false;
  Time lastAddedAt;

  void add(int64_t ms, Time now);
  int64_t steeringDelay() const;
  void reset() { *this = deskQoSDelayHistory{}; }
  std::string describe(Time now) const;
};

// The ratio of the base bitrate the next tick aims for.
double deskQoSNextRatio(int64_t queueMs, bool dynamic, int64_t kbps, double ratio, double maxRatio);

// The tick's record on the host (guarded by the host mutex).
struct deskQoS {
  int64_t fps = 0;  // 0: not initialised
  double ratio = 0;
  int64_t sentFPS = 0;
  Time adjustRatioAt;
  int64_t bitrateStore = 0;  // kbit/s
  uint32_t framesAtRatioTick = 0;
  bool lastDynamic = false;
  int64_t lastProduced = 0;
  uint64_t prevEvicted = 0;
  uint64_t prevGatedOut = 0;
  std::map<uint32_t, uint64_t> prevWriteBlocked;
  bool urgentCutArmed = false;
  bool prevTickSevere = false;
  bool prevViewerSevere = false;

  static deskQoS initial(double ratio) {
    deskQoS q;
    q.fps = q.sentFPS = 30;
    q.ratio = ratio;
    q.urgentCutArmed = true;
    return q;
  }
};

// How much the screen content moves (frames the encoder produced a second,
// over 30), measured only while every viewer is at the best tier on a
// confirmed direct path. Guarded by the host mutex.
struct deskContentState {
  uint32_t framesAtLastTick = 0;
  Time sampledAt;
  double motion = 0;

  void observe(uint32_t frameCounter, bool measured, Time now);
};

}  // namespace halvern::bridge
