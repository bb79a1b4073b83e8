// File: host/halvern/desk/capture/capture_rules.h
//
// The pure rules of desk capture: the configuration the bridge sends, the
// encoded picture size, the frame-rate pacer, and the documents handed back
// (capturer information, display list, frame and pointer metadata). Nothing
// here touches X or the encoder, so each rule is tested on its own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace velmora::desk {

// Errors the bridge sees: domain "DeskCapturer", a small code, the text.
class CaptureError : public halvern::ErrorImpl {
 public:
  CaptureError(int code, std::string text) : code_(code), text_(std::move(text)) {}
  std::string Message() const override { return text_; }
  int code() const { return code_; }
  static constexpr std::string_view kDomain = "DeskCapturer";

 private:
  int code_;
  std::string text_;
};
halvern::Error CaptureFailure(int code, std::string text);
// The code of a CaptureError, or -1 for any other error.
int CaptureErrorCode(const halvern::Error& err);

inline constexpr int kDefaultMaxFPS = 30;
inline constexpr int kDefaultBitrate = 3110400;

struct CaptureConfig {
  int max_fps = kDefaultMaxFPS;
  int initial_bitrate = kDefaultBitrate;
  int64_t display_id = 0;  // 0: no choice
  std::string codec = "h264";
};
// An absent or undecodable text (a key of the wrong type included) gives
// every default; this is no failure.
CaptureConfig DecodeCaptureConfig(std::string_view text);

// "hevc" for "hevc", "h265", "h.265" in any case; "h264" for all else.
std::string NormalizeCodec(std::string_view codec);

struct Size {
  int width = 0;
  int height = 0;
  bool operator==(const Size&) const = default;
};
// The encoded size for a display of the given points: at most 1920 × 1080
// keeping the aspect, multiples of 16, never below 16.
Size EncodedSize(int width, int height);
struct Rect {
  int x = 0, y = 0, width = 0, height = 0;
};
// Changed rectangles that overlap the monitor with width and height above 0.
int CountDirty(const std::vector<Rect>& changed, const Rect& monitor);

// A size asked for mid-session: each side down to a multiple of 16, at least 16.
Size RequestedSize(int width, int height);

// Admits frames on a grid of 1/fps seconds; a frame one interval or more
// late restarts the grid from its own time.
class Pacer {
 public:
  // True when the frame at `now` (seconds) is to be dropped. A forced
  // frame is always kept and leaves the schedule alone.
  bool ShouldDrop(double now, int max_fps, bool forced);
  void Reset() { next_due_ = 0; }
  double next_due() const { return next_due_; }

 private:
  double next_due_ = 0;  // 0: no schedule yet
};

// Seconds the capture thread sleeps after a tick at `now`, given the
// pacer's next due moment and whether that tick advanced it: until the due
// moment (at once when the work overran it), never past one poll interval
// (1/60 s, 1/120 s above 60 fps) so that forced key frames are not held.
// A tick that did not reach the pacer waits the poll interval.
double NextTickDelay(double now, double next_due, bool advanced, int max_fps);

struct CapturerInfo {
  Size size;
  std::string codec;
  std::vector<std::string> encode_codecs;
  double scale_factor = 1;
  Size points;
  bool ltr = false;
  int64_t display_id = 0;
};
// What the viewer's statistics name this capturer.
inline constexpr const char* kCaptureSource = "x11";
std::string CapturerInfoJSON(const CapturerInfo& info);

struct DisplayInfo {
  int64_t id = 0;
  std::string name;
  int width = 0;
  int height = 0;
  bool primary = false;
};
std::string DisplayListJSON(const std::vector<DisplayInfo>& displays);
// The display whose id is `wanted`, else (0, unknown) the first; null when
// the list is empty.
const DisplayInfo* SelectDisplay(const std::vector<DisplayInfo>& displays, int64_t wanted);

struct FrameMeta {
  bool key = false;
  int64_t time_us = 0;
  uint32_t seq = 0;
  bool recovery = false;
  std::optional<int> dirty;  // absent: the dirty area is unknown
};
std::string FrameMetaJSON(const FrameMeta& meta);
// Frame numbers never carry 0: 4294967295 is followed by 1.
uint32_t NextFrameSeq(uint32_t seq);

struct CursorGeometry {
  int w = 0, h = 0, hot_x = 0, hot_y = 0;
  int pw = 0, ph = 0, phx = 0, phy = 0;
  bool operator==(const CursorGeometry&) const = default;
};
std::string CursorMetaJSON(const CursorGeometry& g, int64_t x, int64_t y);

}  // namespace velmora::desk
