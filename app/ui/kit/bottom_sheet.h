// File: app/ui/kit/bottom_sheet.h
//
// `BottomSheet`: a panel that rises from a window's bottom edge over a
// dimming scrim, for menus in narrow windows. A click on the scrim or
// Escape closes it with an empty result; its content closes it with one.
//
//   BottomSheet::Show(this, menu).Then(this, [this](Result<QVariant> choice) { ... });
//   // inside the content:
//   BottomSheet::Close(this, QString("sign-out"));
#pragma once

#include <QFrame>
#include <QPointer>
#include <QVariant>

#include "app/util/pending.h"

namespace velmora::kit {

class BottomSheet final : public QFrame {
  Q_OBJECT

 public:
  // Shows `content` (the sheet takes it) in the window that holds `context`.
  static util::Pending<QVariant> Show(QWidget* context, QWidget* content);
  // Closes the sheet that holds `inside`; false when there is none.
  static bool Close(QWidget* inside, QVariant result = {});

  ~BottomSheet() override;

  void Finish(QVariant result);

 protected:
  void keyPressEvent(QKeyEvent* event) override;

 private:
  BottomSheet(QWidget* content, QWidget* scrim);

  QPointer<QWidget> scrim_;
  util::Completer<QVariant> complete_;
};

}  // namespace velmora::kit
