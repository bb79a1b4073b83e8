// The keyboard: physical keys as "hid.key" with HID usages, the held
// modifiers and the lock bits; the Command/Control swap towards Apple
// hosts; the viewer's own Caps Lock; releases on focus loss; the key bar
// with one-shot sticky modifiers; typed text as "hid.unicode".
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>

#include <algorithm>
#include <chrono>
#include <string>
#include <utility>

#include "app/l10n/app_localizations.h"
#include "app/state/app_prefs.h"
#include "app/ui/desk/desk_parts.h"
#include "app/ui/desk/desk_stream_page.h"

namespace velmora::desk {

using namespace std::chrono_literals;

namespace {

constexpr auto kCapsDebounce = 100ms;

// Bare usage ids of the key bar.
constexpr uint32_t kEscape = 41, kTab = 43, kUp = 82, kDown = 81, kLeft = 80, kRight = 79, kEnter = 40,
                   kBackspace = 42, kDeleteForward = 76, kHome = 74, kEnd = 77, kPageUp = 75, kPageDown = 78;

}  // namespace

std::string_view DeskStreamPage::_hostOs() const {
  if (s_._session && !s_._session->platform.empty()) return s_._session->platform;
  return peer_.peerOs;
}

bool DeskStreamPage::_hostIsApple() const { return hostIsApple(_hostOs()); }

bool DeskStreamPage::_swapCmdCtrl() const {
  if (s_._swapMode == "on") return true;
  if (s_._swapMode == "off") return false;
  return shouldSwapCmdCtrl(_hostOs());
}

uint32_t DeskStreamPage::_wireUsage(uint32_t usage) const {
  return _swapCmdCtrl() ? swapCmdCtrlUsage(usage) : usage;
}

void DeskStreamPage::_setSwapMode(const std::string& mode) {
  s_._swapMode = mode == "on" || mode == "off" ? mode : "";
  _rebuild();
  if (deps_.store) state::AppPrefs::setDeskSwapCmdCtrlMode(*deps_.store, s_._swapMode);
}

int DeskStreamPage::_wantedLockMask() const {
  const LocalLocks locks = deps_.localLocks ? deps_.localLocks() : LocalLocks{};
  return deskLockMask(s_._capsLock, locks.num, locks.scroll);
}

std::optional<int> DeskStreamPage::_lockMaskForKey(uint32_t usage) const {
  if (isModifierUsage(usage)) return std::nullopt;
  return _wantedLockMask();
}

void DeskStreamPage::_sendKeyEvent(uint32_t usage, bool down, std::optional<int> lock,
                                   const std::vector<std::string>& mods) {
  util::Json m{{"t", "hid.key"}, {"usb", usage}, {"ev", down ? "down" : "up"}, {"mods", mods}};
  if (lock) m["lock"] = *lock;
  _sendInput(m);
}

void DeskStreamPage::_trackModifierState(uint32_t usage, KeyPhase phase) {
  const std::string name = modifierName(usage);
  if (name.empty()) return;
  auto& names = s_._heldModNames;
  names.erase(std::remove(names.begin(), names.end(), name), names.end());
  if (phase == KeyPhase::kPress) names.push_back(name);
}

bool DeskStreamPage::_onKeyEvent(const DeskKeyEvent& e) {
  if (!s_._session) return false;
  if (!s_._textInputMode && e.phase == KeyPhase::kPress) {
    if (const std::optional<DeskZoomAction> zoom = deskZoomShortcut(e.logical)) {
      _suspendShortcutModifiers();
      if (*zoom == DeskZoomAction::kReset) {
        _resetView();
      } else {
        _stepZoom(*zoom == DeskZoomAction::kZoomIn);
      }
      return true;
    }
  }
  if (s_._viewOnly || e.usage == 0) return false;
  const uint32_t u = _wireUsage(e.usage);
  if ((u & 0xFFFF) == kUsageCapsLock) {
    if (e.phase == KeyPhase::kRepeat) return true;
    // Only the press toggles: an X11 stroke delivers both halves, and a
    // toggle on each would leave Caps where it was.
    if (e.phase == KeyPhase::kPress) {
      const std::chrono::milliseconds now = deps_.clock.Now();
      if (!s_._lastCapsToggle || now - *s_._lastCapsToggle >= kCapsDebounce) {
        s_._lastCapsToggle = now;
        s_._capsLock = !s_._capsLock;
        _rebuild();
      }
      s_._heldKeys.insert(u);
    } else {
      s_._heldKeys.erase(u);
    }
    _sendKeyEvent(u, e.phase == KeyPhase::kPress, _wantedLockMask(), s_._heldModNames);
    return true;
  }
  if (e.phase == KeyPhase::kPress) s_._heldKeys.insert(u);
  if (e.phase == KeyPhase::kRelease) s_._heldKeys.erase(u);
  _trackModifierState(u, e.phase);
  const std::optional<int> lock = _lockMaskForKey(u);
  if (e.phase == KeyPhase::kRepeat) {
    _sendKeyEvent(u, true, lock, s_._heldModNames);
    _sendKeyEvent(u, false, lock, s_._heldModNames);
  } else {
    _sendKeyEvent(u, e.phase == KeyPhase::kPress, lock, s_._heldModNames);
  }
  return true;
}

void DeskStreamPage::_suspendShortcutModifiers() {
  for (uint32_t id : {kUsageLeftCtrl, kUsageRightCtrl, kUsageLeftGui, kUsageRightGui}) {
    const uint32_t u = _wireUsage(kKeyboardPage | id);
    if (s_._heldKeys.erase(u) == 0) continue;
    const std::string name = modifierName(u);
    auto& names = s_._heldModNames;
    names.erase(std::remove(names.begin(), names.end(), name), names.end());
    _sendKeyEvent(u, false, std::nullopt, {});
  }
}

void DeskStreamPage::_onKeyboardFocusChange(bool focused) {
  if (!focused) _releaseHeldKeys();
}

void DeskStreamPage::_releaseHeldKeys() {
  if (s_._heldKeys.empty()) return;
  const std::vector<uint32_t> order = orderKeyReleases(std::exchange(s_._heldKeys, {}));
  for (uint32_t u : order) _sendKeyEvent(u, false, std::nullopt, {});
}

std::vector<std::string> DeskStreamPage::_stickyModNames() const {
  std::vector<std::string> names;
  for (uint32_t id : s_._stickyMods) names.push_back(modifierName(id));
  return names;
}

void DeskStreamPage::_toggleSticky(uint32_t usage) {
  const uint32_t id = usage & 0xFFFF;
  auto& sticky = s_._stickyMods;
  const auto it = std::find(sticky.begin(), sticky.end(), id);
  if (it != sticky.end()) {
    sticky.erase(it);
  } else {
    sticky.push_back(id);
  }
  _rebuild();
}

void DeskStreamPage::_tapKey(uint32_t usage) {
  if (!s_._session) return;
  const std::vector<std::string> names = _stickyModNames();
  for (uint32_t id : s_._stickyMods) _sendKeyEvent(id, true, std::nullopt, {});
  _sendKeyEvent(usage, true, _wantedLockMask(), names);
  _sendKeyEvent(usage, false, _wantedLockMask(), names);
  for (uint32_t id : s_._stickyMods) _sendKeyEvent(id, false, std::nullopt, {});
  if (!s_._stickyMods.empty()) {
    s_._stickyMods.clear();
    _rebuild();
  }
}

void DeskStreamPage::_toggleCapsLock() {
  if (!s_._session) return;
  s_._capsLock = !s_._capsLock;
  _rebuild();
  _sendKeyEvent(kUsageCapsLock, true, _wantedLockMask(), {});
  _sendKeyEvent(kUsageCapsLock, false, _wantedLockMask(), {});
}

void DeskStreamPage::_sendCtrlAltDel() {
  if (!s_._session) return;
  if (s_._session->platform == "windows") {
    _sendInput(util::Json{{"t", "hid.sas"}});
    return;
  }
  _sendKeyEvent(kUsageLeftCtrl, true, std::nullopt, {});
  _sendKeyEvent(kUsageLeftAlt, true, std::nullopt, {});
  _sendKeyEvent(kDeleteForward, true, _wantedLockMask(), {"ctrl", "alt"});
  _sendKeyEvent(kDeleteForward, false, _wantedLockMask(), {"ctrl", "alt"});
  _sendKeyEvent(kUsageLeftAlt, false, std::nullopt, {});
  _sendKeyEvent(kUsageLeftCtrl, false, std::nullopt, {});
}

void DeskStreamPage::_releaseStickyMods() {
  for (uint32_t id : s_._stickyMods) _sendKeyEvent(id, false, std::nullopt, {});
  s_._stickyMods.clear();
}

void DeskStreamPage::_toggleSoftKeyboard() {
  s_._textInputMode = !s_._textInputMode;
  _rebuild();
  if (s_._textInputMode) {
    if (video_ != nullptr) video_->clearFocus();
    ime_->setFocus(Qt::OtherFocusReason);
  } else {
    ime_->clearFocus();
    s_._imeResetting = true;
    ime_->clear();
    s_._imeResetting = false;
    if (video_ != nullptr) video_->setFocus(Qt::OtherFocusReason);
  }
}

void DeskStreamPage::_toggleKeyBar() {
  s_._keyBarVisible = !s_._keyBarVisible;
  _rebuild();
}

void DeskStreamPage::_onImeValueChanged(const QString& text, bool composing) {
  if (s_._imeResetting || !s_._session || composing) return;
  if (!text.isEmpty()) _sendInput(util::Json{{"t", "hid.unicode"}, {"text", text.toStdString()}});
  s_._imeResetting = true;
  ime_->clear();
  s_._imeResetting = false;
}

void DeskStreamPage::_buildKeyBar() {
  auto* scroll = new QScrollArea(body_);
  scroll->setObjectName(QStringLiteral("deskKeyBar"));
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll->setWidgetResizable(true);
  scroll->setStyleSheet(QStringLiteral("QScrollArea, QScrollArea > QWidget > QWidget { background: rgba(0,0,0,150); }"));
  auto* row = new QWidget;
  auto* layout = new QHBoxLayout(row);
  layout->setContentsMargins(8, 6, 8, 6);
  layout->setSpacing(6);
  const auto button = [&](const QString& label, std::function<void()> action) {
    auto* b = new QPushButton(label, row);
    b->setObjectName(QStringLiteral("deskKey"));
    b->setFocusPolicy(Qt::NoFocus);
    b->setMinimumHeight(32);
    connect(b, &QPushButton::clicked, this, std::move(action));
    layout->addWidget(b);
    return b;
  };
  const bool apple = _hostIsApple();
  const struct {
    QString label;
    uint32_t usage;
  } sticky[] = {{QStringLiteral("Ctrl"), kUsageLeftCtrl},
                {apple ? QStringLiteral("⌥") : QStringLiteral("Alt"), kUsageLeftAlt},
                {QStringLiteral("⇧"), kUsageLeftShift}};
  for (const auto& k : sticky) {
    keyBarToggles_.emplace_back(k.usage, button(k.label, [this, u = k.usage] { _toggleSticky(u); }));
  }
  capsButton_ = button(QStringLiteral("Caps"), [this] { _toggleCapsLock(); });
  keyBarToggles_.emplace_back(kUsageLeftGui, button(apple ? QStringLiteral("⌘") : QStringLiteral("Win"),
                                                    [this] { _toggleSticky(kUsageLeftGui); }));
  auto* bar = new QFrame(row);
  bar->setFrameShape(QFrame::VLine);
  bar->setStyleSheet(QStringLiteral("color: rgba(255,255,255,90);"));
  layout->addWidget(bar);
  const struct {
    QString label;
    uint32_t usage;
  } taps[] = {{deskTexts(this).deskStreamKeyEsc(), kEscape},
              {QStringLiteral("Tab"), kTab},
              {QStringLiteral("↑"), kUp},
              {QStringLiteral("↓"), kDown},
              {QStringLiteral("←"), kLeft},
              {QStringLiteral("→"), kRight},
              {QStringLiteral("↵"), kEnter},
              {QStringLiteral("⌫"), kBackspace},
              {QStringLiteral("Del"), kDeleteForward},
              {QStringLiteral("Home"), kHome},
              {QStringLiteral("End"), kEnd},
              {QStringLiteral("PgUp"), kPageUp},
              {QStringLiteral("PgDn"), kPageDown}};
  for (const auto& k : taps) button(k.label, [this, u = k.usage] { _tapKey(u); });
  button(QStringLiteral("Ctrl+Alt+Del"), [this] { _sendCtrlAltDel(); });
  layout->addStretch();
  scroll->setWidget(row);
  keyBar_ = scroll;
}

void DeskStreamPage::_refreshKeyBar() {
  if (keyBar_ == nullptr) return;
  const auto style = [](QPushButton* b, bool lit) {
    b->setProperty("lit", lit);
    b->setStyleSheet(lit ? QStringLiteral("QPushButton { background: #4361D3; color: white; border: none; "
                                          "border-radius: 6px; padding: 4px 10px; }")
                         : QStringLiteral("QPushButton { background: rgba(255,255,255,40); color: white; "
                                          "border: none; border-radius: 6px; padding: 4px 10px; }"));
  };
  for (QPushButton* b : keyBar_->findChildren<QPushButton*>(QStringLiteral("deskKey"))) style(b, false);
  for (const auto& [usage, b] : keyBarToggles_) {
    style(b, std::find(s_._stickyMods.begin(), s_._stickyMods.end(), usage) != s_._stickyMods.end());
  }
  style(capsButton_, s_._capsLock);
  keyBar_->setVisible(s_._keyBarVisible && !s_._viewOnly && s_._session.has_value());
}

}  // namespace velmora::desk
