// File: app/ui/desk/desk_geometry.h
//
// The desk viewer's arithmetic, free of widgets: where the host's picture
// sits in the view and how local points map to host pixels, mouse button
// wire numbers, the host pointer's edge snap, the remote cursor's box,
// scroll and trackpad accumulation, the trackpad gesture's mode, zoom and
// pan with their bounds and the fling, the Command/Control swap and the
// lock mask of key messages, and the window's fitting pass.
//
// Positions in the view are logical pixels; host positions are pixels of
// the host's input space, fractions allowed.
#pragma once

#include <QPoint>
#include <QPointF>
#include <QRectF>
#include <QSize>
#include <QSizeF>

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmora::desk {

// --- Video rectangle and pointer mapping -----------------------------------

// The host picture scaled uniformly into view and centred; none when
// either size has a side of 0 or less.
std::optional<QRectF> videoRectIn(QSizeF host, QSizeF view);

// local to host pixels. Without clamp a point more than one logical pixel
// outside the picture is none; with clamp every point maps to the nearest
// host pixel. Within the picture the result lies in 0 … size − 1.
std::optional<QPointF> mapToHostPixels(bool clamp, QSizeF host, QPointF local, QSizeF view);

// Pointer button bits as the viewer keeps them.
inline constexpr int kPrimaryButton = 0x01;
inline constexpr int kSecondaryButton = 0x02;
inline constexpr int kMiddleButton = 0x04;
inline constexpr int kBackButton = 0x08;
inline constexpr int kForwardButton = 0x10;

// The wire number of a press: the first of secondary, middle, back, forward
// held gives 1 … 4, otherwise 0.
int pressWireButton(int buttons);
// The wire number of a release from previous to now: the press rule over
// the released bits, or over previous when none was released.
int wireButtonForUp(int previous, int now);

struct ButtonTransition {
  int btn = 0;
  bool down = false;
  bool operator==(const ButtonTransition&) const = default;
};
// Per bit from primary to forward: a down for each newly set, an up for each
// newly cleared.
std::vector<ButtonTransition> mouseBtnTransitions(int from, int to);

// The point moved onto the one edge strictly nearest to it; unchanged on a
// tie or for an empty size.
QPointF nearestHostEdge(QPointF point, QSizeF host);

// The pan after the pointer moved from last to global.
QPointF deskPanFromGlobalMotion(QPointF global, QPointF pan, QPointF last);

// --- Remote cursor ---------------------------------------------------------

struct DeskCursorPlacement {
  double left = 0, top = 0, width = 0, height = 0;
  bool operator==(const DeskCursorPlacement&) const = default;
};
// Shapes are drawn at three quarters of their point size; none for a side
// below 1.
std::optional<DeskCursorPlacement> placeRemoteCursor(QPointF position, double hotX, double hotY, double height,
                                                     double width);

// --- Wheel and trackpad ----------------------------------------------------

// Turns deltas into whole steps, keeping the remainders for the next call.
class ScrollLineAccumulator {
 public:
  explicit ScrollLineAccumulator(double step) : step_(step) {}
  // The whole steps (truncated towards zero) now due, or none.
  std::optional<QPointF> add(QPointF delta);

 private:
  double step_;
  double rx_ = 0, ry_ = 0;
};

enum class DeskTrackpadMode { kPending, kRemoteScroll, kLocalPan, kLocalZoom };

// What an undecided gesture becomes after this update.
DeskTrackpadMode nextDeskTrackpadMode(QPointF cumulativePan, DeskTrackpadMode mode, bool altHeld, double scale,
                                      double startZoom);

struct DeskPanZoom {
  QPointF pan;
  double zoom = 1.0;
};
inline constexpr double kMinZoom = 1.0;
inline constexpr double kMaxZoom = 4.0;

// A pinch: the content point under the fingers' start stays under them.
DeskPanZoom deskTrackpadZoom(QPointF viewCentre, QPointF cumulativePan, QPointF focal, QPointF startPan, double scale,
                             double startZoom);
// A clearly vertical or horizontal delta loses its other axis.
QPointF filterTrackpadAxis(QPointF delta);
// The larger axis alone; ties go to the vertical.
QPointF dominantScrollAxis(QPointF delta);

struct FlingStep {
  QPointF velocity;           // decayed, not truncated
  std::optional<QPoint> step;  // none: the fling is over
};
FlingStep trackpadFlingStep(QPointF velocity);

// Zoom steps of 1.25 in or 0.8 out within 1 … 4; the pan is kept, zero at 1.
DeskPanZoom deskStepZoom(QPointF pan, bool zoomIn, double zoom);
// Control with the wheel: zooms about the pointer (dy up zooms in).
DeskPanZoom deskCtrlWheelZoom(QPointF pan, double zoom, double dy, QPointF viewCentre, QPointF pointer);

// The largest pan on each axis at zoom, so the zoomed picture leaves no gap
// a smaller pan would close.
QPointF deskPanBounds(QSizeF host, QSizeF view, double zoom);
QPointF clampDeskPan(QPointF pan, double maxX, double maxY);

enum class DeskZoomAction { kZoomIn, kZoomOut, kReset };
// The key and the held logical modifiers of a press (not a repeat or release).
struct ZoomKeyPress {
  int key = 0;  // Qt::Key
  bool keypad = false;
  bool command = false, alt = false, shift = false, control = false;
};
std::optional<DeskZoomAction> deskZoomShortcut(const ZoomKeyPress& press);

// --- Keys ------------------------------------------------------------------

inline constexpr uint32_t kKeyboardPage = 0x70000;
inline constexpr uint32_t kUsageCapsLock = 57;
inline constexpr uint32_t kUsageLeftCtrl = 224, kUsageLeftShift = 225, kUsageLeftAlt = 226, kUsageLeftGui = 227;
inline constexpr uint32_t kUsageRightCtrl = 228, kUsageRightGui = 231;

inline constexpr int kLockCaps = 0x1, kLockNum = 0x2, kLockScroll = 0x4;

bool isModifierUsage(uint32_t usage);
// "ctrl", "shift", "alt" or "cmd"; empty for a key that is no modifier.
std::string modifierName(uint32_t usage);
// Left and right Control with GUI; the usage page is kept.
uint32_t swapCmdCtrlUsage(uint32_t usage);
bool hostIsApple(std::string_view os);
// Whether Command and Control trade places towards a host of that OS in the
// automatic mode: exactly for Apple hosts, so that this viewer's Control
// reaches a Mac as Command.
bool shouldSwapCmdCtrl(std::string_view os);
// Keys first, then modifiers, each ascending.
std::vector<uint32_t> orderKeyReleases(const std::set<uint32_t>& usages);
int deskLockMask(bool caps, bool num, bool scroll);

// --- Window fitting --------------------------------------------------------

// The primary screen's visible area, as the fitting pass uses it.
struct FitWorkArea {
  double x = 0, y = 0;
  double maxWidth = 0, maxHeight = 0;  // largest window: visible − 4
  double fitWidth = 0, fitHeight = 0;  // largest fitting content: visible − 12
  // None unless both sides are above 0.
  static std::optional<FitWorkArea> FromVisible(double x, double y, double width, double height);
};

// The window position centring a window of size in the area, kept inside it.
QPointF centerInside(const FitWorkArea& area, QSizeF size);

// One resize pass of the fitting.
struct FitPass {
  QSizeF want;        // the content aimed at
  QSizeF newOuter;    // the window size to take
  bool resize = false;
  std::optional<QPointF> moveTo;  // where to put the window, if anywhere
  bool settled = false;           // shrunk to the work area: final
  std::vector<std::string> flags;
};
FitPass planFitPass(QSizeF outer, QSizeF content, QSizeF video, const std::optional<FitWorkArea>& area,
                    QPointF position);

// Content within 1.5 pixels of the video on both sides.
bool fitMatches(QSizeF content, QSizeF video);

// "vid=WxH+X+Y": where the video shows inside content, rounded.
std::string shownVideoFlag(QSizeF content, QSizeF video);

// Rounds half away from zero, as the fit diagnostics do.
int64_t roundAway(double v);

}  // namespace velmora::desk
