// Files between the viewer's machine and the host: sending picked or
// dropped files, the 500 ms poll of the transfers with the card that shows
// them, clearing and cancelling, and pulling files out of the remote screen
// (drag-out) with the notice of its outcome.
#include <QLabel>
#include <QStringList>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app/bridge/halvern/halvern.h"
#include "app/l10n/app_localizations.h"
#include "app/ui/desk/desk_parts.h"
#include "app/ui/desk/desk_stream_page.h"
#include "app/ui/desk/desk_transfers.h"
#include "app/ui/kit/notice_host.h"

namespace velmora::desk {

using bridge::DeskDragOutResult;
using bridge::DeskFileSendResult;
using bridge::DeskFileTransfer;
using util::Pending;
using util::Unit;

namespace {

// The left and bottom distances are measured inside the body. The card follows the page's width
// between the two bounds: a page 300 wide gives 300, one 1000 wide gives 380.
constexpr int kCardLeft = 12;
constexpr int kCardBottom = 48;
constexpr int kCardMinWidth = 280;
constexpr int kCardMaxWidth = 380;
constexpr int kHintTop = 10;

std::string PathsJson(const QStringList& paths) {
  util::Json list = util::Json::array();
  for (const QString& p : paths) list.push_back(p.toStdString());
  return util::DumpJson(list);
}

// Prefers the engine's own error text and uses the localized one when that is empty.
QString OrElse(const std::string& text, const QString& fallback) {
  return text.empty() ? fallback : QString::fromStdString(text);
}

}  // namespace

void DeskStreamPage::_pickAndSendFiles() {
  if (!acceptsFileDrops()) return;
  deps_.pickFiles(this).Then(this, [this](const halvern::Result<QStringList>& chosen) {
    // A failed picker is reported, while an empty choice ends quietly. _sendLocalPaths checks
    // acceptsFileDrops() again, since things may have changed while the picker was open.
    if (!chosen.ok()) return kit::showErrorSnackBar(this, deskTexts(this).deskFileSendFailed());
    if (!chosen->isEmpty()) _sendLocalPaths(*chosen);
  });
}

void DeskStreamPage::_sendLocalPaths(const QStringList& paths) {
  if (!acceptsFileDrops() || paths.isEmpty()) return;
  // The session is dereferenced without a check of its own, so acceptsFileDrops() must only be
  // true while there is one.
  const int64_t sid = s_._session->sessionId;
  Pending<DeskFileSendResult>::Of(this, [this, sid, json = PathsJson(paths)](QObject* ctx, auto done) {
    deps_.halvern.deskFileSend(sid, json, ctx, std::move(done));
  }).Then(this, [this](const halvern::Result<DeskFileSendResult>& sent) {
    const QString failed = deskTexts(this).deskFileSendFailed();
    // Two kinds of failure: the call itself failed and has only the general text, or the reply
    // says no and may carry its own reason.
    if (!sent.ok()) return kit::showErrorSnackBar(this, failed);
    // Success shows nothing: the transfers appear through the poll.
    if (!sent->ok) kit::showErrorSnackBar(this, OrElse(sent->error, failed));
  });
}

void DeskStreamPage::_fileTransfersTick(int64_t sid) {
  if (!_onSession(sid) || !(s_._session->fileRecv || s_._session->dragOut)) return;
  Pending<std::vector<DeskFileTransfer>>::Of(this, [this, sid](QObject* ctx, auto done) {
    deps_.halvern.deskFileTransfersPoll(sid, ctx, std::move(done));
  }).Then(this, [this, sid](const halvern::Result<std::vector<DeskFileTransfer>>& reply) {
    // An empty reply leaves the list as it is, so rows already shown stay until they are cleared.
    // The session is checked again because the reply may come after a switch.
    if (!reply.ok() || !_onSession(sid) || reply->empty()) return;
    std::vector<DeskFileTransfer> batch;
    for (const DeskFileTransfer& t : *reply) {
      // Rows the user cleared may still be in the host's reply; without this filter the next poll
      // would bring them back.
      if (!s_._dismissedTransfers.count(t.id)) batch.push_back(t);
    }
    std::map<std::string, DeskFileTransfer> previous;
    // Copied before the merge below replaces the list, because the notices compare each transfer's
    // old status with its new one. _transfers is dereferenced here and elsewhere unchecked, so it
    // must always point to a list, even an empty one.
    for (const DeskFileTransfer& t : *s_._transfers) previous.emplace(t.id, t);
    if (s_._transfersSession == sid) {
      s_._transfers = bridge::upsertDeskTransfers(s_._transfers, batch);
    } else {
      // A new session's list starts afresh, with what was cleared and announced forgotten.
      s_._dismissedTransfers.clear();
      s_._dragOutNotified.clear();
      s_._transfers = std::make_shared<const std::vector<DeskFileTransfer>>(batch);
    }
    s_._transfersSession = sid;
    _refreshTransfers();
    _notifyDragOutOutcomes(batch, previous);
  });
}

void DeskStreamPage::_notifyDragOutOutcomes(const std::vector<DeskFileTransfer>& batch,
                                            const std::map<std::string, DeskFileTransfer>& previous) {
  const l10n::AppLocalizations& t = deskTexts(this);
  for (const DeskFileTransfer& x : batch) {
    if (x.dir != "down" || !x.isTerminal()) continue;
    const auto before = previous.find(x.id);
    // Announces each id once. A transfer seen as "drag" and then "done" is announced on that
    // second poll; on the third it was already terminal and is skipped. One first seen when
    // finished is announced too. The insert both tests and records the id, which covers a row that
    // has since left the list.
    if ((before != previous.end() && before->second.isTerminal()) || !s_._dragOutNotified.insert(x.id).second) {
      continue;
    }
    // A finished transfer that did not land as "saved", or names no folder, gets no notice, though
    // its id is already recorded as handled.
    if (x.status == "done" && x.landed == "saved" && !x.saveDir.empty()) {
      const QString folder = QString::fromStdString(x.saveDir);
      // The action holds its own copies of the reveal function and the folder, so it does not
      // reach back into the page when pressed.
      kit::showInfoSnackBar(
          this, t.deskStreamDragOutSaved(folder),
          kit::NoticeAction{t.deskStreamDragOutOpenFolder(), [reveal = deps_.reveal, folder] { reveal(folder); }});
    } else if (x.status == "failed") {
      kit::showErrorSnackBar(this, OrElse(x.error, t.deskStreamDragOutFailed()));
    }
  }
}

void DeskStreamPage::_dismissFinishedTransfers() {
  std::vector<DeskFileTransfer> kept;
  for (const DeskFileTransfer& t : *s_._transfers) {
    if (t.isTerminal()) {
      // Remembered by id so that _fileTransfersTick drops it from later polls. Transfers still
      // running stay in the list.
      s_._dismissedTransfers.insert(t.id);
    } else {
      kept.push_back(t);
    }
  }
  // The list is shared and const, so a change always swaps in a new one and a holder of the old
  // pointer keeps an unchanged list.
  s_._transfers = std::make_shared<const std::vector<DeskFileTransfer>>(std::move(kept));
  _refreshTransfers();
}

void DeskStreamPage::_cancelFileTransfer(const std::string& id) {
  if (!s_._session) return;
  // The row changes when a poll reports the new status.
  deps_.halvern.deskFileCancel(s_._session->sessionId, id, this, [](const halvern::Result<bool>&) {});
}

// Asks the host what is being dragged, stages the paths it returns, then clears the busy flag.
// Each early exit returns a ready result rather than breaking the chain, so the last step still
// runs.
void DeskStreamPage::_startDragOut(const bridge::DeskStreamSession& session) {
  const int64_t sid = session.sessionId;
  // Set before the request goes out; while it holds, _refreshTransfers shows the extracting hint.
  s_._dragOutBusy = true;
  _rebuild();
  Pending<DeskDragOutResult>::Of(
      this, [this, sid](QObject* ctx, auto done) { deps_.halvern.deskDragOut(sid, ctx, std::move(done)); })
      .Then(this,
            [this, sid](const halvern::Result<DeskDragOutResult>& out) -> Pending<Unit> {
              const QString failed = deskTexts(this).deskStreamDragOutFailed();
              // A reply for a session no longer current must not release buttons or show errors in
              // the new one.
              if (!_onSession(sid)) return Pending<Unit>::Ready(Unit());
              if (!out.ok() || !out->ok) {
                _failDragOut(out.ok() ? OrElse(out->error, failed) : failed);
                return Pending<Unit>::Ready(Unit());
              }
              if (out->paths.empty()) {
                // Nothing was being dragged: the host's buttons count as released
                // and are pressed again when the pointer comes back holding them.
                s_._dragOutRepress = true;
                // With the pointer inside, the last buttons seen are reconciled at once; otherwise
                // the flag waits.
                if (s_._pointerInside) _reconcileDragOut(s_._lastButtonsSeen);
                return Pending<Unit>::Ready(Unit());
              }
              QStringList paths;
              for (const std::string& p : out->paths) paths << QString::fromStdString(p);
              return Pending<DeskFileSendResult>::Of(this,
                                                     [this, sid, json = PathsJson(paths)](QObject* ctx, auto done) {
                                                       deps_.halvern.deskDragStage(sid, json, ctx, std::move(done));
                                                     })
                  .Then(this, [this, sid, failed](const halvern::Result<DeskFileSendResult>& staged) {
                    if (!_onSession(sid)) return;
                    // Only failure needs work here.
                    if (!staged.ok() || !staged->ok) _failDragOut(staged.ok() ? OrElse(staged->error, failed) : failed);
                  });
            })
      .Then(this, [this](const halvern::Result<Unit>&) {
        // Cleared whatever the outcome, also after a session change, or the hint would stay up.
        s_._dragOutBusy = false;
        _rebuild();
      });
}

void DeskStreamPage::_failDragOut(const QString& text) {
  // Cancels a pending re-press, sends the release, and only then forgets the local button state,
  // so host and page both end with nothing held.
  s_._dragOutRepress = false;
  _injectPrimaryUp();
  s_._mouseDown = false;
  s_._buttons = 0;
  kit::showErrorSnackBar(this, text);
}

// Button 0 is released at the last position known on the host, since the local pointer may be
// elsewhere by now.
void DeskStreamPage::_injectPrimaryUp() { _sendMouse(s_._lastHostPos, 0, "up"); }

bool DeskStreamPage::_transfersShown() const {
  return !s_._transfers->empty() && s_._session && (s_._session->fileRecv || s_._session->dragOut);
}

void DeskStreamPage::_refreshTransfers() {
  // The card stands for all the transfer widgets: the drop overlay and the hint are used below
  // without checks, so they must exist whenever it does.
  if (transfersCard_ == nullptr) return;
  const l10n::AppLocalizations& t = deskTexts(this);
  // isVisibleTo asks whether the video would show within the page, so the answer does not depend
  // on the page itself being on screen.
  const bool shown = _transfersShown() && video_->isVisibleTo(this);
  // Filled only when shown, which also guarantees the session dereferenced here.
  if (shown) transfersCard_->setTransfers(*s_._transfers, QString::fromStdString(s_._session->fileRecvDir), t);
  transfersCard_->setVisible(shown);
  dropOverlay_->hint()->setText(t.deskFileDropHint());
  dropOverlay_->setVisible(s_._dropHover && acceptsFileDrops());
  // An incoming transfer in status "drag" has left the host and waits to be dropped locally.
  // Extraction takes precedence over it in the hint; with neither, the old text stays but the
  // label is hidden.
  const bool waitingDrop = std::any_of(s_._transfers->begin(), s_._transfers->end(),
                                       [](const DeskFileTransfer& x) { return x.dir == "down" && x.status == "drag"; });
  if (s_._dragOutBusy) {
    dragOutHint_->setText(t.deskStreamDragOutExtracting());
  } else if (waitingDrop) {
    dragOutHint_->setText(t.deskStreamDragOutLocalHint());
  }
  dragOutHint_->setVisible(s_._session && (s_._dragOutBusy || waitingDrop));
  // Comes last because the size hints it reads depend on the rows and texts set above.
  _layoutTransfers();
}

void DeskStreamPage::_layoutTransfers() {
  if (transfersCard_ == nullptr || body_ == nullptr) return;
  const QRect area = body_->rect();
  dropOverlay_->setGeometry(area);
  // The order of the raises sets the stacking: drop overlay, then card, then hint on top.
  if (dropOverlay_->isVisibleTo(this)) dropOverlay_->raise();
  const int width = std::clamp(this->width(), kCardMinWidth, kCardMaxWidth);
  // Fixed before the size hint is read, so the height is asked for at the final width.
  transfersCard_->setFixedWidth(width);
  const int height = transfersCard_->sizeHint().height();
  // Anchored to the bottom, so the card grows upwards: in a body 800 high, a card of 200 starts at
  // 552.
  transfersCard_->setGeometry(kCardLeft, area.height() - kCardBottom - height, width, height);
  transfersCard_->raise();
  const QSize hint = dragOutHint_->sizeHint();
  dragOutHint_->setGeometry((area.width() - hint.width()) / 2, kHintTop, hint.width(), hint.height());
  dragOutHint_->raise();
}

}  // namespace velmora::desk
