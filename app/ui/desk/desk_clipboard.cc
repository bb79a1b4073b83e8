// Clipboard sync with the host, both ways, for plain text and images: every
// 500 ms the local clipboard goes out when it changed, then what the host
// copied comes in. What came in is remembered as sent, so it is not echoed.
// The local clipboard is read only while the desk window is the active one
// and never when a password manager marked its content: what the user
// copies elsewhere stays on this machine.
#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>

#include <chrono>
#include <optional>
#include <string>

#include "app/bridge/halvern/halvern.h"
#include "app/l10n/app_localizations.h"
#include "app/state/app_prefs.h"
#include "app/ui/desk/desk_parts.h"
#include "app/ui/desk/desk_stream_page.h"
#include "app/ui/kit/notice_host.h"
#include "app/util/pref_store.h"

namespace velmora::desk {

using bridge::DeskClipboardPoll;
using bridge::LocalClipboardImage;
using util::Pending;
using util::Unit;
using namespace std::chrono_literals;

namespace {

constexpr auto kClipboardPeriod = 500ms;
constexpr qsizetype kMaxClipChars = 102400;
// Checked on the finished JSON, since the limit above counts UTF-16 units and not bytes: 102400
// characters of three UTF-8 bytes each pass the first test but need at least 307200 bytes here.
constexpr size_t kMaxClipMessageBytes = 122880;
// Set by password managers on what they copy (KeePassXC, KDE's own).
constexpr char kPasswordHint[] = "x-kde-passwordManagerHint";

bool MarkedSecret(const QMimeData* mime) { return mime != nullptr && mime->hasFormat(kPasswordHint); }

// An already finished result, so branches that send nothing can share the tail of the tick with
// those that do.
Pending<Unit> Done() { return Pending<Unit>::Ready(Unit()); }

}  // namespace

// The callbacks below ask this again after each wait, because the session may have ended or been
// replaced meanwhile.
bool DeskStreamPage::_onSession(int64_t sessionId) const { return s_._session && s_._session->sessionId == sessionId; }

// Cancels the former timer first, so at most one chain runs. Each firing schedules the next before
// it does its work and does not wait for the calls it starts. The file transfers tick on the same
// timer, even when clipboard sync is off.
void DeskStreamPage::_startClipboardSync(int64_t sessionId) {
  _cancelTimer(s_._clipboardTimer);
  s_._clipboardTimer = _after(kClipboardPeriod, [this, sessionId] {
    s_._clipboardTimer = 0;
    _startClipboardSync(sessionId);
    _clipboardTick(sessionId);
    _fileTransfersTick(sessionId);
  });
}

void DeskStreamPage::_setClipboardSync(bool enabled) {
  s_._clipboardSync = enabled;
  if (enabled) {
    // Forgetting the primed sessions makes the first exchange after switching on a quiet one, with
    // no notice for an image that was already there.
    s_._clipSendPrimedFor.reset();
    s_._clipPollPrimedFor.reset();
  }
  _rebuild();
  if (deps_.store) state::AppPrefs::setDeskClipboardSyncEnabled(*deps_.store, enabled);
}

// One round: choose what goes out, then poll once that has finished. Being primed for a session
// means a first round was settled; it does not hold back sending, it only decides whether image
// notices appear.
void DeskStreamPage::_clipboardTick(int64_t sid) {
  if (!_onSession(sid) || !s_._clipboardSync) return;
  const bool primed = s_._clipSendPrimedFor == sid;
  const auto prime = [this, sid] { s_._clipSendPrimedFor = sid; };
  Pending<Unit> outgoing = Done();
  const bool active = deps_.windowActive ? deps_.windowActive() : isActiveWindow();
  const QClipboard* clipboard = QGuiApplication::clipboard();
  if (!active || clipboard == nullptr) {
    // Nothing goes out; what the host copied still comes in below.
  } else if (MarkedSecret(clipboard->mimeData())) {
    prime();
  } else if (const QString text = clipboard->text(); text.size() > kMaxClipChars) {
    // Text over the limit is skipped whole, not cut, and still counts as a settled round.
    prime();
  } else if (!text.isEmpty()) {
    if (text == s_._lastClipText) {
      prime();
    } else {
      std::string message = util::DumpJson({{"t", "ctl.clipboard"}, {"text", text.toStdString()}});
      if (message.size() > kMaxClipMessageBytes) {
        prime();
      } else {
        // Remembered before sending: a failed send is not repeated.
        s_._lastClipText = text;
        // Dropping the image hash lets the same image go out again if it is copied after this
        // text.
        s_._lastClipImageHash.reset();
        outgoing = Pending<bool>::Of(this, [this, sid, message = std::move(message)](QObject* ctx, auto done) {
                     deps_.halvern.deskStreamClipboard(sid, message, ctx, std::move(done));
                   }).Then(this, [prime](const halvern::Result<bool>&) { prime(); });
      }
    }
  } else {
    // Tried when the clipboard holds no text. Priming waits for the result, so the first image of
    // a session is sent without a notice.
    outgoing = _clipboardImageSendTick(sid, primed).Then(this, [prime](const halvern::Result<Unit>&) { prime(); });
  }
  // Runs after a failed send as well, so trouble going out does not stop what comes in.
  outgoing.Then(this, [this, sid](const halvern::Result<Unit>&) { _clipboardPoll(sid); });
}

Pending<Unit> DeskStreamPage::_clipboardImageSendTick(int64_t sid, bool primed) {
  return Pending<std::optional<LocalClipboardImage>>::Of(
             this, [this](QObject* ctx, auto done) { deps_.halvern.readLocalClipboardImage(ctx, std::move(done)); })
      .Then(this, [this, sid, primed](const halvern::Result<std::optional<LocalClipboardImage>>& got) {
        // Nothing to send, an unchanged image and a changed session all end here without an error.
        if (!got.ok() || !*got || (*got)->hash == s_._lastClipImageHash || !_onSession(sid)) return Done();
        const LocalClipboardImage image = **got;
        return Pending<bool>::Of(this,
                                 [this, sid, image](QObject* ctx, auto done) {
                                   deps_.halvern.deskStreamClipboardImage(sid, image.path, ctx, std::move(done));
                                 })
            .Then(this, [this, sid, primed, image](const halvern::Result<bool>& sent) {
              if (!sent.ok() || !*sent) return;
              // Remembered after success, unlike text: an image that failed to go out is tried
              // again on the next tick.
              s_._lastClipImageHash = image.hash;
              s_._lastClipText.reset();
              if (primed && _onSession(sid))
                kit::showInfoSnackBar(this, deskTexts(this).deskStreamClipboardImageSent());
            });
      });
}

void DeskStreamPage::_clipboardPoll(int64_t sid) {
  if (!_onSession(sid)) return;
  Pending<DeskClipboardPoll>::Of(this, [this, sid](QObject* ctx, auto done) {
    deps_.halvern.deskStreamClipboardPoll(sid, ctx, std::move(done));
  }).Then(this, [this, sid](const halvern::Result<DeskClipboardPoll>& poll) {
    if (!poll.ok()) return;
    const bool primed = s_._clipPollPrimedFor == sid;
    // Marked as soon as an answer arrives, so the first one still reaches the clipboard but shows
    // no notice.
    s_._clipPollPrimedFor = sid;
    // An image takes precedence: when the answer also carries text, the text is not looked at.
    if (poll->img && poll->imgHash) {
      if (*poll->imgHash == s_._lastRemoteClipImageHash) return;
      // One hash keeps the same image from being applied again on the next poll, the other keeps
      // it from being sent back.
      s_._lastRemoteClipImageHash = s_._lastClipImageHash = *poll->imgHash;
      s_._lastClipText.reset();
      const std::string path = *poll->img;
      Pending<bool>::Of(this, [this, path](QObject* ctx, auto done) {
        deps_.halvern.setLocalClipboardImage(path, ctx, std::move(done));
      }).Then(this, [this, sid, primed](const halvern::Result<bool>&) {
        if (primed && _onSession(sid)) kit::showInfoSnackBar(this, deskTexts(this).deskStreamClipboardImageReceived());
      });
      return;
    }
    if (!poll->text) return;
    const QString text = QString::fromStdString(*poll->text);
    if (text == s_._lastRemoteClipText || text.size() > kMaxClipChars) return;
    // Set together with the local copy, so the next tick finds the clipboard equal to the last
    // text and sends nothing.
    s_._lastRemoteClipText = s_._lastClipText = text;
    s_._lastRemoteClipImageHash.reset();
    s_._lastClipImageHash.reset();
    if (QClipboard* clipboard = QGuiApplication::clipboard()) clipboard->setText(text);
  });
}

}  // namespace velmora::desk
