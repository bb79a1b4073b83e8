#include "halvern/bridge/deskstream_ladder.h"

#include <algorithm>
#include <cmath>

#include "halvern/bridge/deskstream_gcc.h"
#include "halvern/bridge/deskstream_qos.h"

namespace halvern::bridge {
namespace {

struct Rung {
  double scale;
  int64_t fps;
};
constexpr Rung kLadder[kDeskLadderRungs] = {{1.0, 30}, {1.0, 20}, {1.0, 15}, {1.0, 10}, {2.0 / 3.0, 15}, {0.5, 15}};

constexpr Duration kStepDownAfter = 2 * kSecond;
constexpr Duration kStepUpAfter = 10 * kSecond;
constexpr Duration kCooldown = 15 * kSecond;

int Clamp(int rung) { return std::clamp(rung, 0, kDeskLadderRungs - 1); }

int64_t Scaled(double scale, int64_t v) {
  const int64_t s = int64_t(std::floor(scale * double(v) + 0.5)) & ~int64_t(1);
  return s < 1 ? 2 : s;
}

}  // namespace

deskRungSize deskLadderRung(int rung, int64_t baseW, int64_t baseH, int64_t qosFPS) {
  const Rung& r = kLadder[Clamp(rung)];
  const int64_t fps = Clamp(rung) == 0 && qosFPS > 0 ? qosFPS : r.fps;
  return {.width = Scaled(r.scale, baseW), .height = Scaled(r.scale, baseH), .fps = fps};
}

int64_t deskLadderNeed(int rung, int64_t baseW, int64_t baseH) {
  const deskRungSize s = deskLadderRung(rung, baseW, baseH, 0);
  return deskBaseBitrate(s.width, s.height);
}

int64_t deskAskForRung(int64_t target, int rung, int64_t baseW, int64_t baseH, const deskAskInputs& in) {
  const int64_t need = deskLadderNeed(rung, baseW, baseH);
  if (need <= 0) return target;
  const bool reduced = rung > 0 && deskLadderNeed(rung - 1, baseW, baseH) > need;
  double factor = 2;
  if (reduced) {
    factor = 2.5;
  } else if (!in.allDirect) {
    factor = 1.25;
  } else if (in.tierBest) {
    factor = 4 - in.motion;
  }
  const int64_t headroom = int64_t(std::floor(double(need) * factor));
  int64_t ask = in.proven > 0 && !in.held && in.proven < headroom ? in.proven : headroom;
  if (in.sustainedCap > 0 && in.sustainedCap < ask) ask = in.sustainedCap;
  ask = std::max({ask, need, kDeskRateFloor});
  return std::min(target, ask);
}

bool deskLadderState::evaluate(int64_t target, int64_t baseW, int64_t baseH, int64_t sustainedCap, Time now) {
  if (target < 1 || baseW < 1 || baseH < 1) return false;
  const bool tooLow = rung < kDeskLadderRungs - 1 && 0.85 * double(deskLadderNeed(rung, baseW, baseH)) > double(target);
  const int64_t prev = rung > 0 ? deskLadderNeed(rung - 1, baseW, baseH) : 0;
  const bool highEnough =
      rung > 0 && (double(target) > 1.05 * double(prev) || (sustainedCap > 0 && sustainedCap >= prev && target >= prev));
  return step(tooLow, highEnough, now);
}

bool deskLadderState::step(bool tooLow, bool highEnough, Time now) {
  if (tooLow) {
    if (belowSince.IsZero()) belowSince = now;
    if (now.Sub(belowSince) >= kStepDownAfter) {
      ++rung;
      belowSince = aboveSince = Time();
      cooldownUntil = now.Add(kCooldown);
      return true;
    }
    aboveSince = Time();
    return false;
  }
  belowSince = Time();
  if (!highEnough) {
    aboveSince = Time();
    return false;
  }
  if (aboveSince.IsZero()) aboveSince = now;
  if (now.Before(cooldownUntil) || now.Sub(aboveSince) < kStepUpAfter) return false;
  --rung;
  aboveSince = Time();
  return true;
}

}  // namespace halvern::bridge
