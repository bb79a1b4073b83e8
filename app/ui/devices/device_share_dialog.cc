/*
 * Builds the form for sharing one device by e-mail and keeps its list of recipients in step with
 * the account's service. The constructor lays out the fixed widgets once and starts the first
 * load. Loading, creating and revoking then share one pattern: set a busy flag, call Render, ask
 * the service, and in the answer update the share list or the error, clear the flag and call
 * Render again. Render derives the widgets' state from those members, so a change to them shows
 * only after the next Render.
 */
#include "app/ui/devices/device_share_dialog.h"

#include <QComboBox>
#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollArea>
#include <QStyle>
#include <QVBoxLayout>

#include <algorithm>
#include <utility>

#include "app/l10n/toolkit_labels.h"
#include "app/services/api_error.h"
#include "app/ui/devices/device_parts.h"
#include "app/ui/devices/peers_model.h"
#include "app/ui/kit/app_style.h"
#include "app/ui/kit/confirm_dialog.h"
#include "app/ui/kit/kit_labels.h"
#include "app/ui/kit/text_theme.h"
#include "app/ui/kit/tiles.h"
#include "app/util/timestamp.h"

namespace velmora::devices {
namespace {

using halvern::Result;
using services::NodeShare;
using util::Pending;
using util::Unit;

// Prefers the service's own message, since As gives null for an error of another type; then the
// general Message() text is used.
QString ErrorText(const halvern::Error& err) {
  const auto* api = halvern::As<services::ApiException>(err);
  return Q(api != nullptr ? api->message : err.Message());
}

// Matches without regard to case, so "ACTIVE" gets the translated label. A status with no label
// here is shown as the service wrote it: "Queued" stays "Queued".
QString StatusText(const std::string& status, const l10n::AppLocalizations& t) {
  QString s = Q(status).toLower();
  if (s == "active") return t.deviceShareStatusActive();
  if (s == "pending") return t.deviceShareStatusPending();
  if (s == "revoking") return t.deviceShareStatusRevoking();
  return Q(status);
}

}  // namespace

// The id matters because loadShares filters by corvheadNodeId and createShare sends it as the
// device to share.
bool canShareDevice(const bridge::PeerInfo& peer) { return !peer.isShared && hasNumericNodeId(peer); }

EmailProblem checkShareEmail(const QString& text) {
  const QString e = text.trimmed();
  if (e.isEmpty()) return EmailProblem::missing;
  static const QRegularExpression kEmail(R"(^[^@\s]+@[^@\s]+\.[^@\s]+$)");
  return kEmail.match(e).hasMatch() ? EmailProblem::none : EmailProblem::invalid;
}

// Opens without blocking: open() returns at once, and the Pending completes from the finished
// signal. The completer is captured by value because this function has returned by then. The
// dialog deletes itself on close, so callers must not keep a pointer to it.
Pending<Unit> showDeviceShareDialog(QWidget* context, const DevicesContext& c, const bridge::PeerInfo& peer) {
  if (!canShareDevice(peer)) return Pending<Unit>::Ready(Unit());
  util::Completer<Unit> closed;
  auto* dialog = new DeviceShareDialog(c, peer, context);
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  QObject::connect(dialog, &QDialog::finished, [closed] { closed(Unit()); });
  dialog->open();
  return closed.pending();
}

DeviceShareDialog::DeviceShareDialog(const DevicesContext& c, bridge::PeerInfo peer, QWidget* parent)
    : QDialog(parent), c_(c), peer_(std::move(peer)) {
  setObjectName("deviceShareDialog");
  const l10n::AppLocalizations& t = c_.texts;
  const kit::TextTheme text = kit::AppTextTheme();
  const kit::ThemeRoles& roles = kit::CurrentRoles();
  setWindowTitle(t.deviceShareDialogTitle(Q(peer_.displayName())));
  auto* outer = new QVBoxLayout(this);
  QLabel* title = kit::NewTextLabel(windowTitle(), *text.titleLarge, kit::kOnSurface);
  outer->addWidget(title);

  // The scroll area takes the whole form and the recipient list; the title above and the buttons
  // below stay outside it, so a long list cannot push them out of view.
  auto* scroll = new QScrollArea;
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setWidgetResizable(true);
  auto* content = new QWidget;
  content->setMinimumWidth(520);
  auto* column = new QVBoxLayout(content);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(12);

  auto* warning = new QFrame;
  warning->setObjectName("shareWarning");
  // The #shareWarning selector keeps the background and radius on this frame; without it the rule
  // would also reach the icon and label inside.
  warning->setStyleSheet(QString("#shareWarning { background: %1; border-radius: 10px; }")
                             .arg(RoleColor(roles.errorContainer).name()));
  auto* warnRow = new QHBoxLayout(warning);
  warnRow->addWidget(NewGlyph(kit::Icon::kWarning, RoleColor(roles.onErrorContainer), 20), 0, Qt::AlignTop);
  QLabel* warnText = kit::NewTextLabel(t.deviceShareWarning(), *text.bodySmall, kit::kOnErrorContainer);
  warnText->setWordWrap(true);
  warnRow->addWidget(warnText, 1);
  column->addWidget(warning);

  column->addWidget(kit::NewTextLabel(t.deviceShareEmailLabel(), *text.labelMedium, kit::kOnSurfaceVariant));
  email_ = new QLineEdit;
  email_->setObjectName("share.email");
  email_->setInputMethodHints(Qt::ImhEmailCharactersOnly);
  column->addWidget(email_);
  problem_ = kit::NewTextLabel({}, *text.bodySmall, kit::kErrorColor);
  problem_->setObjectName("share.emailProblem");
  column->addWidget(problem_);
  column->addWidget(kit::NewTextLabel(t.deviceShareDurationLabel(), *text.labelMedium, kit::kOnSurfaceVariant));
  duration_ = new QComboBox;
  duration_->setObjectName("share.duration");
  // The second argument is the value createShare sends to the service, the first only the
  // translated label. Rewording a label is harmless, changing the data alters the request. The
  // first entry, "24h", is the default.
  duration_->addItem(t.deviceShareDuration24h(), "24h");
  duration_->addItem(t.chatRetention7(), "7d");
  duration_->addItem(t.deviceShareDurationPermanent(), "permanent");
  column->addWidget(duration_);
  status_ = kit::NewTextLabel({}, *text.bodySmall, kit::kErrorColor);
  status_->setObjectName("share.status");
  status_->setWordWrap(true);
  column->addWidget(status_);
  column->addWidget(kit::NewTextLabel(t.deviceShareRecipients(), *text.titleSmall, kit::kOnSurface));
  // Render empties and refills this inner layout and nothing else in the column, so the typed
  // address and the chosen duration survive a redraw.
  rows_ = new QVBoxLayout;
  rows_->setSpacing(0);
  column->addLayout(rows_);
  column->addStretch(1);
  scroll->setWidget(content);
  outer->addWidget(scroll, 1);

  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  refresh_ = new QPushButton(t.actionRefresh());
  refresh_->setObjectName("share.refresh");
  close_ = new QPushButton(t.actionClose());
  close_->setObjectName("share.close");
  share_ = new QPushButton(t.actionShare());
  share_->setObjectName("share.share");
  share_->setProperty(kit::kKindProperty, "filled");
  for (QPushButton* b : {refresh_, close_, share_}) buttons->addWidget(b);
  outer->addLayout(buttons);
  connect(refresh_, &QPushButton::clicked, this, [this] { loadShares(); });
  connect(close_, &QPushButton::clicked, this, [this] { reject(); });
  connect(share_, &QPushButton::clicked, this, [this] { createShare(); });
  resize(580, 560);
  // Must stay last: loadShares calls Render at once, which uses the label, field, button and row
  // pointers, and these have no value until assigned above.
  loadShares();
}

// Fetches the account's shares and keeps this device's. The old list stays in shares_ until a good
// answer replaces it, so after a failed load the earlier rows come back under the error. An
// earlier notice is not cleared here and shows again once no error hides it.
Pending<Unit> DeviceShareDialog::loadShares() {
  loading_ = true;
  error_.reset();
  Render();
  return c_.service.getMyShares().Then(this, [this](const Result<std::vector<NodeShare>>& r) {
    if (r.ok()) {
      shares_.clear();
      std::copy_if(r->begin(), r->end(), std::back_inserter(shares_),
                   [this](const NodeShare& s) { return s.nodeId == peer_.corvheadNodeId; });
    } else {
      error_ = ErrorText(r.error());
    }
    loading_ = false;
    Render();
  });
}

// Validates, sends and merges the answer into the list without a reload. The check runs before the
// busy test, so a bad address is reported even while another action is under way. A blocked call
// returns a completed Pending and sends nothing.
Pending<Unit> DeviceShareDialog::createShare() {
  const l10n::AppLocalizations& t = c_.texts;
  switch (checkShareEmail(email_->text())) {
    case EmailProblem::missing: emailProblem_ = t.deviceShareEmailRequired(); break;
    case EmailProblem::invalid: emailProblem_ = t.deviceShareEmailInvalid(); break;
    case EmailProblem::none: emailProblem_.reset(); break;
  }
  if (emailProblem_ || submitting_ || loading_ || revokingId_) {
    Render();
    return Pending<Unit>::Ready(Unit());
  }
  submitting_ = true;
  error_.reset();
  notice_.reset();
  Render();
  const std::string duration = duration_->currentData().toString().toStdString();
  return c_.service.createMyNodeShare(peer_.corvheadNodeId, duration, email_->text().trimmed().toStdString())
      .Then(this, [this](const Result<NodeShare>& r) {
        if (r.ok()) {
          const NodeShare made = *r;
          // The service may answer with a share already listed, under the same id. Dropping the
          // old entry first prevents a duplicate row; the new one goes to the end of the list.
          std::erase_if(shares_, [&made](const NodeShare& s) { return s.id == made.id; });
          shares_.push_back(made);
          // Cleared only on success, so after a failure the address is still there for another
          // try.
          email_->clear();
          notice_ = c_.texts.deviceShareCreated(Q(made.recipientEmail));
        } else {
          error_ = ErrorText(r.error());
        }
        // Runs for both outcomes; if a failure skipped it, the fields and Share would stay
        // disabled.
        submitting_ = false;
        Render();
      });
}

// Asks for confirmation, then revokes. An unknown id, or a revoke already running, ends at once
// without a question. The returned Pending also covers the service call, so it completes after the
// list has been updated, or right after the answer when the user declines.
Pending<Unit> DeviceShareDialog::revokeShare(int64_t shareId) {
  auto it = std::find_if(shares_.begin(), shares_.end(), [shareId](const NodeShare& s) { return s.id == shareId; });
  if (it == shares_.end() || revokingId_) return Pending<Unit>::Ready(Unit());
  // Copied now because the iterator may no longer be valid when the answers arrive, and the notice
  // needs the address after the share has been erased.
  const QString email = Q(it->recipientEmail);
  const l10n::AppLocalizations& t = c_.texts;
  const kit::ConfirmSpec ask{t.deviceShareRevokeConfirmTitle(),
                             t.deviceShareRevokeConfirmBody(email, Q(peer_.displayName())), t.deviceShareRevoke()};
  return kit::ConfirmDialog::Ask(this, ask).Then(this, [this, shareId, email](const Result<bool>& yes) -> Pending<Unit> {
    if (!yes.ok() || !*yes) return Pending<Unit>::Ready(Unit());
    // Set only after a yes, so declining leaves no busy state to undo.
    revokingId_ = shareId;
    error_.reset();
    notice_.reset();
    Render();
    return c_.service.revokeMyShare(shareId).Then(this, [this, shareId, email](const Result<Unit>& r) {
      if (r.ok()) {
        // Removes the row locally. A later load may list the share again with status "revoking"
        // while the service still finishes the removal.
        std::erase_if(shares_, [shareId](const NodeShare& s) { return s.id == shareId; });
        notice_ = c_.texts.deviceShareRevoked(email);
      } else {
        error_ = ErrorText(r.error());
      }
      revokingId_.reset();
      Render();
    });
  });
}

// Joins status and expiry, as in "Active · Never expires". An expiry that cannot be parsed is
// shown as the raw text instead of being dropped. The interop test cuts the line at " · ", so the
// separator must not change alone.
QString DeviceShareDialog::subtitleOf(const NodeShare& s) const {
  const l10n::AppLocalizations& t = c_.texts;
  QString expiry = t.deviceSharePermanent();
  if (s.expiresAt) {
    const Result<util::Timestamp> at = util::ParseIsoLenient(*s.expiresAt);
    expiry = t.deviceShareExpires(at.ok() ? formatDate(*at) : Q(*s.expiresAt));
  }
  return StatusText(s.status, t) + " · " + expiry;
}

// Searches the row widgets in layout order. Dividers, the busy mark and the empty-list label have
// no such child, and neither has the row being revoked, so the result can be shorter than
// shares().
std::vector<QPushButton*> DeviceShareDialog::revokeButtons() const {
  std::vector<QPushButton*> out;
  for (int i = 0; i < rows_->count(); ++i) {
    if (QWidget* w = rows_->itemAt(i)->widget()) {
      if (auto* b = w->findChild<QPushButton*>("share.revoke")) out.push_back(b);
    }
  }
  return out;
}

// Brings the widgets in line with the members and rebuilds the recipient rows from scratch.
// Pointers to row widgets, such as those from revokeButtons, should not be kept across a call.
void DeviceShareDialog::Render() {
  const l10n::AppLocalizations& t = c_.texts;
  const kit::TextTheme text = kit::AppTextTheme();
  const bool busy = submitting_ || revokingId_.has_value();
  email_->setEnabled(!submitting_);
  duration_->setEnabled(!submitting_);
  problem_->setText(emailProblem_.value_or(QString()));
  problem_->setVisible(emailProblem_.has_value());
  // An error wins over a notice when both are set.
  if (error_) {
    status_->setProperty(kit::kColorProperty, kit::kErrorColor);
    status_->setText(t.deviceShareOperationFailed(*error_));
  } else if (notice_) {
    status_->setProperty(kit::kColorProperty, kit::kPrimaryColor);
    status_->setText(*notice_);
  }
  // Qt does not restyle a widget when a dynamic property changes; the unpolish and polish pair
  // makes the new colour role take effect.
  status_->style()->unpolish(status_);
  status_->style()->polish(status_);
  status_->setVisible(error_ || notice_);
  // Offered only after a failure and once loading has ended, as the way to ask again.
  refresh_->setVisible(!loading_ && error_.has_value());
  refresh_->setEnabled(!submitting_);
  close_->setEnabled(!busy);
  share_->setEnabled(!busy && !loading_);
  share_->setText(submitting_ ? QStringLiteral("…") : t.actionShare());

  // takeAt hands over the layout item, and deleting that does not delete the widget it holds, so
  // the widget goes to Retire first.
  while (QLayoutItem* item = rows_->takeAt(0)) {
    Retire(item->widget());
    delete item;
  }
  if (loading_) {
    rows_->addWidget(new BusyMark(24));
    return;
  }
  if (shares_.empty()) {
    rows_->addWidget(kit::NewTextLabel(t.deviceShareNoRecipients(), *text.bodySmall, kit::kOnSurfaceVariant));
    return;
  }
  for (const NodeShare& s : shares_) {
    auto* row = new QWidget;
    row->setObjectName("share.row");
    auto* line = new QHBoxLayout(row);
    line->setContentsMargins(0, 8, 0, 8);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    texts->addWidget(kit::NewTextLabel(Q(s.recipientEmail), *text.bodyMedium, kit::kOnSurface));
    QLabel* sub = kit::NewTextLabel(subtitleOf(s), *text.bodySmall, kit::kOnSurfaceVariant);
    sub->setObjectName("share.subtitle");
    texts->addWidget(sub);
    // A last error that is present but empty counts as none, which avoids a blank line in the row.
    if (s.lastError && !s.lastError->empty()) {
      QLabel* err = kit::NewTextLabel(Q(*s.lastError), *text.bodySmall, kit::kErrorColor);
      err->setObjectName("share.lastError");
      texts->addWidget(err);
    }
    line->addLayout(texts, 1);
    if (revokingId_ && *revokingId_ == s.id) {
      line->addWidget(new BusyMark(18));
    } else {
      auto* revoke = new QPushButton(Q(s.status) == "revoking" ? t.actionRefresh() : t.deviceShareRevoke());
      revoke->setObjectName("share.revoke");
      revoke->setProperty(kit::kKindProperty, "text");
      revoke->setEnabled(!busy);
      // Captures the id rather than the share: s refers into shares_, which may have changed by
      // the time of the click.
      const int64_t id = s.id;
      connect(revoke, &QPushButton::clicked, this, [this, id] { revokeShare(id); });
      line->addWidget(revoke);
    }
    rows_->addWidget(row);
    rows_->addWidget(new kit::RowDivider);
  }
}

}  // namespace velmora::devices
