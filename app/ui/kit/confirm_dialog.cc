// File: app/ui/kit/confirm_dialog.cc
#include "app/ui/kit/confirm_dialog.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/l10n/app_localizations.h"
#include "app/l10n/toolkit_labels.h"
#include "app/ui/kit/app_style.h"
#include "app/ui/kit/kit_labels.h"
#include "app/ui/kit/text_theme.h"

namespace velmora::kit {

// Asks a yes-or-no question in a dialog and delivers the answer later through a pending value. Ask
// is the way in: it builds the dialog, ties its finished signal to a completer, opens it and
// returns at once. The buttons only accept or reject, and the resulting code becomes the bool.
ConfirmDialog::ConfirmDialog(QWidget* parent, const ConfirmSpec& spec) : QDialog(parent) {
  const TextTheme text = AppTextTheme();
  setWindowTitle(spec.title);
  setMinimumWidth(320);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(24, 24, 24, 20);
  column->setSpacing(12);
  column->addWidget(NewTextLabel(spec.title, *text.titleLarge, kOnSurface));
  QLabel* body = NewTextLabel(spec.text, *text.bodyMedium, kOnSurfaceVariant);
  body->setWordWrap(true);
  column->addWidget(body);
  column->addSpacing(8);

  // Without a parent, or without localizations found for it, the Cancel label is looked up for
  // English.
  const l10n::AppLocalizations* texts = parent ? l10n::AppLocalizations::of(parent) : nullptr;
  const QString locale = texts ? texts->localeName() : QString("en");
  cancel_ = new QPushButton(l10n::ToolkitLabelText(locale, l10n::ToolkitLabel::kCancel, "Cancel"));
  confirm_ = new QPushButton(spec.confirmLabel);
  confirm_->setProperty(kKindProperty, spec.destructive ? "danger" : "filled");
  // Enter presses this button unless another button has the focus.
  confirm_->setDefault(true);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  buttons->addWidget(cancel_);
  buttons->addWidget(confirm_);
  column->addLayout(buttons);
  connect(cancel_, &QPushButton::clicked, this, &QDialog::reject);
  connect(confirm_, &QPushButton::clicked, this, &QDialog::accept);
}

util::Pending<bool> ConfirmDialog::Ask(QWidget* parent, const ConfirmSpec& spec) {
  auto* dialog = new ConfirmDialog(parent, spec);
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  util::Completer<bool> complete;
  // The lambda keeps a copy of the completer, since the local one ends with this function while
  // the dialog stays open. Escape also finishes with the rejected code, so it answers false.
  connect(dialog, &QDialog::finished, dialog, [complete](int code) { complete(code == QDialog::Accepted); });
  dialog->open();
  return complete.pending();
}

}  // namespace velmora::kit
