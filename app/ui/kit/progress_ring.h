// File: app/ui/kit/progress_ring.h
//
// `ProgressRing`: the indeterminate progress spinner of the screens, a
// three-quarter ring of the given size and stroke that turns while shown,
// in a fixed colour or, without one, in the theme's primary colour at the
// time it paints. GUI thread only.
#pragma once

#include <QColor>
#include <QVariantAnimation>
#include <QWidget>

#include <optional>

namespace velmora::kit {

class ProgressRing final : public QWidget {
  Q_OBJECT

 public:
  explicit ProgressRing(int size, int stroke = 2, std::optional<QColor> color = std::nullopt,
                        QWidget* parent = nullptr);

 protected:
  void paintEvent(QPaintEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  const int stroke_;
  const std::optional<QColor> color_;
  QVariantAnimation turn_;
};

}  // namespace velmora::kit
