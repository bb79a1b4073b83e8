// The title bar's session actions and their menus: displays, view-only,
// text input and the key bar, sending files, audio, quality, screenshots,
// full screen, and the "more" menu with statistics, zoom, clipboard sync,
// the Cmd/Ctrl swap, the host's privacy screen and its power actions.
#include <QDateTime>
#include <QDialog>
#include <QDir>
#include <QEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QThreadPool>
#include <QToolButton>
#include <QVBoxLayout>
#include <QWidgetAction>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/bridge/halvern/halvern.h"
#include "app/l10n/app_localizations.h"
#include "app/state/app_prefs.h"
#include "app/ui/desk/desk_parts.h"
#include "app/ui/desk/desk_screenshot_file.h"
#include "app/ui/desk/desk_stream_page.h"
#include "app/ui/kit/confirm_dialog.h"
#include "app/ui/kit/icons.h"
#include "app/ui/kit/notice_host.h"
#include "app/util/logger.h"

namespace velmora::desk {

using bridge::DeskDisplay;
using kit::Icon;
using util::Pending;
using util::Unit;

namespace {

// Each string serves three ways: as the action sent in hid.power, as the end of the menu value
// ("lock" gives "power_lock"), and as the key for PowerLabel and PowerIcon. The order here is the
// order of the menu rows.
const std::vector<std::string> kPowerActions = {"shutdown", "reboot", "lock", "logout"};

// Whatever is not matched gets the log-out text, and PowerIcon falls back the same way, so a new
// entry in kPowerActions needs its own branch in both.
QString PowerLabel(const l10n::AppLocalizations& t, const std::string& action) {
  if (action == "shutdown") return t.deskStreamPowerShutdown();
  if (action == "reboot") return t.deskStreamPowerReboot();
  if (action == "lock") return t.deskStreamPowerLock();
  return t.deskStreamPowerLogout();
}

Icon PowerIcon(const std::string& action) {
  if (action == "shutdown") return Icon::kPowerSettingsNew;
  if (action == "reboot") return Icon::kRestartAlt;
  if (action == "lock") return Icon::kLock;
  return Icon::kLogout;
}

// "balanced" has no branch of its own and takes the last icon, as does any value that is not a
// known tier.
Icon QualityIcon(const std::string& tier) {
  if (tier == "best") return Icon::kHd;
  if (tier == "speed") return Icon::kSpeed;
  return Icon::kHighQuality;
}

// A click on a row chooses it: the menu closes first, then the entry runs,
// as for a keyboard choice.
class RowClick final : public QObject {
 public:
  // The filter is a child of the action, which AddRow makes a child of the menu, so both pointers
  // stay valid for as long as the filter exists.
  RowClick(QMenu* menu, QAction* action) : QObject(action), menu_(menu), action_(action) {}

 protected:
  // Only the release of a mouse button is consumed. Other events pass on to the row, so hover
  // painting still works.
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() != QEvent::MouseButtonRelease) return false;
    menu_->hide();
    action_->trigger();
    return true;
  }

 private:
  QMenu* menu_;
  QAction* action_;
};

// One entry of a bar menu, found by its value.
QAction* AddRow(QMenu& menu, QWidget* row, const QString& value, std::function<void()> chosen) {
  // The action belongs to the menu and takes ownership of the row widget, so deleting the menu
  // frees the whole entry.
  auto* action = new QWidgetAction(&menu);
  // WA_Hover repaints the row when the pointer enters or leaves, and WA_StyledBackground makes a
  // plain QWidget paint the style sheet's background. The highlight needs both.
  row->setAttribute(Qt::WA_Hover);
  row->setAttribute(Qt::WA_StyledBackground);
  row->setStyleSheet(QStringLiteral("QWidget:hover { background: rgba(128,128,128,40); }"));
  action->setDefaultWidget(row);
  // The value marks this as a real entry. Headers and dividers carry no data, which lets a search
  // through the actions skip them.
  action->setData(value);
  row->installEventFilter(new RowClick(&menu, action));
  // The capture takes the menu's address, because the reference parameter is gone when the row is
  // chosen. Hiding here serves a choice that reaches the action without RowClick; after a click
  // the menu is already hidden and this does nothing.
  QObject::connect(action, &QAction::triggered, &menu, [menu = &menu, chosen = std::move(chosen)] {
    menu->hide();
    chosen();
  });
  menu.addAction(action);
  return action;
}

// A header is a disabled action without data, so it cannot be triggered and does not count as an
// entry.
void AddHeader(QMenu& menu, const QString& text) {
  auto* action = new QWidgetAction(&menu);
  QWidget* header = _barMenuHeader(text);
  header->setFixedHeight(32);
  action->setDefaultWidget(header);
  action->setEnabled(false);
  menu.addAction(action);
}

// Disabled and without data like a header. The frame draws its line in the middle of the 16
// pixels, which leaves space above and below it.
void AddDivider(QMenu& menu) {
  auto* action = new QWidgetAction(&menu);
  auto* line = new QFrame;
  line->setFrameShape(QFrame::HLine);
  line->setFixedHeight(16);
  line->setMinimumWidth(1);
  line->setStyleSheet(QStringLiteral("color: rgba(128,128,128,90);"));
  action->setDefaultWidget(line);
  action->setEnabled(false);
  menu.addAction(action);
}

// The label has no parent yet: the caller must place it in a widget or hand it on, as
// _displayMenuButton does with setParent.
QLabel* FaceIcon(Icon icon) {
  auto* l = new QLabel;
  l->setPixmap(kit::IconPixmap(icon, QColor(0xFFC4C7CF), 20));
  l->setFixedSize(20, 20);
  return l;
}

// The dialog that only informs: a title, a text and one button that closes it.
void Inform(QWidget* parent, const QString& title, const QString& text, const QString& close) {
  // The object name tells this dialog apart from the confirmation dialogs, which are also children
  // of the page.
  auto* dialog = new QDialog(parent);
  dialog->setObjectName(QStringLiteral("deskInformDialog"));
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->setWindowTitle(title);
  dialog->setMinimumWidth(320);
  auto* col = new QVBoxLayout(dialog);
  col->setContentsMargins(24, 24, 24, 20);
  col->setSpacing(12);
  auto* heading = new QLabel(title, dialog);
  QFont f = heading->font();
  f.setPixelSize(20);
  heading->setFont(f);
  col->addWidget(heading);
  auto* body = new QLabel(text, dialog);
  body->setWordWrap(true);
  col->addWidget(body);
  auto* row = new QHBoxLayout;
  row->addStretch(1);
  auto* ok = new QPushButton(close, dialog);
  ok->setDefault(true);
  QObject::connect(ok, &QPushButton::clicked, dialog, &QDialog::accept);
  row->addWidget(ok);
  col->addLayout(row);
  // Shown without blocking: the function returns while the dialog is still open, and
  // WA_DeleteOnClose frees it afterwards.
  dialog->open();
}

}  // namespace

// The privacy screen needs control of a Windows host that runs its service. Since this is false in
// view-only mode, code that must switch the screen off has to ask before it sets _viewOnly, as
// _toggleViewOnly does.
bool DeskStreamPage::_privacyAvailable() const {
  return !s_._viewOnly && s_._session && s_._session->platform == "windows" && s_._session->hostSvc;
}

namespace {

// The live statistics win as soon as they list displays; until then the list from the connect
// reply is used. The result refers into stats or session, so it must not be kept across a change
// of either. The static empty list gives the case without a session something to refer to.
const std::vector<DeskDisplay>& MonitorList(const bridge::DeskStreamStats& stats,
                                            const std::optional<bridge::DeskStreamSession>& session) {
  static const std::vector<DeskDisplay> none;
  if (!stats.displays.empty()) return stats.displays;
  return session ? session->displays : none;
}

// An id of 0 in the statistics counts as not reported. With 0 there and 11 in the session the
// answer is 11; once the statistics say 12, it is 12.
int64_t CurrentDisplay(const bridge::DeskStreamStats& stats, const std::optional<bridge::DeskStreamSession>& session) {
  if (stats.displayId != 0) return stats.displayId;
  return session ? session->displayId : 0;
}

}  // namespace

// Sums up the state that the title bar's buttons show, so that equal keys stand for an unchanged
// bar. Session 1 with three displays, display 11 current, tier "speed", no mode switched on, and
// files and audio supported gives "1|3|11|speed00000011". State seen only inside a menu, such as
// _showStats or _privacyOn, is left out, because the menu builders read it themselves.
std::string DeskStreamPage::_titleBarKey() const {
  if (!s_._session) return {};
  const std::vector<DeskDisplay>& displays = MonitorList(s_._stats, s_._session);
  std::string key = std::to_string(s_._session->sessionId) + "|" + std::to_string(displays.size()) + "|" +
                    std::to_string(CurrentDisplay(s_._stats, s_._session)) + "|" + s_._quality;
  // One digit per flag in a fixed order, so no separators are needed. A new flag that adds a
  // button or changes its face belongs in this list, or its change would not alter the key.
  for (bool b : {s_._viewOnly, s_._textInputMode, s_._keyBarVisible, s_._audioMuted, s_._hostMuted, s_._fullScreen,
                 s_._session->fileRecv, s_._session->audioSupported}) {
    key += b ? '1' : '0';
  }
  return key;
}

// Builds the buttons anew from the present state, in the order they stand in the bar. What the
// host supports and whether the viewer may type decide which ones appear; without a session there
// are none.
std::vector<QWidget*> DeskStreamPage::_titleBarActions() {
  if (!s_._session) return {};
  const l10n::AppLocalizations& t = deskTexts(this);
  const bridge::DeskStreamSession& session = *s_._session;
  std::vector<QWidget*> out;
  // The object name identifies the button to code that looks it up, and the order of these calls
  // becomes the order in the bar.
  const auto named = [&out](QWidget* w, const char* name) {
    w->setObjectName(QString::fromLatin1(name));
    out.push_back(w);
  };
  // With a single display there is nothing to switch to, so the button is left out.
  if (MonitorList(s_._stats, s_._session).size() > 1) named(_displayMenuButton(), "deskActionDisplay");
  named(_barAction(
            Icon::kVisibility, [this] { _toggleViewOnly(); }, t.deskStreamViewOnly(), s_._viewOnly),
        "deskActionViewOnly");
  // Text input and the key bar produce keystrokes, which view-only mode does not send. Files and
  // audio further down do not depend on that mode.
  if (!s_._viewOnly) {
    named(_barAction(
              s_._textInputMode ? Icon::kKeyboardHide : Icon::kKeyboard, [this] { _toggleSoftKeyboard(); },
              t.deskStreamTextInput(), s_._textInputMode),
          "deskActionTextInput");
    named(_barAction(
              Icon::kKeyboardAlt, [this] { _toggleKeyBar(); }, t.deskStreamSpecialKeys(), s_._keyBarVisible),
          "deskActionSpecialKeys");
  }
  if (session.fileRecv) {
    named(_barAction(
              Icon::kFileUpload, [this] { _pickAndSendFiles(); }, t.deskFileSend()),
          "deskActionSendFiles");
  }
  if (session.audioSupported) named(_audioMenuButton(), "deskActionAudio");
  named(_qualityMenuButton(), "deskActionQuality");
  named(_barAction(
            Icon::kPhotoCamera, [this] { _grabScreenshot(); }, t.deskStreamScreenshot()),
        "deskActionScreenshot");
  named(_barAction(
            s_._fullScreen ? Icon::kFullscreenExit : Icon::kFullscreen, [this] { _toggleFullScreen(); },
            t.deskStreamToggleFullscreen(), s_._fullScreen),
        "deskActionFullscreen");
  named(_moreMenuButton(), "deskActionMore");
  return out;
}

// The badge shows the current display's place in the list, not its id: with ids 10, 11 and 12 and
// 11 current it reads "2/3". If no id matches, the button has no badge.
QWidget* DeskStreamPage::_displayMenuButton() {
  const std::vector<DeskDisplay>& displays = MonitorList(s_._stats, s_._session);
  const int64_t current = CurrentDisplay(s_._stats, s_._session);
  auto* face = new QWidget;
  face->setFixedSize(30, 30);
  QLabel* icon = FaceIcon(Icon::kMonitor);
  icon->setParent(face);
  // Centres the 20-pixel icon in the 30-pixel face: (30 - 20) / 2 = 5.
  icon->move(5, 5);
  for (size_t i = 0; i < displays.size(); ++i) {
    if (displays[i].id != current) continue;
    auto* badge = new QLabel(QString::number(i + 1) + "/" + QString::number(displays.size()), face);
    badge->setObjectName(QStringLiteral("deskDisplayBadge"));
    QFont f = badge->font();
    f.setPixelSize(9);
    f.setWeight(QFont::Bold);
    badge->setFont(f);
    badge->setStyleSheet(QStringLiteral("color: #C4C7CF;"));
    // The label must take its final size first, because the next line uses its width and height to
    // put it in the bottom right corner.
    badge->adjustSize();
    badge->move(face->width() - badge->width(), face->height() - badge->height());
  }
  const l10n::AppLocalizations& t = deskTexts(this);
  return _barPopup(
      face,
      [this](QMenu& menu) {
        // The builder runs after this method has returned and captures only this, so it looks up
        // the texts, the list and the selection for itself and shows their present values.
        const l10n::AppLocalizations& t = deskTexts(this);
        const int64_t selected = CurrentDisplay(s_._stats, s_._session);
        for (const DeskDisplay& d : MonitorList(s_._stats, s_._session)) {
          // The host's own name comes first, then the text for the primary display, then the
          // general one. An unnamed display that is not primary shows no number.
          const QString name = !d.name.empty() ? QString::fromStdString(d.name)
                               : d.primary     ? t.deskStreamDisplayPrimary()
                                               : t.deskStreamDisplay();
          // Stays null for displays that are not primary, whose rows then have nothing at the end.
          QWidget* star = nullptr;
          if (d.primary) {
            auto* s = new QLabel;
            s->setPixmap(kit::IconPixmap(Icon::kStar, QColor(0xFFF5B700), 14));
            star = s;
          }
          const Icon radio = d.id == selected ? Icon::kRadioButtonChecked : Icon::kRadioButtonUnchecked;
          // The id is copied into the callback, because d refers into a list that later statistics
          // may replace before the click.
          AddRow(menu, _barMenuRow(radio, name, false, star), QString::number(d.id),
                 [this, id = d.id] { _selectDisplay(id); });
        }
      },
      t.deskStreamSwitchDisplay(), [this] { _onBarMenuOpened(); }, [this] { _onBarMenuClosed(); });
}

// One face stands for two separate mutes: the speaker is crossed out when either this side or the
// host is muted. The menu then shows which one it is.
QWidget* DeskStreamPage::_audioMenuButton() {
  const l10n::AppLocalizations& t = deskTexts(this);
  return _barPopup(
      FaceIcon(s_._audioMuted || s_._hostMuted ? Icon::kVolumeOff : Icon::kVolumeUp),
      [this](QMenu& menu) {
        const l10n::AppLocalizations& t = deskTexts(this);
        // Muting the host's own speakers is offered for Windows hosts alone; the local entry below
        // is there for every host with audio.
        if (s_._session && s_._session->platform == "windows") {
          AddRow(menu, _barMenuRow(Icon::kVolumeOff, t.deskStreamHostMute(), s_._hostMuted), "hostMute",
                 [this] { _toggleHostMute(); });
        }
        // This row is marked while sound plays, so its flag is inverted, whereas the host row
        // above is marked while muted.
        AddRow(menu, _barMenuRow(Icon::kVolumeUp, t.deskStreamPlaySound(), !s_._audioMuted), "playSound",
               [this] { _toggleAudioMute(); });
      },
      t.deskStreamAudioMenu(), [this] { _onBarMenuOpened(); }, [this] { _onBarMenuClosed(); });
}

// The face and the marked row both go through normalizeDeskQuality, so they agree even if _quality
// holds a value that is not one of the tiers.
QWidget* DeskStreamPage::_qualityMenuButton() {
  const l10n::AppLocalizations& t = deskTexts(this);
  return _barPopup(
      FaceIcon(QualityIcon(state::AppPrefs::normalizeDeskQuality(s_._quality))),
      [this](QMenu& menu) {
        const l10n::AppLocalizations& t = deskTexts(this);
        const std::string current = state::AppPrefs::normalizeDeskQuality(s_._quality);
        AddHeader(menu, t.deskStreamQualityMenu());
        const std::pair<std::string, QString> tiers[] = {
            {"best", t.deskQualityBest()}, {"balanced", t.deskQualityBalanced()}, {"speed", t.deskQualitySpeed()}};
        for (const auto& [tier, label] : tiers) {
          // The tier is copied into the callback, since the array it comes from is gone when the
          // builder returns.
          AddRow(menu, _barMenuRow(QualityIcon(tier), label, tier == current), QString::fromStdString(tier),
                 [this, tier = tier] { _selectQuality(tier); });
        }
      },
      t.deskStreamQualityMenu(), [this] { _onBarMenuOpened(); }, [this] { _onBarMenuClosed(); });
}

// The first four entries are there for every host. The Cmd/Ctrl swap, the privacy screen and the
// power actions follow under conditions of their own, each section bringing its own divider.
QWidget* DeskStreamPage::_moreMenuButton() {
  const l10n::AppLocalizations& t = deskTexts(this);
  return _barPopup(
      FaceIcon(Icon::kMoreVert),
      [this](QMenu& menu) {
        const l10n::AppLocalizations& t = deskTexts(this);
        AddRow(menu,
               _barMenuRow(s_._showStats ? Icon::kVisibility : Icon::kVisibilityOff, t.deskStreamToggleStats(),
                           s_._showStats),
               "stats", [this] {
                 // Statistics are a matter of this page alone: the flag flips and the page is
                 // rebuilt, with no call to the engine.
                 s_._showStats = !s_._showStats;
                 _rebuild();
               });
        AddRow(menu, _barMenuRow(Icon::kZoomIn, t.deskStreamZoom(), false, _shortcutHint(QStringLiteral("⌘+ / ⌘−"))),
               "zoom", [this] { _stepZoom(true); });
        AddRow(menu, _barMenuRow(Icon::kFitScreen, t.deskStreamResetZoom(), false, _shortcutHint(QStringLiteral("⌘0"))),
               "reset", [this] { _resetView(); });
        AddRow(menu,
               _barMenuRow(s_._clipboardSync ? Icon::kContentPaste : Icon::kContentPasteOff,
                           t.deskStreamClipboardSync(), s_._clipboardSync),
               "clipboard", [this] { _setClipboardSync(!s_._clipboardSync); });
        // An empty mode means automatic. The section appears where automatic mode would swap, and
        // also whenever "on" or "off" was chosen by hand, so a user who forced the swap on a Linux
        // host can still find the way back.
        if (!s_._viewOnly && (!s_._swapMode.empty() || shouldSwapCmdCtrl(_hostOs()))) {
          AddDivider(menu);
          AddHeader(menu, t.deskStreamSwapCmdCtrl());
          const struct {
            const char* value;
            const char* mode;
            Icon icon;
            QString text;
          } swaps[] = {{"swap_auto", "", Icon::kBrightnessAuto, t.deskStreamSwapAuto()},
                       {"swap_on", "on", Icon::kToggleOn, t.deskStreamSwapOn()},
                       {"swap_off", "off", Icon::kToggleOff, t.deskStreamSwapOff()}};
          for (const auto& s : swaps) {
            AddRow(menu, _barMenuRow(s.icon, s.text, s_._swapMode == s.mode), s.value,
                   [this, mode = std::string(s.mode)] { _setSwapMode(mode); });
          }
        }
        if (_privacyAvailable()) {
          AddDivider(menu);
          AddRow(menu, _barMenuRow(Icon::kDesktopAccessDisabled, t.deskStreamPrivacyScreen(), s_._privacyOn), "privacy",
                 [this] { _togglePrivacyScreen(); });
        }
        // The host's service is not checked here: the rows appear without it too, and
        // _handlePowerAction decides what a choice then does.
        if (!s_._viewOnly && s_._session && (s_._session->platform == "windows" || s_._session->platform == "darwin")) {
          AddDivider(menu);
          AddHeader(menu, t.deskStreamPowerMenu());
          for (const std::string& action : kPowerActions) {
            AddRow(menu, _barMenuRow(PowerIcon(action), PowerLabel(t, action)),
                   QString::fromStdString("power_" + action), [this, action] { _handlePowerAction(action); });
          }
        }
      },
      t.actionMore(), [this] { _onBarMenuOpened(); }, [this] { _onBarMenuClosed(); });
}

// Answers false at once when there is no session. Otherwise the session id and the text are fixed
// now, and the result is the engine's answer, which callers wait for before they change their own
// state.
Pending<bool> DeskStreamPage::_sendControl(const util::Json& message) {
  if (!s_._session) return Pending<bool>::Ready(false);
  const int64_t sid = s_._session->sessionId;
  // Straight to the engine: the view-only filter of typed input must not drop these.
  return Pending<bool>::Of(this, [this, sid, text = util::DumpJson(message)](QObject* ctx, auto done) {
    deps_.halvern.deskStreamSendInput(sid, text, ctx, std::move(done));
  });
}

void DeskStreamPage::_selectDisplay(int64_t displayId) {
  if (!s_._session) return;
  // The badge and the selection follow the host's next statistics.
  _sendControl({{"t", "ctl.display_select"}, {"display", displayId}}).Then(this, [](const halvern::Result<bool>& r) {
    if (!r.ok()) util::Log().Warning("desk-stream: switch display: " + r.error().Message());
  });
}

// The target is fixed at the click, but the flag, the button's face and the saved preference
// change only after the engine answers true. A refusal leaves all three as they were.
void DeskStreamPage::_toggleAudioMute() {
  if (!s_._session || !s_._session->audioSupported) return;
  const bool target = !s_._audioMuted;
  const int64_t sid = s_._session->sessionId;
  Pending<bool>::Of(this, [this, sid, target](QObject* ctx, auto done) {
    deps_.halvern.deskStreamSetMute(sid, target, ctx, std::move(done));
  }).Then(this, [this, target](const halvern::Result<bool>& ok) -> Pending<Unit> {
    // A failed call and an answer of false are treated alike, and ok() has to be checked before
    // the value is read.
    if (!ok.ok() || !*ok) return Pending<Unit>::Ready(Unit());
    s_._audioMuted = target;
    _rebuild();
    // Returned rather than dropped, so that saving the preference is the last step of the same
    // chain.
    return deps_.prefs.setDeskAudioMuted(target);
  });
}

// Mutes the remote computer by a control message, not the sound played here. It waits for a yes
// like _toggleAudioMute but saves nothing, so the choice lasts no longer than the page's state.
void DeskStreamPage::_toggleHostMute() {
  if (!s_._session || !s_._session->audioSupported) return;
  const bool target = !s_._hostMuted;
  _sendControl({{"t", "hid.audio"}, {"muted", target}}).Then(this, [this, target](const halvern::Result<bool>& ok) {
    if (!ok.ok() || !*ok) return;
    s_._hostMuted = target;
    _rebuild();
  });
}

// Unlike the mutes, the new tier shows at once, without waiting for an answer.
void DeskStreamPage::_selectQuality(const std::string& tier) {
  s_._quality = tier;
  _rebuild();
  // Storing comes before reapplying. Without a store the chain starts from a finished value, and a
  // failed save does not stop the tier from being applied to the running session.
  auto stored = deps_.store ? state::AppPrefs::setDeskVideoQuality(*deps_.store, tier) : Pending<Unit>::Ready(Unit());
  stored.Then(this, [this](const halvern::Result<Unit>&) { return _reapplyQuality(true); });
}

// Works in three steps: the engine hands over a frame, a pool thread writes it, and
// _reportScreenshot tells the user. Both waits are tied to the page through Then(this, ...).
void DeskStreamPage::_grabScreenshot() {
  if (!s_._session) return;
  const int64_t sid = s_._session->sessionId;
  Pending<std::optional<channel::Bytes>>::Of(this, [this, sid](QObject* ctx, auto done) {
    deps_.halvern.deskStreamGrabFrame(sid, ctx, std::move(done));
  }).Then(this, [this](const halvern::Result<std::optional<channel::Bytes>>& frame) {
    const l10n::AppLocalizations& t = deskTexts(this);
    // The order matters: the call must have succeeded before the optional is read, and the
    // optional must hold a frame before its size is. All three cases mean there is no picture yet.
    if (!frame.ok() || !*frame || (*frame)->empty()) {
      return kit::showErrorSnackBar(this, t.deskStreamScreenshotNotReady());
    }
    QString folder = deps_.downloadsDir ? deps_.downloadsDir() : QString();
    // Reached when no Downloads lookup was supplied as well as when it found no folder; the
    // picture then goes under the temporary folder.
    if (folder.isEmpty()) folder = QDir::tempPath();
    // This constructor copies the bytes. The pool thread needs data of its own, because the frame
    // belongs to the answer being handled here.
    QByteArray bytes(reinterpret_cast<const char*>((*frame)->data()), qsizetype((*frame)->size()));
    // Runs on the shared pool so that a slow disk does not hold up the window. The time is taken
    // here, on the calling thread, and not when a pool thread becomes free.
    writeScreenshotFileOn(*QThreadPool::globalInstance(), QDir(folder).filePath(QStringLiteral("Velmora")),
                          QDateTime::currentDateTime(), std::move(bytes))
        .Then(this, [this](const halvern::Result<QString>& saved) { _reportScreenshot(saved); });
  });
}

// The cause of a failure goes to the log, while the user sees a general text.
void DeskStreamPage::_reportScreenshot(const halvern::Result<QString>& saved) {
  const l10n::AppLocalizations& t = deskTexts(this);
  if (!saved.ok()) {
    util::Log().Warning("desk-stream: screenshot: " + saved.error().Message());
    return kit::showErrorSnackBar(this, t.deskStreamScreenshotFailed());
  }
  // The button on the notice holds its own copies of the reveal function and the path, so clicking
  // it does not reach back into the page.
  kit::showInfoSnackBar(
      this, t.deskStreamScreenshotSaved(),
      kit::NoticeAction{t.actionOpenFileLocation(), [reveal = deps_.reveal, path = *saved] { reveal(path); }});
}

void DeskStreamPage::_togglePrivacyScreen() {
  // Tested again, because the session or the mode may have changed since the menu offered the
  // entry.
  if (!s_._session || !_privacyAvailable()) return;
  const bool target = !s_._privacyOn;
  const l10n::AppLocalizations& t = deskTexts(this);
  // Only turning the screen on asks first. Turning it off starts from a finished yes, so both
  // directions share the steps below.
  Pending<bool> asked =
      target ? kit::ConfirmDialog::Ask(this, {t.deskStreamPrivacyConfirmTitle(), t.deskStreamPrivacyConfirmBody(),
                                              t.deskStreamPrivacyScreen(), false})
             : Pending<bool>::Ready(true);
  asked.Then(this, [this, target](const halvern::Result<bool>& yes) -> Pending<Unit> {
    if (!yes.ok() || !*yes) return Pending<Unit>::Ready(Unit());
    return _sendControl({{"t", "hid.privacy"}, {"on", target}})
        .Then(this, [this, target](const halvern::Result<bool>& ok) {
          // The flag follows the host: after a refusal it keeps its old value, and the menu goes
          // on showing the true state.
          if (!ok.ok() || !*ok) return;
          s_._privacyOn = target;
          _rebuild();
        });
  });
}

// The two directions differ. Leaving view-only takes effect here at once and then informs the
// engine. Entering it is a chain: turn the privacy screen off, release what is held, set the
// flags, inform the engine, show the notice.
void DeskStreamPage::_toggleViewOnly() {
  if (s_._viewOnly) {
    s_._viewOnly = false;
    _rebuild();
    _syncCursorHideMode();
    deps_.prefs.setDeskViewOnly(false);
    if (s_._session) {
      const int64_t sid = s_._session->sessionId;
      // The answer is not waited for, as the page has already left the mode.
      deps_.halvern.deskStreamSetViewOnly(sid, false, this, [](const halvern::Result<bool>&) {});
    }
    return;
  }
  auto privacyOff = Pending<Unit>::Ready(Unit());
  // Must come before _viewOnly is set: from then on _privacyAvailable is false and the menu no
  // longer offers the entry to turn the screen off.
  if (s_._privacyOn && _privacyAvailable()) {
    privacyOff =
        _sendControl({{"t", "hid.privacy"}, {"on", false}}).Then(this, [this](const halvern::Result<bool>& ok) {
          // A refusal keeps the flag set but does not stop the chain; the next step ignores the
          // result and enters view-only all the same.
          if (ok.ok() && *ok) s_._privacyOn = false;
        });
  }
  privacyOff
      .Then(this,
            [this](const halvern::Result<Unit>&) -> Pending<bool> {
              // Released while input still flows: once view-only starts these would be dropped.
              _releaseHeldKeys();
              // Going from the held buttons to 0 yields a release for each of them, sent at the
              // last known position on the host. Without this the host would go on believing that
              // a button is down.
              if (s_._mouseDown && s_._buttons != 0) {
                for (const ButtonTransition& b : mouseBtnTransitions(s_._buttons, 0))
                  _sendMouse(s_._lastHostPos, b.btn, "up");
              }
              // Cleared only after the releases, which are worked out from the old value of
              // _buttons.
              s_._mouseDown = false;
              s_._buttons = 0;
              s_._viewOnly = true;
              // The typing aids close along with the mode, since their buttons leave the title bar
              // too.
              s_._textInputMode = false;
              s_._keyBarVisible = false;
              s_._capsLock = false;
              s_._lastCapsToggle.reset();
              // Takes the keyboard focus away from both widgets that receive typing. The video may
              // not exist yet, hence the check.
              ime_->clearFocus();
              if (video_ != nullptr) video_->clearFocus();
              _rebuild();
              _syncCursorHideMode();
              deps_.prefs.setDeskViewOnly(true);
              // The session can end while the chain waits. The mode and the preference are kept
              // even so, and only the call to the engine is skipped.
              if (!s_._session) return Pending<bool>::Ready(false);
              const int64_t sid = s_._session->sessionId;
              return Pending<bool>::Of(this, [this, sid](QObject* ctx, auto done) {
                deps_.halvern.deskStreamSetViewOnly(sid, true, ctx, std::move(done));
              });
            })
      .Then(this, [this](const halvern::Result<bool>&) {
        // Shown whatever the engine answered, because the page itself is already in view-only
        // mode.
        kit::showInfoSnackBar(this, deskTexts(this).deskStreamViewOnlyOn());
      });
}

// Shutdown, restart and log-out go through _confirmPower. Lock is sent at once, except on a
// Windows host without its service, where the user is asked first.
void DeskStreamPage::_handlePowerAction(const std::string& action) {
  const bool windowsWithoutService = s_._session && s_._session->platform == "windows" && !s_._session->hostSvc;
  if (action != "lock") return _confirmPower(action);
  if (windowsWithoutService) return _confirmLockWithoutService();
  _sendPower("lock");
}

// Without its service a Windows host gets an explanation and no command at all. Any other host is
// named in a question, and the command goes out only after a yes.
void DeskStreamPage::_confirmPower(const std::string& action) {
  const l10n::AppLocalizations& t = deskTexts(this);
  // The same label fills the dialog's text and its button, so the wording matches the menu row
  // that was chosen.
  const QString label = PowerLabel(t, action);
  if (s_._session && s_._session->platform == "windows" && !s_._session->hostSvc) {
    return Inform(this, t.deskStreamPowerNeedsServiceTitle(), t.deskStreamPowerNeedsServiceBody(label),
                  t.actionClose());
  }
  const QString peer = QString::fromStdString(peer_.peerName);
  kit::ConfirmDialog::Ask(this,
                          {t.deskStreamPowerConfirmTitle(peer), t.deskStreamPowerConfirmBody(peer, label), label, true})
      .Then(this, [this, action](const halvern::Result<bool>& yes) {
        if (yes.ok() && *yes) _sendPower(action);
      });
}

// Locking remains possible without the service, so this dialog asks, where _confirmPower would
// only explain.
void DeskStreamPage::_confirmLockWithoutService() {
  const l10n::AppLocalizations& t = deskTexts(this);
  kit::ConfirmDialog::Ask(
      this, {t.deskStreamLockNoServiceTitle(), t.deskStreamLockNoServiceBody(), t.deskStreamPowerLock(), false})
      .Then(this, [this](const halvern::Result<bool>& yes) {
        if (yes.ok() && *yes) _sendPower("lock");
      });
}

// Goes through _sendInput, the path of typed input, and not through _sendControl. That fits the
// menu, which offers the power rows only outside view-only mode.
void DeskStreamPage::_sendPower(const std::string& action) {
  // Not waited for: the host ends the session as it acts.
  _sendInput({{"t", "hid.power"}, {"action", action}});
}

}  // namespace velmora::desk
