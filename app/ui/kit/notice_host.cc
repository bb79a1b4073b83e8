// File: app/ui/kit/notice_host.cc
#include "app/ui/kit/notice_host.h"

#include <QApplication>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>

#include "app/l10n/app_localizations.h"
#include "app/ui/kit/app_style.h"
#include "app/ui/kit/find_scope.h"
#include "app/ui/kit/kit_labels.h"
#include "app/ui/kit/overlay_layer.h"
#include "app/util/logger.h"

namespace velmora::kit {
namespace {

// Keeps at most one notice on a root widget and runs its lifetime. ShowInfo and ShowError build a
// frame with its buttons and hand it to Present, which clears the previous notice, places the new
// one on the overlay layer and starts a timer if it has a duration. Timeout, buttons and
// replacement all end in Clear, which resets the shared current_ and timer_. The free functions
// find the host from a widget, and write a debug line when there is none.
constexpr int kNoticeTextPixels = 13;

}  // namespace

NoticeHost* NoticeHost::Install(QWidget* root, util::UiClock* clock) {
  // The search may reach a host installed further up, so its root is compared too. When the host
  // is reused, `clock` is ignored.
  if (auto* existing = FindScope<NoticeHost>(root); existing != nullptr && existing->root_ == root) return existing;
  return new NoticeHost(root, clock);
}

// The root owns the host as its QObject parent. clock_ may point into own_clock_, so own_clock_
// has to stay declared before it.
NoticeHost::NoticeHost(QWidget* root, util::UiClock* clock)
    : QObject(root),
      root_(root),
      own_clock_(clock ? nullptr : std::make_unique<util::QtUiClock>()),
      clock_(clock ? clock : own_clock_.get()) {}

// A clock given by the caller outlives the host: its timer must not.
NoticeHost::~NoticeHost() {
  if (timer_ != 0) clock_->Cancel(timer_);
}

NoticeHost* NoticeHost::Of(const QWidget* context) { return FindScope<NoticeHost>(context); }

void NoticeHost::Clear() {
  // Cancelled with its notice, or the old timeout would close the next notice early.
  if (timer_ != 0) clock_->Cancel(timer_);
  timer_ = 0;
  if (current_) {
    current_->hide();
    // Deletion is deferred because Clear can run inside a click of one of this notice's own
    // buttons.
    current_->deleteLater();
  }
  current_ = nullptr;
}

QFrame* NoticeHost::NewNotice(const char* role, int width, const QString& text, const char* text_color) {
  auto* notice = new QFrame;
  notice->setProperty(kRoleProperty, role);
  notice->setMaximumWidth(width);  // the layer narrows it in a smaller window
  auto* row = new QHBoxLayout(notice);
  row->setContentsMargins(16, 10, 8, 10);
  row->setSpacing(8);
  QFont font = QApplication::font();
  font.setPixelSize(kNoticeTextPixels);
  QLabel* label = NewTextLabel(text, font, text_color);
  label->setWordWrap(true);
  row->addWidget(label, 1);
  return notice;
}

void NoticeHost::Present(QFrame* notice, std::optional<std::chrono::milliseconds> lasts) {
  // Must come before current_ is set, or it would remove the new notice.
  Clear();
  current_ = notice;
  OverlayLayer::Of(root_)->Add(notice, OverlayPlacement::kBottomCenter);
  if (lasts) {
    timer_ = clock_->After(*lasts, [this] {
      // This timer has fired, so its id is dropped first and Clear does not cancel it.
      timer_ = 0;
      Clear();
    });
  }
}

void NoticeHost::AddAction(QFrame* notice, const NoticeAction& action, const char* color) {
  auto* button = new QPushButton(action.label, notice);
  button->setObjectName("kitNoticeAction");
  button->setProperty(kColorProperty, color);
  connect(button, &QPushButton::clicked, this, [this, notice, pressed = action.onPressed] {
    // The frame's address is only compared: a late click on a replaced notice leaves its successor
    // alone. Clearing comes before the callback, so a notice that the callback shows stays up.
    if (current_ == notice) Clear();
    // An empty callback is allowed; the button then just closes the notice.
    if (pressed) pressed();
  });
  notice->layout()->addWidget(button);
}

void NoticeHost::ShowInfo(const QString& text, std::optional<NoticeAction> action) {
  QFrame* notice = NewNotice("notice-info", kInfoNoticeWidth, text, kOnInverseSurface);
  std::optional<std::chrono::milliseconds> lasts = kInfoNoticeDuration;
  if (action) {
    AddAction(notice, *action, kOnInverseSurface);
    lasts = std::nullopt;  // it persists until its action is pressed
  }
  Present(notice, lasts);
}

void NoticeHost::ShowError(const QString& text, std::optional<NoticeAction> action) {
  QFrame* notice = NewNotice("notice-error", kErrorNoticeWidth, text, kOnErrorContainer);
  // Added before the close button, so the row reads text, action, close.
  if (action) AddAction(notice, *action, kOnErrorContainer);
  QPushButton* close = NewIconButton(Icon::kClose, 18, kOnErrorContainer, notice);
  close->setObjectName("kitNoticeClose");
  connect(close, &QPushButton::clicked, this, [this, notice] {
    if (current_ == notice) Clear();
  });
  notice->layout()->addWidget(close);
  // One with an action waits for it, or for its close button.
  Present(notice, action ? std::nullopt : std::optional<std::chrono::milliseconds>(kErrorNoticeDuration));
}

void showInfoSnackBar(const QWidget* context, const QString& text, std::optional<NoticeAction> action) {
  if (NoticeHost* host = NoticeHost::Of(context)) {
    host->ShowInfo(text, std::move(action));
  } else {
    util::DebugLine("notices", "no notice host above the widget");
  }
}

void showErrorSnackBar(const QWidget* context, const QString& text, std::optional<NoticeAction> action) {
  if (NoticeHost* host = NoticeHost::Of(context)) {
    host->ShowError(text, std::move(action));
  } else {
    util::DebugLine("notices", "no notice host above the widget");
  }
}

void showCopiedSnackBar(const QWidget* context, const QString& what) {
  const l10n::AppLocalizations* texts = l10n::AppLocalizations::of(context);
  // Without localizations above the context, the bare `what` is shown.
  showInfoSnackBar(context, texts ? texts->copiedWhat(what) : what);
}

}  // namespace velmora::kit
