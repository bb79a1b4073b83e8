// The mouse half of the viewer's input: presses, releases, moves and hovers
// as "hid.mouse" in host pixels, middle-button panning of a zoomed view,
// the touch long press, the two-finger rule, hiding the local cursor, and
// the host pointer's snap to the edge the local pointer left by.
#include <QWidget>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <string>
#include <utility>

#include "app/bridge/halvern/halvern.h"
#include "app/ui/desk/desk_parts.h"
#include "app/ui/desk/desk_stream_page.h"

namespace velmora::desk {

using namespace std::chrono_literals;

namespace {

constexpr auto kLongPress = 500ms;
constexpr double kLongPressSlop = 12;

}  // namespace

void DeskStreamPage::_sendInput(const util::Json& message) {
  if (!s_._session) return;
  if (s_._viewOnly && message.value("t", "").rfind("hid.", 0) == 0) return;
  // Input is not waited for: its answer changes nothing, and order is kept
  // by the engine's per-window queue.
  deps_.halvern.deskStreamSendInput(s_._session->sessionId, util::DumpJson(message), nullptr,
                                    [](const halvern::Result<bool>&) {});
}

void DeskStreamPage::_sendMouse(std::optional<QPointF> at, int btn, const char* ev) {
  // Without a position the host gets the integer origin.
  const util::Json x = at ? util::Json(at->x()) : util::Json(0);
  const util::Json y = at ? util::Json(at->y()) : util::Json(0);
  _sendInput(util::Json{{"t", "hid.mouse"}, {"x", x}, {"y", y}, {"btn", btn}, {"ev", ev}});
}

QSizeF DeskStreamPage::_hostInputSize() const {
  if (s_._stats.hidWidth >= 1 && s_._stats.hidHeight >= 1) return QSizeF(s_._stats.hidWidth, s_._stats.hidHeight);
  if (!s_._session) return {};
  const auto [w, h] = s_._session->hostInputSize();
  return QSizeF(w, h);
}

std::optional<QPointF> DeskStreamPage::_toHostPixels(QPointF local, bool clamp) const {
  if (!s_._session) return std::nullopt;
  return mapToHostPixels(clamp, _hostInputSize(), local, s_._viewSize);
}

void DeskStreamPage::_sendMoveToHost(QPointF host) {
  s_._lastHostPos = host;
  _sendMouse(host, 0, "move");
}

void DeskStreamPage::_ensurePointerMovedBefore(QPointF host) {
  if (s_._movedOnce) return;
  s_._movedOnce = true;
  _sendMoveToHost(host);
}

void DeskStreamPage::_releaseTouchMouseButton() {
  if (s_._mouseDown && s_._lastHostPos) _sendMouse(*s_._lastHostPos, wireButtonForUp(s_._buttons, 0), "up");
  s_._mouseDown = false;
  s_._buttons = 0;
}

bool DeskStreamPage::_isTouchGesture(const DeskPointerEvent& e) const {
  return e.kind == PointerKind::kTouch && s_._touchCount > 1;
}

void DeskStreamPage::_trackLocalPointer(std::optional<QPointF> local) {
  if (local == s_._localPointer) return;
  s_._localPointer = local;
  _syncCursorHideMode();
  if (overlay_ != nullptr) overlay_->update();
}

void DeskStreamPage::_syncCursorHideMode() {
  const bool hide = !s_._viewOnly && s_._localPointer.has_value() && s_._cursor.have;
  if (hide != s_._hideLocalCursor) s_._hideLocalCursor = hide;
  if (video_ == nullptr) return;
  if (s_._middlePanPointer) {
    video_->setCursor(Qt::ClosedHandCursor);
  } else if (s_._hideLocalCursor) {
    video_->setCursor(Qt::BlankCursor);
  } else {
    video_->setCursor(Qt::ArrowCursor);
  }
}

void DeskStreamPage::_clearDesktopMiddlePan() {
  s_._middlePanPointer.reset();
  s_._middlePanLast.reset();
}

void DeskStreamPage::_cancelLongPress() { _cancelTimer(s_._longPressTimer); }

void DeskStreamPage::_fireLongPress(QPointF at) {
  s_._longPressTimer = 0;
  s_._longPressFired = true;
  _sendMouse(at, 1, "down");
  s_._buttons = kPrimaryButton;
}

void DeskStreamPage::_onPointerDown(const DeskPointerEvent& e) {
  if (e.kind == PointerKind::kTouch) s_._touchCount++;
  if (!s_._session || (s_._middlePanPointer && *s_._middlePanPointer == e.pointer)) return;
  if (!s_._middlePanPointer && e.kind == PointerKind::kMouse && s_._zoom > 1.0 && e.buttons == kMiddleButton &&
      s_._buttons == 0 && !s_._mouseDown) {
    s_._middlePanPointer = e.pointer;
    s_._middlePanLast = e.global;
    _syncCursorHideMode();
    _rebuild();
    return;
  }
  if (s_._touchCount == 2) _releaseTouchMouseButton();
  if (_isTouchGesture(e)) return;
  const std::optional<QPointF> host = _toHostPixels(e.local, false);
  _trackLocalPointer(e.local);
  if (!host) return;
  if (!s_._textInputMode && video_ != nullptr) video_->setFocus(Qt::MouseFocusReason);
  s_._mouseDown = true;
  s_._lastHostPos = host;
  s_._buttons = e.buttons;
  s_._longPressFired = false;
  _cancelLongPress();
  // Only a finger held still becomes a secondary press: a mouse button held
  // for a drag must stay the button it is.
  if (e.kind == PointerKind::kTouch) {
    const QPointF at = *host;
    s_._longPressTimer = _after(kLongPress, [this, at] { _fireLongPress(at); });
  }
  _ensurePointerMovedBefore(*host);
  _sendMouse(*host, pressWireButton(e.buttons), "down");
}

void DeskStreamPage::_onPointerMove(const DeskPointerEvent& e) {
  if (s_._middlePanPointer && *s_._middlePanPointer == e.pointer) {
    if (!s_._middlePanLast) return;
    if ((e.buttons & kMiddleButton) != 0 && s_._zoom > 1.0) {
      if (!s_._session) {
        _clearDesktopMiddlePan();
        return;
      }
      const QPointF pan = _clampPan(deskPanFromGlobalMotion(e.global, s_._pan, *s_._middlePanLast), s_._zoom);
      s_._middlePanLast = e.global;
      if (pan != s_._pan) {
        s_._pan = pan;
        _rebuild();
      }
    } else {
      s_._middlePanLast.reset();
      _rebuild();
    }
    return;
  }
  if (_isTouchGesture(e) || !s_._session) return;
  s_._lastButtonsSeen = e.buttons;
  _reconcileDragOut(e.buttons);
  if (e.kind == PointerKind::kTouch && s_._touchCount == 1 && s_._mouseDown && !s_._longPressFired &&
      s_._longPressTimer != 0 && s_._lastHostPos) {
    // The slop is measured in logical pixels from the press point.
    const std::optional<QPointF> now = _toHostPixels(e.local, true);
    const std::optional<QRectF> rect = videoRectIn(_hostInputSize(), s_._viewSize);
    if (now && rect) {
      const double scale = rect->width() / _hostInputSize().width();
      const QPointF moved = (*now - *s_._lastHostPos) * scale;
      if (std::hypot(moved.x(), moved.y()) > kLongPressSlop) _cancelLongPress();
    }
  }
  const std::optional<QPointF> host = _toHostPixels(e.local, true);
  _trackLocalPointer(e.local);
  if (!host) return;
  s_._movedOnce = true;
  if (!s_._longPressFired) {
    for (const ButtonTransition& t : mouseBtnTransitions(s_._buttons, e.buttons)) {
      _sendMouse(*host, t.btn, t.down ? "down" : "up");
    }
    s_._buttons = e.buttons;
  }
  _sendMoveToHost(*host);
}

void DeskStreamPage::_onPointerUp(const DeskPointerEvent& e) {
  if (s_._middlePanPointer && *s_._middlePanPointer == e.pointer) {
    _trackLocalPointer(e.local);
    if (e.buttons != 0) {
      s_._middlePanLast.reset();
    } else {
      _clearDesktopMiddlePan();
    }
    _syncCursorHideMode();
    _rebuild();
    return;
  }
  if (e.kind == PointerKind::kTouch) s_._touchCount = std::max(0, s_._touchCount - 1);
  if (_isTouchGesture(e)) return;
  _cancelLongPress();
  const bool fired = std::exchange(s_._longPressFired, false);
  if (!s_._mouseDown) return;
  s_._mouseDown = false;
  if (!s_._session) return;
  const std::optional<QPointF> host = _toHostPixels(e.local, false);
  if (!host) return;
  s_._lastHostPos = host;
  const int previous = std::exchange(s_._buttons, e.buttons);
  _sendMouse(*host, fired ? 1 : wireButtonForUp(previous, e.buttons), "up");
}

void DeskStreamPage::_onPointerCancel(const DeskPointerEvent& e) {
  if (s_._middlePanPointer && *s_._middlePanPointer == e.pointer) {
    _clearDesktopMiddlePan();
    _syncCursorHideMode();
    _rebuild();
    return;
  }
  if (e.kind == PointerKind::kTouch) s_._touchCount = std::max(0, s_._touchCount - 1);
  _cancelLongPress();
  s_._longPressFired = false;
  s_._dragOutRepress = false;
  s_._mouseDown = false;
  s_._buttons = 0;
}

void DeskStreamPage::_onPointerHover(const DeskPointerEvent& e) {
  if ((s_._middlePanPointer && *s_._middlePanPointer == e.pointer) || !s_._session) return;
  const std::optional<QPointF> host = _toHostPixels(e.local, true);
  _trackLocalPointer(e.local);
  if (!host) return;
  s_._movedOnce = true;
  _sendMoveToHost(*host);
}

void DeskStreamPage::_handleEnter(const DeskPointerEvent& e) {
  if (!s_._session) return;
  s_._pointerInside = true;
  s_._lastButtonsSeen = e.buttons;
  _reconcileDragOut(e.buttons);
  _trackLocalPointer(e.local);
  if (_cursorImage() == nullptr || !s_._cursor.have) _refreshCursorOnce();
}

void DeskStreamPage::_handleExit(const DeskPointerEvent&) {
  _trackLocalPointer(std::nullopt);
  s_._pointerInside = false;
  if (s_._middlePanPointer) {
    s_._movedOnce = false;
    _clearDesktopMiddlePan();
    _syncCursorHideMode();
    _rebuild();
    return;
  }
  if (s_._session && s_._session->dragOut && !s_._dragOutBusy && (s_._buttons & kPrimaryButton) != 0) {
    // Files dragged off the remote screen: the primary button stays down
    // on the host while they are read; the others are let go.
    for (const ButtonTransition& t : mouseBtnTransitions(s_._buttons, kPrimaryButton)) {
      _sendMouse(s_._lastHostPos, t.btn, "up");
    }
    s_._buttons = kPrimaryButton;
    s_._mouseDown = true;
    s_._dragOutRepress = false;
    _startDragOut(*s_._session);
    return;
  }
  s_._mouseDown = false;
  if (s_._buttons != 0) {
    if (s_._session) {
      for (const ButtonTransition& t : mouseBtnTransitions(s_._buttons, 0)) _sendMouse(s_._lastHostPos, t.btn, "up");
    }
    s_._buttons = 0;
  }
  s_._movedOnce = false;
  if (s_._session && s_._lastHostPos) _sendMoveToHost(nearestHostEdge(*s_._lastHostPos, _hostInputSize()));
}

void DeskStreamPage::_reconcileDragOut(int buttons) {
  if (!std::exchange(s_._dragOutRepress, false)) return;
  if (buttons == 0) {
    s_._mouseDown = false;
    s_._buttons = 0;
    return;
  }
  for (const ButtonTransition& t : mouseBtnTransitions(0, buttons)) _sendMouse(s_._lastHostPos, t.btn, "down");
  s_._mouseDown = true;
  s_._buttons = buttons;
}

}  // namespace velmora::desk
