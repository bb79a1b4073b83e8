// File: app/ui/kit/badges.h
//
// Small painted marks: `Pill`, a rounded label tinted by one colour (the
// icon always drawn, the label on one line, cut with "…" when the pill is
// narrowed), and `StatusDot`, a filled circle with a soft glow of its colour.
#pragma once

#include <QColor>
#include <QString>
#include <QWidget>
#include <optional>

#include "app/ui/kit/icons.h"

namespace velmora::kit {

struct PillSpec {
  QString label;
  QColor color;
  Icon icon;
  std::optional<int> maxWidth;
};

class Pill final : public QWidget {
  Q_OBJECT

 public:
  explicit Pill(PillSpec spec, QWidget* parent = nullptr);

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;
  // The label as drawn at the current width.
  QString shownLabel() const;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QFont LabelFont() const;

  PillSpec spec_;
};

class StatusDot final : public QWidget {
  Q_OBJECT

 public:
  // The glow reaches past the circle, so the widget is that much larger
  // than `size` on each side.
  StatusDot(QColor color, double size, QWidget* parent = nullptr);

  void setColor(const QColor& color);
  QColor color() const { return color_; }
  static int GlowMargin();

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QColor color_;
  double size_;
};

}  // namespace velmora::kit
