// File: halvern/bridge/deskstream_cursor.h
//
// The remote pointer as a side channel of the desk control connection. A
// viewer that draws the pointer itself gets each shape once, as a PNG named
// by a 63-bit id, and then only position and visibility; while any viewer
// wants the pointer in its video the capturer draws it there ("composite")
// and no cursor message goes out.
//
// Host: the capturer reports through Bridge::OnDeskCursor; one cursor task
// per host is the only sender of "ctl.cursor", woken through the host's
// cursorWake. Lock order: a host's cursorMu and its session mutex are never
// held together; a session's hidMu is taken alone.
// Viewer: each "ctl.cursor" updates the session's cursor record and the app
// host's CursorListener gets a change note; it fetches the image with
// Bridge::DeskStreamCursor.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/time.h"
#include "types/wire/codec.h"

namespace halvern::bridge {

class Bridge;
class CursorListener;
struct deskSession;
struct deskStreamHost;
struct deskViewerSession;

inline constexpr int kDeskCursorMaxSide = 512;
inline constexpr size_t kDeskCursorMaxData = 98'304;  // Base64 characters
inline constexpr size_t kDeskCursorCacheShapes = 32;  // host shape cache, viewer shape map
inline constexpr size_t kDeskCursorSessionIDs = 32;   // shape ids remembered per host session
inline constexpr size_t kDeskCursorViewerGeom = 256;
inline constexpr Duration kDeskCursorMoveThrottle = std::chrono::milliseconds(100);
inline constexpr Duration kDeskCursorSelfWindow = std::chrono::milliseconds(300);
inline constexpr Duration kDeskCursorReqSpacing = std::chrono::seconds(1);
inline constexpr Duration kDeskCursorWriteTimeout = std::chrono::seconds(2);

// The metadata of one capturer report (bitmap pixels unless said otherwise).
struct deskCursorMeta {
  int64_t W = 0, H = 0, HotX = 0, HotY = 0;
  int64_t PointW = 0, PointH = 0, PointHotX = 0, PointHotY = 0;  // display points
  int64_t X = 0, Y = 0;
  bool Visible = false;
};
HV_WIRE_DECLARE(deskCursorMeta);

// The newest pointer state waiting on the host; pixels are BGRA, straight
// alpha, empty when only position and visibility changed.
struct deskCursorState {
  int64_t id = 0;
  int64_t w = 0, h = 0, hotX = 0, hotY = 0;
  int64_t pw = 0, ph = 0, phx = 0, phy = 0;
  std::vector<uint8_t> pixels;
  int64_t x = 0, y = 0;
  bool visible = false;
};

// One encoded shape.
struct deskCursorShape {
  int64_t id = 0;
  int64_t w = 0, h = 0, hotX = 0, hotY = 0;
  int64_t pw = 0, ph = 0, phx = 0, phy = 0;
  std::string base64PNG;
};

// "ctl.cursor".
struct deskCtlCursor {
  std::string t = "ctl.cursor";
  int64_t id = 0;
  int64_t w = 0, h = 0, hotX = 0, hotY = 0;
  std::string data;
  int64_t pw = 0, ph = 0, phx = 0, phy = 0;
  int64_t x = 0, y = 0;
  bool self = false;
  bool visible = false;
};
HV_WIRE_DECLARE(deskCtlCursor);

// A session's record of the pointer as the cursor task last sent it. Only
// the cursor task touches it.
struct deskSessionCursor {
  std::set<int64_t> ids;  // shapes this viewer holds
  int64_t lastShapeID = 0;
  bool lastVisible = false;
};

// ---- host ----

// FNV-1a 64 of bytes, continuing from hash.
uint64_t deskFNV1a64(std::span<const uint8_t> bytes, uint64_t hash = 0xcbf29ce484222325ULL);
// FNV-1a 64 over the bitmap, then the hotspot column and row (low 32 bits,
// least significant byte first), with the top bit cleared.
int64_t deskCursorID(std::span<const uint8_t> bgra, int64_t hot_x, int64_t hot_y);
// The state's bitmap as a best-compression RGBA PNG in Base64.
Result<deskCursorShape> encodeDeskCursorPNG(const deskCursorState& st);
// A capturer report; a rejected one changes nothing.
void noteDeskCursor(Bridge& b, deskStreamHost& h, std::span<const uint8_t> bgra, std::string_view meta);
// The cursor task's work while woken: pending hides and states out.
void deskCursorPump(Bridge& b, const std::shared_ptr<deskStreamHost>& h);
void broadcastDeskCursor(Bridge& b, deskStreamHost& h, std::map<int64_t, deskCursorShape>& cache,
                         const deskCursorState& st);
void broadcastDeskCursorHide(Bridge& b, deskStreamHost& h);
// Whether the capturer draws the pointer: only while some viewer does not.
void deskApplyCursorPolicy(Bridge& b, deskStreamHost& h);
void serveDeskCursorReq(Bridge& b, deskStreamHost& h, deskSession& s);

// ---- viewer ----

struct deskViewerCursor {
  int64_t id = 0;
  int64_t x = 0, y = 0;
  bool visible = false;
  bool have = false;
};
struct deskViewerCursorShape {
  int64_t w = 0, h = 0, hotX = 0, hotY = 0;
  int64_t pw = 0, ph = 0, phx = 0, phy = 0;
  std::string base64PNG;
};

// The checks of a received shape, down to the PNG header's size.
Result<deskViewerCursorShape> decodeDeskCursorShape(const deskCtlCursor& m);
void handleViewerCursor(deskViewerSession& s, std::string_view line);
void viewerApplyCursor(deskViewerSession& s, const deskCtlCursor& m);
void requestViewerCursorResend(deskViewerSession& s);
// The change note for the app host, never with the image (self: the
// pointer stands where this viewer put it, so no position).
std::string snapshotDeskViewerCursor(deskViewerSession& s, bool self);

// What the cursor code reaches in the bridge.
}  // namespace halvern::bridge
