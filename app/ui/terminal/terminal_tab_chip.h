// File: app/ui/terminal/terminal_tab_chip.h
//
// `TerminalTabChip`: one tab in the terminal window's tab bar, 144×33: a
// terminal icon, the tab's label and its end button. The active chip has
// bright text, a background and a green bottom border.
#pragma once

#include <QColor>
#include <QFrame>
#include <functional>

class QLabel;
class QToolButton;

namespace velmora::terminal {

struct TerminalTab;

inline constexpr int kChipWidth = 144;
inline constexpr int kChipHeight = 33;
inline constexpr QRgb kChipActiveBorder = 0xff3fb950;

class TerminalTabChip final : public QFrame {
  Q_OBJECT

 public:
  TerminalTabChip(const TerminalTab& tab, bool active, const QString& endTooltip, QWidget* parent = nullptr);

  std::function<void()> onTap;
  std::function<void()> onEnd;

  QLabel* label() const { return label_; }
  bool active() const { return active_; }

 protected:
  void mouseReleaseEvent(QMouseEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

 private:
  QLabel* label_;
  QToolButton* end_;
  bool active_;
};

}  // namespace velmora::terminal
