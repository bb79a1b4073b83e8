// File: app/ui/kit/confirm_dialog.h
//
// `ConfirmDialog`: asks before an action: a title, a text, "Cancel" and a
// filled confirm button, red when the action destroys data. It answers
// true only for the confirm button; cancelling, closing and Escape answer
// false.
//
//   ConfirmDialog::Ask(this, {texts->removeTitle(), texts->removeText(), texts->remove(), true})
//       .Then(this, [this](Result<bool> yes) { if (yes.value_or(false)) Remove(); });
#pragma once

#include <QDialog>
#include <QString>

#include "app/util/pending.h"

class QPushButton;

namespace velmora::kit {

struct ConfirmSpec {
  QString title;
  QString text;
  QString confirmLabel;
  bool destructive = false;
};

class ConfirmDialog final : public QDialog {
  Q_OBJECT

 public:
  // Opens the dialog modal to `parent`'s window, without blocking.
  static util::Pending<bool> Ask(QWidget* parent, const ConfirmSpec& spec);

  QPushButton* confirmButton() const { return confirm_; }
  QPushButton* cancelButton() const { return cancel_; }

 private:
  ConfirmDialog(QWidget* parent, const ConfirmSpec& spec);

  QPushButton* confirm_;
  QPushButton* cancel_;
};

}  // namespace velmora::kit
