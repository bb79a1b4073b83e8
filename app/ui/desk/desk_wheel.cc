// Wheel, trackpad, zoom and pan: a two-finger gesture zooms or pans the
// view or scrolls the host, decided once per gesture; the wheel scrolls in
// lines and zooms with Control; a Mac host gets pixel deltas and a fling.
#include <chrono>
#include <cmath>

#include "app/ui/desk/desk_parts.h"
#include "app/ui/desk/desk_stream_page.h"

namespace velmora::desk {

using namespace std::chrono_literals;

namespace {

constexpr auto kFlingStep = 30ms;

}  // namespace

QPointF DeskStreamPage::_panBounds(double zoom) const { return deskPanBounds(_hostInputSize(), s_._viewSize, zoom); }

QPointF DeskStreamPage::_clampPan(QPointF pan, double zoom) const {
  const QPointF bound = _panBounds(zoom);
  return clampDeskPan(pan, bound.x(), bound.y());
}

bool DeskStreamPage::_trackpadSmoothHost() const { return s_._session && s_._session->platform == "darwin"; }

void DeskStreamPage::_setZoomPan(double zoom, QPointF pan) {
  s_._zoom = zoom;
  s_._pan = pan;
  _rebuild();
}

void DeskStreamPage::_clearTrackpadGesture() {
  s_._trackpadMode = DeskTrackpadMode::kPending;
  s_._gestureFocal = {};
  s_._gestureStartPan = {};
  s_._gestureStartZoom = 1.0;
  s_._gestureAlt = false;
}

void DeskStreamPage::_onPointerPanZoomStart(QPointF local, bool altHeld) {
  s_._gestureActive = true;
  _cancelTimer(s_._flingTimer);
  s_._flingVelocity = {};
  _clearTrackpadGesture();
  if (video_ == nullptr) return;
  s_._gestureFocal = local;
  s_._gestureStartPan = s_._pan;
  s_._gestureStartZoom = s_._zoom;
  s_._gestureAlt = altHeld;
}

void DeskStreamPage::_onPointerPanZoomUpdate(const DeskPanZoomUpdate& e) {
  if (!s_._session) return;
  s_._trackpadMode = nextDeskTrackpadMode(e.pan, s_._trackpadMode, s_._gestureAlt, e.scale, s_._gestureStartZoom);
  const QPointF centre(s_._viewSize.width() / 2, s_._viewSize.height() / 2);
  switch (s_._trackpadMode) {
    case DeskTrackpadMode::kLocalZoom: {
      const DeskPanZoom z =
          deskTrackpadZoom(centre, e.pan, s_._gestureFocal, s_._gestureStartPan, e.scale, s_._gestureStartZoom);
      const QPointF pan = _clampPan(z.pan, z.zoom);
      if (z.zoom != s_._zoom || pan != s_._pan) _setZoomPan(z.zoom, pan);
      break;
    }
    case DeskTrackpadMode::kLocalPan: {
      const QPointF pan = _clampPan(s_._gestureStartPan + e.pan, s_._zoom);
      if (pan != s_._pan) _setZoomPan(s_._zoom, pan);
      break;
    }
    case DeskTrackpadMode::kRemoteScroll: _sendTrackpadScroll(e); break;
    case DeskTrackpadMode::kPending: break;
  }
}

void DeskStreamPage::_sendTrackpadScroll(const DeskPanZoomUpdate& e) {
  if (!_toHostPixels(e.local, false)) return;
  const QPointF delta = filterTrackpadAxis(e.panDelta);
  if (_trackpadSmoothHost()) {
    if (const std::optional<QPointF> step = s_._trackpadPixels.add(delta)) {
      s_._flingVelocity = *step;
      _emitTrackpad(QPoint(int(step->x()), int(step->y())));
    }
  } else {
    _emitScroll(s_._trackpadLines.add(delta));
  }
}

void DeskStreamPage::_emitTrackpad(QPoint step) {
  if (step.isNull()) return;
  _sendInput(util::Json{{"t", "hid.trackpad"}, {"dx", step.x()}, {"dy", step.y()}});
}

void DeskStreamPage::_emitScroll(std::optional<QPointF> lines) {
  if (!lines) return;
  _sendInput(util::Json{{"t", "hid.scroll"}, {"dx", double(lines->x())}, {"dy", double(lines->y())}});
}

void DeskStreamPage::_onPointerPanZoomEnd() {
  const DeskTrackpadMode mode = s_._trackpadMode;
  _clearTrackpadGesture();
  if (!s_._session) return;
  if (mode == DeskTrackpadMode::kRemoteScroll && _trackpadSmoothHost()) {
    s_._gestureActive = false;
    _scheduleFling(s_._flingVelocity);
  }
}

void DeskStreamPage::_scheduleFling(QPointF velocity) {
  _cancelTimer(s_._flingTimer);
  if (s_._gestureActive || velocity.isNull()) return;
  s_._flingTimer = _after(kFlingStep, [this, velocity] {
    s_._flingTimer = 0;
    if (s_._gestureActive) return;
    const FlingStep next = trackpadFlingStep(velocity);
    if (!next.step) return;
    _emitTrackpad(*next.step);
    _scheduleFling(next.velocity);
  });
}

void DeskStreamPage::_onPointerSignal(const DeskScrollEvent& e) {
  if (!s_._session) return;
  if (e.control) return _desktopCtrlZoom(e);
  if (!_toHostPixels(e.local, false)) return;
  // The wheel is not accelerated: one line per 40 logical pixels.
  _emitScroll(s_._wheelLines.add(dominantScrollAxis(e.delta)));
}

void DeskStreamPage::_desktopCtrlZoom(const DeskScrollEvent& e) {
  const QPointF centre(s_._viewSize.width() / 2, s_._viewSize.height() / 2);
  const DeskPanZoom z = deskCtrlWheelZoom(s_._pan, s_._zoom, e.delta.y(), centre, e.local);
  if (z.zoom == s_._zoom) return;
  if (z.zoom <= kMinZoom) _clearDesktopMiddlePan();
  _setZoomPan(z.zoom, _clampPan(z.pan, z.zoom));
}

void DeskStreamPage::_stepZoom(bool zoomIn) {
  if (!s_._session) return;
  const DeskPanZoom z = deskStepZoom(s_._pan, zoomIn, s_._zoom);
  if (z.zoom == s_._zoom) return;
  _clearDesktopMiddlePan();
  _setZoomPan(z.zoom, z.pan);
}

void DeskStreamPage::_resetView() {
  _clearDesktopMiddlePan();
  _setZoomPan(1.0, {});
}

}  // namespace velmora::desk
