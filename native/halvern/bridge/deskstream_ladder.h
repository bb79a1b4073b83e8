// File: halvern/bridge/deskstream_ladder.h
//
// The six-rung ladder that trades picture size and frame rate for bitrate,
// and the ask for the encoder at a rung: what the rung needs with a
// headroom for the path and the viewers' tiers, bounded by the proven rate,
// the relay cap and the target.
#pragma once

#include <cstdint>

#include "base/time.h"

namespace halvern::bridge {

inline constexpr int kDeskLadderRungs = 6;

struct deskRungSize {
  int64_t width = 0, height = 0, fps = 0;
};
// The size and frame rate of a rung (clamped to 0..5) for a base size; at
// rung 0 a positive qosFPS replaces 30.
deskRungSize deskLadderRung(int rung, int64_t baseW, int64_t baseH, int64_t qosFPS);
// The base bitrate of the rung's size.
int64_t deskLadderNeed(int rung, int64_t baseW, int64_t baseH);

struct deskAskInputs {
  int64_t proven = 0;
  int64_t sustainedCap = 0;
  bool held = false;
  bool allDirect = false;
  bool tierBest = false;
  double motion = 0;
};
int64_t deskAskForRung(int64_t target, int rung, int64_t baseW, int64_t baseH, const deskAskInputs& in);

// Guarded by the host mutex.
struct deskLadderState {
  int rung = 0;
  Time belowSince;
  Time aboveSince;
  Time cooldownUntil;

  // The rung for a target; true when it changed.
  bool evaluate(int64_t target, int64_t baseW, int64_t baseH, int64_t sustainedCap, Time now);
  bool step(bool tooLow, bool highEnough, Time now);
};

}  // namespace halvern::bridge
