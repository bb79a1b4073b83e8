// File: app/ui/settings/subtle_buttons.h
//
// `SubtleIconButton`: the port mappings rows' quiet 20-pixel buttons, a
// glyph that stays faint (the muted colour at 45 %) until the pointer is on
// it, so that a list of forwards does not read as a wall of controls. The
// trash turns muted under the pointer and the error colour while pressed;
// the refresh turns primary under the pointer and, while its reopen runs,
// becomes a 16-pixel progress ring and takes no taps. GUI thread only.
#pragma once

#include <QAbstractButton>
#include <QColor>

class QEnterEvent;

namespace velmora::kit {
class ProgressRing;
}

namespace velmora::settings {

enum class SubtleKind { kDelete, kReactivate };

class SubtleIconButton final : public QAbstractButton {
  Q_OBJECT

 public:
  SubtleIconButton(SubtleKind kind, const QString& tooltip, QWidget* parent = nullptr);

  // A reactivate button whose action runs: the ring, disabled.
  void setRunning(bool running);
  bool running() const { return ring_ != nullptr; }
  // The glyph's colour in the button's present state.
  QColor glyphColor() const;
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;

 private:
  const SubtleKind kind_;
  bool hovered_ = false;
  kit::ProgressRing* ring_ = nullptr;
};

}  // namespace velmora::settings
