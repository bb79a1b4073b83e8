// File: app/ui/connect/lines_tile.h
//
// `LinesTile`: an outlined shortcut button of the connect tab with a title
// line and a hint line, each elided to the button's width and whole in its
// tooltip when cut (a button clips its own text, on both sides when it is
// centred).
#pragma once

#include <QPushButton>
#include <QString>

#include "app/ui/kit/icons.h"

class QResizeEvent;

namespace velmora::connect {

class LinesTile final : public QPushButton {
 public:
  LinesTile(kit::Icon icon, const QString& name, int minimumHeight, QWidget* parent = nullptr);
  // Lines apart by "\n".
  void setLines(const QString& text);

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  void Fit();
  QString full_;
};

}  // namespace velmora::connect
