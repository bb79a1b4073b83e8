// The viewer's session: connect, statistics, reconnects on a back-off, the
// host's kick, a lost session, and the end of the window.
#include <QString>

#include <algorithm>
#include <chrono>
#include <string>
#include <utility>

#include "app/bridge/halvern/halvern.h"
#include "app/l10n/app_localizations.h"
#include "app/state/app_prefs.h"
#include "app/ui/desk/desk_parts.h"
#include "app/ui/desk/desk_stream_page.h"
#include "app/util/logger.h"
#include "app/util/with_timeout.h"

namespace velmora::desk {

using bridge::DeskStreamSession;
using bridge::DeskStreamStats;
using util::Pending;
using util::Unit;
using namespace std::chrono_literals;

namespace {

constexpr int kMaxReconnectAttempts = 8;
constexpr auto kCloseLimit = 3s;

std::string Text(const QString& s) { return s.toStdString(); }

}  // namespace

void DeskStreamPage::initState() {
  s_._fullScreen = deps_.window.isFullScreen();
  s_._maximized = deps_.window.isMaximized();
  deps_.window.setPreventClose(true);
  s_._audioMuted = deps_.prefs.deskAudioMuted();
  s_._viewOnly = deps_.prefs.deskViewOnly();
  if (deps_.store) {
    s_._swapMode = state::AppPrefs::deskSwapCmdCtrlMode(*deps_.store);
    s_._clipboardSync = state::AppPrefs::deskClipboardSyncEnabled(*deps_.store);
    s_._quality = state::AppPrefs::normalizeDeskQuality(state::AppPrefs::deskVideoQuality(*deps_.store));
  }
  _rebuild();
  _connect();
}

void DeskStreamPage::_connect() {
  if (s_._connecting) return;
  _connectDone.emplace();
  _connectDonePending = _connectDone->pending();
  s_._connecting = true;
  s_._fatalError.reset();
  _rebuild();

  auto offer = deps_.relayOffer ? deps_.relayOffer()
                                : Pending<std::optional<std::string>>::Ready(std::optional<std::string>());
  offer.Then(this, [this](const halvern::Result<std::optional<std::string>>& got) {
    std::string relay;
    if (got.ok()) {
      relay = got->value_or("");
    } else {
      util::DebugLine("desk", "relay offer unavailable, using TCP video: " + got.error().Message());
    }
    if (s_._closing) return _finishConnect();
    auto connect = Pending<DeskStreamSession>::Of(this, [this, relay](QObject* ctx, auto done) {
      deps_.halvern.deskStreamConnect(peer_.host, relay, peer_.engineToken, deps_.prefs.deskAudioMuted(),
                                      s_._viewOnly, ctx, std::move(done));
    });
    connect.Then(this, [this](const halvern::Result<DeskStreamSession>& reply) {
      if (s_._closing) {
        // The window began closing meanwhile: the late session goes at once.
        if (reply.ok() && reply->ok) {
          const int64_t late = reply->sessionId;
          auto close = Pending<Unit>::Of(this, [this, late](QObject* ctx, auto done) {
            deps_.halvern.deskStreamClose(late, ctx, [done](halvern::Error err) {
              done(err ? halvern::Result<Unit>(err) : halvern::Result<Unit>(Unit()));
            });
          });
          util::WithTimeout(deps_.clock, close, kCloseLimit).Then(this, [this](const auto&) { _finishConnect(); });
          return;
        }
        return _finishConnect();
      }
      if (!reply.ok()) {
        util::Log().Warning("desk-stream: connect threw: " + reply.error().Message());
        _onConnectFailed(QString::fromStdString(reply.error().Message()));
      } else if (reply->ok) {
        _onConnected(*reply);
      } else if (reply->kicked) {
        _handleKicked();
      } else {
        _onConnectFailed(QString::fromStdString(reply->error));
      }
      _finishConnect();
    });
  });
}

void DeskStreamPage::_finishConnect() {
  if (_connectDone) (*_connectDone)(Unit());
}

void DeskStreamPage::_onConnected(const DeskStreamSession& session) {
  _cancelReconnect();
  s_._reconnectAttempts = 0;
  s_._lastError.reset();
  _clearTrackpadGesture();
  s_._zoom = 1.0;
  s_._pan = {};
  s_._session = session;
  s_._sessionId = session.sessionId;
  s_._connecting = false;
  s_._capsLock = false;
  s_._lastCapsToggle.reset();
  _rebuild();
  if (s_._statsPoller == 0) _armStatsPoller();
  if (!_cursorSub.active()) _subscribeCursor();
  _startClipboardSync(session.sessionId);
  _applyPersistedViewerPrefs(session);
  _syncInitialCursor(session.sessionId, 0);
}

void DeskStreamPage::_armStatsPoller() {
  s_._statsPoller = _after(1s, [this] {
    _armStatsPoller();
    _statsTick();
  });
}

void DeskStreamPage::_statsTick() {
  if (!s_._session) return;
  const int64_t sid = s_._session->sessionId;
  Pending<DeskStreamStats>::Of(this, [this, sid](QObject* ctx, auto done) {
    deps_.halvern.deskStreamStats(sid, ctx, std::move(done));
  }).Then(this, [this, sid](const halvern::Result<DeskStreamStats>& stats) {
    if (!stats.ok() || !s_._session || s_._session->sessionId != sid) return;
    s_._stats = *stats;
    if (const auto size = stats->encodedSize()) s_._videoSize = QSize(int(size->first), int(size->second));
    _rebuild();
    _reapplyQuality(false);
    if (stats->kicked) {
      _handleKicked();
    } else if (!stats->ok) {
      _handleLostSession(QString::fromStdString(stats->error));
    }
  });
}

void DeskStreamPage::_applyPersistedViewerPrefs(const DeskStreamSession& session) {
  const int64_t sid = session.sessionId;
  auto muted = Pending<bool>::Ready(false);
  if (deps_.prefs.deskAudioMuted() && session.audioSupported) {
    muted = Pending<bool>::Of(this, [this, sid](QObject* ctx, auto done) {
      deps_.halvern.deskStreamSetMute(sid, true, ctx, std::move(done));
    });
  }
  muted.Then(this, [this](const halvern::Result<bool>& ok) {
    if (ok.ok() && *ok) {
      s_._audioMuted = true;
      _rebuild();
    }
    return _reapplyQuality(true);
  });
}

Pending<Unit> DeskStreamPage::_reapplyQuality(bool force) {
  if (!s_._session) return Pending<Unit>::Ready(Unit());
  const std::string tier = state::AppPrefs::normalizeDeskQuality(s_._quality);
  if (!force && tier == s_._appliedQuality) return Pending<Unit>::Ready(Unit());
  const int64_t sid = s_._session->sessionId;
  return Pending<bool>::Of(this, [this, sid, tier](QObject* ctx, auto done) {
           deps_.halvern.deskStreamSetQuality(sid, tier, ctx, std::move(done));
         })
      .Then(this, [this, tier](const halvern::Result<bool>& ok) {
        if (!ok.ok() || !*ok) return;
        s_._appliedQuality = tier;
        _rebuild();
      });
}

void DeskStreamPage::_onConnectFailed(QString reason) {
  if (reason.isEmpty()) reason = deskTexts(this).deskStreamDisconnected();
  util::Log().Warning("desk-stream: connect failed: " + Text(reason));
  s_._lastError = reason;
  s_._connecting = false;
  _rebuild();
  _scheduleReconnect();
}

void DeskStreamPage::_scheduleReconnect() {
  if (s_._closing) return;
  s_._reconnectAttempts++;
  if (s_._reconnectAttempts > kMaxReconnectAttempts) {
    _cancelTimer(s_._reconnectTimer);
    s_._connecting = false;
    s_._fatalError = s_._lastError && !s_._lastError->isEmpty() ? *s_._lastError
                                                                : deskTexts(this).deskStreamDisconnected();
    _rebuild();
    return;
  }
  const int delay = std::clamp(1 << s_._reconnectAttempts, 2, 30);
  util::Log().Info("desk-stream: auto-reconnect #" + std::to_string(s_._reconnectAttempts) + " in " +
                   std::to_string(delay) + "s");
  _cancelTimer(s_._reconnectTimer);
  s_._reconnectTimer = _after(std::chrono::seconds(delay), [this] {
    s_._reconnectTimer = 0;
    _connect();
  });
  s_._reconnectAt = deps_.clock.Now() + std::chrono::seconds(delay);
  _cancelTimer(s_._reconnectTicker);
  // The countdown: one rebuild a second while a reconnect is pending.
  s_._reconnectTicker = _after(1s, [this] { _scheduleTick(); });
  _rebuild();
}

void DeskStreamPage::_scheduleTick() {
  s_._reconnectTicker = 0;
  if (s_._reconnectTimer == 0 || !s_._reconnectAt) return;
  _rebuild();
  s_._reconnectTicker = _after(1s, [this] { _scheduleTick(); });
}

void DeskStreamPage::_cancelReconnect() {
  _cancelTimer(s_._reconnectTimer);
  _cancelTimer(s_._reconnectTicker);
  s_._reconnectAt.reset();
}

void DeskStreamPage::_resetInputState() {
  s_._heldModNames.clear();
  s_._buttons = 0;
  s_._dragOutRepress = false;
  s_._capsLock = false;
  s_._lastCapsToggle.reset();
}

void DeskStreamPage::_handleKicked() {
  if (s_._closing) return;
  _cancelReconnect();
  s_._session.reset();
  s_._connecting = false;
  s_._privacyOn = false;
  _rebuild();
  _teardown().Then(this, [this](const auto&) {
    _resetInputState();
    _cursorSub.reset();
    _cancelTimer(s_._clipboardTimer);
    s_._lastError = s_._fatalError = deskTexts(this).deskStreamKickedByHost();
    _rebuild();
  });
}

void DeskStreamPage::_handleLostSession(QString reason) {
  if (!s_._session || s_._closing) return;
  _teardown();
  _resetInputState();
  s_._movedOnce = false;
  if (reason.isEmpty()) reason = deskTexts(this).deskStreamDisconnected();
  util::Log().Warning("desk-stream: session lost: " + Text(reason));
  _cursorSub.reset();
  s_._lastError = reason;
  s_._session.reset();
  s_._connecting = false;
  s_._privacyOn = false;
  _rebuild();
  _scheduleReconnect();
}

Pending<Unit> DeskStreamPage::_teardown() {
  _clearTrackpadGesture();
  if (!s_._sessionId) return Pending<Unit>::Ready(Unit());
  const int64_t sid = *s_._sessionId;
  return Pending<Unit>::Of(this, [this, sid](QObject* ctx, auto done) {
    deps_.halvern.deskStreamClose(sid, ctx, [done](halvern::Error err) {
      done(err ? halvern::Result<Unit>(err) : halvern::Result<Unit>(Unit()));
    });
  });
}

void DeskStreamPage::_manualReconnect() {
  if (s_._connecting) return;
  _cancelReconnect();
  s_._reconnectAttempts = 0;
  s_._lastError.reset();
  s_._fatalError.reset();
  _rebuild();
  _connect();
}

void DeskStreamPage::_useSystemClient() {
  if (onOpenSystemClient_) onOpenSystemClient_();
}

void DeskStreamPage::onWindowClose() {
  if (windowCloseStarted_) return;
  windowCloseStarted_ = true;
  s_._closing = true;
  auto connecting = s_._connecting && _connectDonePending
                        ? util::WithTimeout(deps_.clock, *_connectDonePending, kCloseLimit)
                        : Pending<Unit>::Ready(Unit());
  connecting.Then(this, [this](const auto&) {
    _cancelReconnect();
    _cancelTimer(s_._statsPoller);
    _cancelTimer(s_._clipboardTimer);
    _cursorSub.reset();
    return util::WithTimeout(deps_.clock, _teardown(), kCloseLimit);
  }).Then(this, [this](const halvern::Result<Unit>& torn) {
    if (!torn.ok() && torn.error().Message() != util::ErrTimedOut().Message()) {
      util::Log().Warning("desk-stream: sub-window close teardown failed: " + torn.error().Message());
    }
    deps_.halvern.detachDeskEngine(peer_.engineToken, this, [this] {
      deps_.window.setPreventClose(false);
      deps_.window.close();
    });
  });
}

void DeskStreamPage::dispose() {
  s_._closing = true;
  _cancelToolbarTimers();
  for (util::UiClock::TimerId* t : {&s_._statsPoller, &s_._flingTimer, &s_._reconnectTimer, &s_._reconnectTicker,
                                    &s_._longPressTimer, &s_._clipboardTimer}) {
    _cancelTimer(*t);
  }
  _cursorSub.reset();
  _clearCursorCaches();
  _releaseHeldKeys();
  _releaseStickyMods();
  s_._heldModNames.clear();
  s_._buttons = 0;
  s_._dragOutRepress = false;
  // The close outlives the page: no context holds it back.
  if (s_._sessionId) deps_.halvern.deskStreamClose(*s_._sessionId, nullptr, [](halvern::Error) {});
}

}  // namespace velmora::desk
