// File: app/ui/desk/desk_stream_page.h
//
// `DeskStreamPage`: the remote-desktop viewer, the whole content of a desk
// window. It opens a session on the window's engine, shows the host's
// video fitted into the window (zoomable and pannable), draws the host's
// cursor where the local pointer is, turns mouse, wheel, trackpad, keys and
// typed text into host input, and reconnects on a back-off when the
// session is lost. It syncs the clipboard both ways, moves files to the
// host and out of it, shows link statistics, and offers the session's
// actions in its title bar. Its own title bar moves and resizes the
// frameless window; in full screen the bar slides in from the top edge.
//
//   DeskStreamPage page({halvern, clock, prefs, store, windowOps, relayOffer, textures},
//                       {host, name, os, token}, openSystemClient, onVideoContent);
//
// The page's mutable state is one `DeskStreamState`, kept under the names
// the viewer's design gives its fields; each concern's operations live in
// a file of their own (desk_session, desk_cursor, desk_pointer, desk_wheel,
// desk_keys, desk_chrome, desk_clipboard, desk_stats, desk_file_transfers,
// desk_menus). Engine calls are Pendings that every continuation guards
// with the page and, for session work, the session id it began with. Timers run on the page's UiClock. GUI thread only.
#pragma once

#include <QImage>
#include <QPointF>
#include <QRectF>
#include <QSize>
#include <QSizeF>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "app/bridge/halvern/desk_ops.h"
#include "app/bridge/halvern/desk_records.h"
#include "app/bridge/halvern/event_wire.h"
#include "app/ui/desk/desk_geometry.h"
#include "app/ui/desk/desk_local_files.h"
#include "app/ui/desk/desk_parts.h"
#include "app/ui/desk/desk_stream_state.h"
#include "app/ui/desk/desk_window_ops.h"
#include "app/ui/desk/evdev_hid.h"
#include "app/util/json_strict.h"
#include "app/util/pending.h"
#include "app/util/ui_clock.h"

class QLabel;
class QLineEdit;
class QPushButton;

namespace velmora::bridge {
class Halvern;
}
namespace velmora::state {
class AppPrefs;
}
namespace velmora::util {
class PrefStore;
}
namespace velmora::texture {
class TextureRegistry;
class TextureWidget;
}  // namespace velmora::texture

namespace velmora::desk {

class DragOutHintStrip;
class FileDropOverlay;
class FileTransfersCard;
class StatsPanel;

struct DeskStreamPageDeps {
  bridge::Halvern& halvern;
  util::UiClock& clock;
  state::AppPrefs& prefs;
  std::shared_ptr<util::PrefStore> store;
  WindowOps& window;
  // The service's relay offer for the video (none: TCP or direct UDP).
  std::function<util::Pending<std::optional<std::string>>()> relayOffer;
  // The window's textures; none shows black where the video would be.
  std::shared_ptr<texture::TextureRegistry> textures;
  std::function<LocalLocks()> localLocks = readLocalLocks;
  // Whether the desk window is the one the user works in; the local
  // clipboard is read for the host only then. Empty: the page's window.
  std::function<bool()> windowActive;
  // The files the user picks to send; an empty list when none.
  std::function<util::Pending<QStringList>(QWidget* parent)> pickFiles = pickLocalFiles;
  // The user's Downloads folder, empty when the platform has none.
  std::function<QString()> downloadsDir = userDownloadsDir;
  // Shows a file or folder in the file manager.
  std::function<void(const QString& path)> reveal = revealLocalPath;
};

struct DeskPeer {
  std::string host;      // what the engine dials
  std::string peerName;  // title bar and error panel
  std::string peerOs;
  int64_t engineToken = 0;
};

class DeskStreamPage final : public QWidget, public DeskSurface {
 public:
  using VideoContent = std::function<void(QSizeF content, QSizeF video, int64_t sessionId)>;

  DeskStreamPage(DeskStreamPageDeps deps, DeskPeer peer, std::function<void()> onOpenSystemClient,
                 VideoContent onVideoContent, QWidget* parent = nullptr);
  ~DeskStreamPage() override;

  const DeskStreamState& state() const override { return s_; }
  const DeskPeer& peer() const { return peer_; }
  bool cursorSubscribed() const { return _cursorSub.active(); }

  // Window close: waits for a running connect, closes the session, detaches
  // the engine, then closes the window. Runs once.
  void onWindowClose();
  // The window's own events.
  void onWindowEnterFullScreen();
  void onWindowLeaveFullScreen();
  void onWindowMaximize();
  void onWindowUnmaximize();

  // Input, in the video area's untransformed coordinates.
  void _onPointerDown(const DeskPointerEvent& e) override;
  void _onPointerMove(const DeskPointerEvent& e) override;
  void _onPointerUp(const DeskPointerEvent& e) override;
  void _onPointerCancel(const DeskPointerEvent& e) override;
  void _onPointerHover(const DeskPointerEvent& e) override;
  void _handleEnter(const DeskPointerEvent& e) override;
  void _handleExit(const DeskPointerEvent& e) override;
  void _onPointerPanZoomStart(QPointF local, bool altHeld) override;
  void _onPointerPanZoomUpdate(const DeskPanZoomUpdate& e) override;
  void _onPointerPanZoomEnd() override;
  void _onPointerSignal(const DeskScrollEvent& e) override;
  bool _onKeyEvent(const DeskKeyEvent& e) override;
  void _onKeyboardFocusChange(bool focused) override;
  void _onImeValueChanged(const QString& text, bool composing);

  // Actions of the title bar, the key bar and the menus.
  void _manualReconnect();
  void _toggleFullScreen();
  void _stepZoom(bool zoomIn);
  void _resetView();
  void _toggleSoftKeyboard();
  void _toggleKeyBar();
  void _toggleSticky(uint32_t usage);
  void _tapKey(uint32_t usage);
  void _toggleCapsLock();
  void _sendCtrlAltDel();
  void _setSwapMode(const std::string& mode);
  void _armToolbar();
  void _disarmToolbar();
  void _onBarMenuOpened();
  void _onBarMenuClosed();
  // desk_clipboard.cc
  void _setClipboardSync(bool enabled);
  // desk_file_transfers.cc
  void _pickAndSendFiles();
  void _sendLocalPaths(const QStringList& paths);
  void _dismissFinishedTransfers();
  void _cancelFileTransfer(const std::string& id);
  // desk_menus.cc
  void _selectDisplay(int64_t displayId);
  void _toggleViewOnly();
  void _toggleAudioMute();
  void _toggleHostMute();
  void _selectQuality(const std::string& tier);
  void _grabScreenshot();
  void _togglePrivacyScreen();
  void _handlePowerAction(const std::string& action);

  // The cursor's draw state, for the overlay.
  std::optional<CursorGeom> _cursorDrawGeometry() const override;
  const QImage* _cursorImage() const override;

  // Parts of the page, for tests and screenshots.
  DeskTitleBar* titleBar() const { return titleBar_; }
  QWidget* videoArea() const;
  texture::TextureWidget* picture() const { return picture_; }
  QWidget* errorPanel() const;
  QWidget* connectingIndicator() const { return indicator_; }
  QPushButton* countdownButton() const { return countdown_; }
  QLabel* attemptLabel() const { return attempt_; }
  QWidget* keyBar() const { return keyBar_; }
  QLineEdit* imeCarrier() const { return ime_; }
  StatsPanel* statsPanel() const { return statsPanel_; }
  FileTransfersCard* transfersCard() const { return transfersCard_; }
  DragOutHintStrip* dragOutHint() const { return dragOutHint_; }
  bool acceptsFileDrops() const;
  // Where the picture of the host sits within the video area, zoom and pan
  // applied; none before the sizes are known.
  std::optional<QRectF> shownVideoRect() const;

 protected:
  void resizeEvent(QResizeEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;
  void dragEnterEvent(QDragEnterEvent* event) override;
  void dragLeaveEvent(QDragLeaveEvent* event) override;
  void dropEvent(QDropEvent* event) override;

 private:
  // desk_session.cc
  void initState();
  void _connect();
  void _onConnected(const bridge::DeskStreamSession& session);
  void _onConnectFailed(QString reason);
  void _scheduleReconnect();
  void _cancelReconnect();
  void _scheduleTick();
  void _handleKicked();
  void _handleLostSession(QString reason);
  util::Pending<util::Unit> _teardown();
  void _statsTick();
  void _armStatsPoller();
  void _applyPersistedViewerPrefs(const bridge::DeskStreamSession& session);
  util::Pending<util::Unit> _reapplyQuality(bool force);
  void _resetInputState();
  void _useSystemClient();
  void _finishConnect();
  void dispose();

  // desk_cursor.cc
  void _subscribeCursor();
  void _applyCursorState(const bridge::DeskStreamCursor& cursor);
  void _syncInitialCursor(int64_t sessionId, int tries);
  void _refreshCursorOnce();
  void _decodeCursorShape(int64_t id, std::string data);
  void _rememberCursorGeom(const bridge::DeskStreamCursor& cursor);
  void _storeCursor(bridge::DeskStreamCursor cursor);
  void _clearCursorCaches();

  // desk_pointer.cc
  void _sendInput(const util::Json& message);
  void _sendMouse(std::optional<QPointF> at, int btn, const char* ev);
  void _sendMoveToHost(QPointF host);
  void _ensurePointerMovedBefore(QPointF host);
  void _releaseTouchMouseButton();
  void _trackLocalPointer(std::optional<QPointF> local);
  void _syncCursorHideMode();
  void _clearDesktopMiddlePan();
  void _cancelLongPress();
  void _fireLongPress(QPointF at);
  bool _isTouchGesture(const DeskPointerEvent& e) const;
  std::optional<QPointF> _toHostPixels(QPointF local, bool clamp) const;
  QSizeF _hostInputSize() const;
  void _reconcileDragOut(int buttons);
  void _layoutVideo() override;
  void _noteVideoContent();
  QSizeF _videoSizeOrSession() const;

  // desk_wheel.cc
  void _clearTrackpadGesture();
  void _sendTrackpadScroll(const DeskPanZoomUpdate& e);
  void _emitTrackpad(QPoint step);
  void _emitScroll(std::optional<QPointF> lines);
  void _scheduleFling(QPointF velocity);
  void _desktopCtrlZoom(const DeskScrollEvent& e);
  void _setZoomPan(double zoom, QPointF pan);
  QPointF _panBounds(double zoom) const;
  QPointF _clampPan(QPointF pan, double zoom) const;
  bool _trackpadSmoothHost() const;

  // desk_keys.cc
  uint32_t _wireUsage(uint32_t usage) const;
  bool _swapCmdCtrl() const;
  void _trackModifierState(uint32_t usage, KeyPhase phase);
  std::optional<int> _lockMaskForKey(uint32_t usage) const;
  int _wantedLockMask() const;
  void _sendKeyEvent(uint32_t usage, bool down, std::optional<int> lock, const std::vector<std::string>& mods);
  void _suspendShortcutModifiers();
  void _releaseHeldKeys();
  void _releaseStickyMods();
  std::vector<std::string> _stickyModNames() const;
  // The host's OS as its welcome names it, else as the peer list does.
  std::string_view _hostOs() const;
  bool _hostIsApple() const;
  void _buildKeyBar();
  void _refreshKeyBar();

  // desk_chrome.cc
  void _buildChrome();
  void _refreshChrome();
  void _layoutChrome();
  std::vector<QWidget*> _titleBarActions();
  void _showToolbar(bool visible);
  void _cancelToolbarTimers();
  void _notePointerAt(QPointF areaPosition) override;

  // desk_clipboard.cc
  void _startClipboardSync(int64_t sessionId);
  void _clipboardTick(int64_t sessionId);
  util::Pending<util::Unit> _clipboardImageSendTick(int64_t sessionId, bool primed);
  void _clipboardPoll(int64_t sessionId);
  bool _onSession(int64_t sessionId) const;

  // desk_stats.cc
  void _refreshStatsPanel();

  // desk_file_transfers.cc
  void _fileTransfersTick(int64_t sessionId);
  void _notifyDragOutOutcomes(const std::vector<bridge::DeskFileTransfer>& batch,
                              const std::map<std::string, bridge::DeskFileTransfer>& previous);
  void _startDragOut(const bridge::DeskStreamSession& session);
  void _failDragOut(const QString& text);
  void _injectPrimaryUp();
  void _refreshTransfers();
  void _layoutTransfers();
  bool _transfersShown() const;

  // desk_menus.cc
  QWidget* _moreMenuButton();
  QWidget* _displayMenuButton();
  QWidget* _audioMenuButton();
  QWidget* _qualityMenuButton();
  void _confirmPower(const std::string& action);
  void _confirmLockWithoutService();
  void _sendPower(const std::string& action);
  util::Pending<bool> _sendControl(const util::Json& message);
  // The notice of a screenshot written (its path) or not.
  void _reportScreenshot(const halvern::Result<QString>& saved);
  bool _privacyAvailable() const;
  std::string _titleBarKey() const;

  // desk_stream_page.cc
  void _rebuild();
  void _refreshBody();
  void _cancelTimer(util::UiClock::TimerId& id);
  // A timer on the page's clock that does nothing once the page is gone.
  util::UiClock::TimerId _after(std::chrono::milliseconds delay, std::function<void()> fn);

  const DeskStreamPageDeps deps_;
  const DeskPeer peer_;
  const std::function<void()> onOpenSystemClient_;
  const VideoContent onVideoContent_;
  DeskStreamState s_;
  bridge::Subscription _cursorSub;
  std::optional<util::Completer<util::Unit>> _connectDone;
  std::optional<util::Pending<util::Unit>> _connectDonePending;
  bool windowCloseStarted_ = false;
  bool fitPosted_ = false;
  // Turns into nothing once the page is gone: continuations check it.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);

  DeskTitleBar* titleBar_ = nullptr;
  QWidget* body_ = nullptr;
  DeskVideoArea* video_ = nullptr;
  texture::TextureWidget* picture_ = nullptr;
  int64_t pictureTexture_ = 0;
  CursorOverlay* overlay_ = nullptr;
  QWidget* indicator_ = nullptr;
  QLabel* attempt_ = nullptr;
  QPushButton* countdown_ = nullptr;
  ErrorPanel* errorPanel_ = nullptr;
  QWidget* keyBar_ = nullptr;
  std::vector<std::pair<uint32_t, QPushButton*>> keyBarToggles_;
  QPushButton* capsButton_ = nullptr;
  QLineEdit* ime_ = nullptr;
  std::vector<QWidget*> edges_;
  bool inHotStrip_ = false;
  QWidget* viewOnlyBadge_ = nullptr;
  StatsPanel* statsPanel_ = nullptr;
  FileTransfersCard* transfersCard_ = nullptr;
  FileDropOverlay* dropOverlay_ = nullptr;
  DragOutHintStrip* dragOutHint_ = nullptr;
  // What the title bar's buttons were made for: they are made again only
  // when it changes, so an open menu keeps its button.
  std::string titleBarKey_;
};

}  // namespace velmora::desk
