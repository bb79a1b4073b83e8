// File: app/ui/desk/desk_stream_state.h
//
// The viewer page's mutable state, one `DeskStreamState` kept under the
// names the viewer's design gives its fields, and the input events the
// video area hands the page in its untransformed coordinates.
#pragma once

#include <QImage>
#include <QPointF>
#include <QSize>
#include <QSizeF>
#include <QString>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/bridge/halvern/desk_ops.h"
#include "app/bridge/halvern/desk_records.h"
#include "app/ui/desk/desk_geometry.h"
#include "app/util/ui_clock.h"

namespace velmora::desk {

// The geometry a cursor shape is drawn at.
struct CursorGeom {
  int width = 0, height = 0, hotX = 0, hotY = 0;
  bool operator==(const CursorGeom&) const = default;
};

enum class PointerKind { kMouse, kTouch };

// One pointer event in the video area's untransformed coordinates.
struct DeskPointerEvent {
  int pointer = 0;
  PointerKind kind = PointerKind::kMouse;
  QPointF local;
  QPointF global;
  int buttons = 0;  // kPrimaryButton …
};

// A trackpad gesture's update: the pan since its start, this update's
// delta, and the pinch scale.
struct DeskPanZoomUpdate {
  QPointF local;
  QPointF pan;
  QPointF panDelta;
  double scale = 1.0;
};

struct DeskScrollEvent {
  QPointF local;
  QPointF delta;  // logical pixels, positive down and right
  bool control = false;
};

enum class KeyPhase { kPress, kRepeat, kRelease };
struct DeskKeyEvent {
  KeyPhase phase = KeyPhase::kPress;
  uint32_t usage = 0;  // full physical usage (page 7); 0 when unknown
  ZoomKeyPress logical;
};

struct DeskStreamState {
  // Session and its life cycle.
  std::optional<bridge::DeskStreamSession> _session;
  std::optional<int64_t> _sessionId;
  bool _connecting = false;
  std::optional<QString> _fatalError;
  std::optional<QString> _lastError;
  int _reconnectAttempts = 0;
  util::UiClock::TimerId _reconnectTimer = 0;
  std::optional<std::chrono::milliseconds> _reconnectAt;
  util::UiClock::TimerId _reconnectTicker = 0;
  util::UiClock::TimerId _statsPoller = 0;
  bridge::DeskStreamStats _stats;
  std::optional<QSize> _videoSize;
  bool _closing = false;
  bool _audioMuted = false;
  bool _viewOnly = false;
  std::string _quality = "balanced";
  std::string _appliedQuality = "balanced";
  bool _showStats = false;
  bool _clipboardSync = true;

  // Remote cursor.
  bridge::DeskStreamCursor _cursor;
  std::map<int64_t, QImage> _cursorImages;
  int64_t _cursorId = 0;
  std::map<int64_t, CursorGeom> _cursorGeoms;
  std::optional<QPointF> _localPointer;
  bool _hideLocalCursor = false;

  // Pointer.
  QSizeF _viewSize;
  std::optional<QPointF> _lastHostPos;
  int _buttons = 0;
  bool _mouseDown = false;
  bool _movedOnce = false;
  int _touchCount = 0;
  util::UiClock::TimerId _longPressTimer = 0;
  bool _longPressFired = false;
  std::optional<int> _middlePanPointer;
  std::optional<QPointF> _middlePanLast;
  int _lastButtonsSeen = 0;
  bool _pointerInside = false;

  // Wheel, trackpad, zoom and pan.
  double _zoom = 1.0;
  QPointF _pan;
  DeskTrackpadMode _trackpadMode = DeskTrackpadMode::kPending;
  QPointF _gestureFocal;
  QPointF _gestureStartPan;
  double _gestureStartZoom = 1.0;
  bool _gestureAlt = false;
  ScrollLineAccumulator _wheelLines{40};
  ScrollLineAccumulator _trackpadPixels{1};
  ScrollLineAccumulator _trackpadLines{40};
  util::UiClock::TimerId _flingTimer = 0;
  bool _gestureActive = true;
  QPointF _flingVelocity;

  // Keyboard.
  bool _textInputMode = false;
  bool _imeResetting = false;
  bool _keyBarVisible = false;
  std::vector<uint32_t> _stickyMods;
  bool _capsLock = false;
  std::optional<std::chrono::milliseconds> _lastCapsToggle;
  std::set<uint32_t> _heldKeys;
  std::vector<std::string> _heldModNames;
  std::string _swapMode;

  // Chrome.
  bool _fullScreen = false;
  bool _maximized = false;
  bool _toolbarVisible = false;
  util::UiClock::TimerId _toolbarShowTimer = 0;
  util::UiClock::TimerId _toolbarHideTimer = 0;
  int _openBarMenus = 0;
  bool _dropHover = false;
  bool _dragOutRepress = false;
  bool _privacyOn = false;

  // Clipboard.
  util::UiClock::TimerId _clipboardTimer = 0;
  std::optional<QString> _lastClipText;
  std::optional<QString> _lastRemoteClipText;
  std::optional<std::string> _lastClipImageHash;
  std::optional<std::string> _lastRemoteClipImageHash;
  std::optional<int64_t> _clipSendPrimedFor;
  std::optional<int64_t> _clipPollPrimedFor;

  // File transfers and drag-out.
  bridge::DeskTransferList _transfers = std::make_shared<const std::vector<bridge::DeskFileTransfer>>();
  std::optional<int64_t> _transfersSession;
  std::set<std::string> _dismissedTransfers;
  std::set<std::string> _dragOutNotified;
  bool _dragOutBusy = false;

  // Menus.
  bool _hostMuted = false;
};

}  // namespace velmora::desk
