// File: app/ui/kit/bottom_sheet.cc
#include "app/ui/kit/bottom_sheet.h"

#include <QKeyEvent>
#include <QMouseEvent>
#include <QVBoxLayout>

#include "app/ui/kit/app_style.h"
#include "app/ui/kit/find_scope.h"
#include "app/ui/kit/overlay_layer.h"

namespace velmora::kit {
namespace {

// The scrim closes its sheet when clicked.
class Scrim final : public QFrame {
 public:
  Scrim() { setProperty(kRoleProperty, "scrim"); }
  // Set by Show once the sheet exists, because the sheet's constructor needs the scrim first. It
  // turns null when the sheet is deleted, so a late click does nothing.
  QPointer<BottomSheet> sheet;

 protected:
  void mousePressEvent(QMouseEvent* event) override {
    event->accept();
    if (sheet) sheet->Finish(QVariant());
  }
};

}  // namespace

util::Pending<QVariant> BottomSheet::Show(QWidget* context, QWidget* content) {
  OverlayLayer* layer = OverlayLayer::Of(context);
  auto* scrim = new Scrim;
  layer->Add(scrim, OverlayPlacement::kFill);
  auto* sheet = new BottomSheet(content, scrim);
  scrim->sheet = sheet;
  layer->Add(sheet, OverlayPlacement::kBottom);
  // Escape reaches keyPressEvent only while the focus is on the sheet or on a child that leaves
  // the key unhandled.
  sheet->setFocus();
  return sheet->complete_.pending();
}

bool BottomSheet::Close(QWidget* inside, QVariant result) {
  BottomSheet* sheet = FindScope<BottomSheet>(inside);
  if (sheet == nullptr) return false;
  sheet->Finish(std::move(result));
  return true;
}

BottomSheet::BottomSheet(QWidget* content, QWidget* scrim) : scrim_(scrim) {
  setProperty(kRoleProperty, "sheet");
  setFocusPolicy(Qt::StrongFocus);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 12, 0, 12);
  column->addWidget(content);
}

// Covers a sheet destroyed without Finish, for example along with its window: the waiting caller
// still gets an empty result.
BottomSheet::~BottomSheet() {
  complete_(QVariant());  // no effect after Finish
  if (scrim_) scrim_->deleteLater();
}

void BottomSheet::Finish(QVariant result) {
  complete_(std::move(result));
  hide();
  if (scrim_) scrim_->hide();
  // Deletion is deferred because Finish can run inside an event handler of the sheet, its scrim or
  // its content; hiding both first makes them vanish at once.
  deleteLater();
}

void BottomSheet::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Escape) {
    Finish(QVariant());
    return;
  }
  QFrame::keyPressEvent(event);
}

}  // namespace velmora::kit
