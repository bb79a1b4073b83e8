// File: app/ui/kit/switch.h
//
// `Switch`: an on/off toggle drawn in the theme's roles: when on, a primary
// track with a large on-primary thumb at its end; when off, the highest
// surface container with an outline and a small thumb (grey in the dark
// theme, white in the light one) at its start. A checkable button, so
// `toggled` and the keyboard work as for any other.
#pragma once

#include <QAbstractButton>

namespace velmora::kit {

class Switch final : public QAbstractButton {
  Q_OBJECT

 public:
  explicit Switch(QWidget* parent = nullptr);

  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
};

}  // namespace velmora::kit
