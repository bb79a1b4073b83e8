// File: platform/terminal/terminal_view.h
//
// `TerminalView`: paints a `TerminalModel` and feeds it the user's keys,
// mouse and pastes. Changed rows are repainted at most once a frame; the
// view scrolls back over the model's scroll-back with the wheel or
// Shift+PgUp/PgDn, and a selection spans scroll-back and screen alike.
// Ctrl+Shift+C copies the selection, Ctrl+Shift+V pastes (bracketed when
// the remote asked for it). Mouse events go to the remote only while it
// asks for them; Shift keeps the mouse for selecting.
#pragma once

#include <QColor>
#include <QElapsedTimer>
#include <QFont>
#include <QString>
#include <QTimer>
#include <QWidget>

#include <array>
#include <cstdint>
#include <functional>
#include <utility>

#include "platform/terminal/terminal_glyphs.h"
#include "platform/terminal/terminal_model.h"

class QKeyEvent;
class QMouseEvent;
class QPainter;
class QWheelEvent;

namespace halvern::terminal {

struct TerminalTheme {
  QColor foreground;
  QColor background;
  QColor cursor;
  QColor selection;
  std::array<QColor, 16> ansi;
  // Dark, with a green cursor: the look the terminal has in every app theme.
  static TerminalTheme Dark();
};

// A place in the terminal's whole text: `line` counts from the oldest
// scroll-back line, the screen's rows following the scroll-back.
struct TerminalPoint {
  int line = 0;
  int col = 0;
  auto operator<=>(const TerminalPoint&) const = default;
};

class TerminalView : public QWidget {
  Q_OBJECT

 public:
  explicit TerminalView(TerminalModel* model, QWidget* parent = nullptr);
  // The model outlives its views (a tab keeps its model across views).
  ~TerminalView() override;

  void setTheme(const TerminalTheme& theme);
  // Sees every key press before the terminal does; true consumes it.
  void setKeyHandler(std::function<bool(QKeyEvent*)> handler) { key_handler_ = std::move(handler); }

  QSizeF cellSize() const { return cell_; }
  // Lines scrolled back from the bottom; 0 shows the live screen.
  int scrollOffset() const { return offset_; }
  void scrollTo(int offset);

  // The selection, both ends included; an empty one when `from == to`
  // and nothing was dragged.
  void select(TerminalPoint from, TerminalPoint to);
  void clearSelection();
  // The selected text; a line the terminal wrapped reads as one line.
  QString selectedText() const;
  void copySelection();
  // Pastes `text`: line breaks become CR as a typed Return would.
  void paste(const QString& text);

  // Cells painted, for the throughput measurement.
  uint64_t paintedRows() const { return painted_rows_; }

 protected:
  bool event(QEvent* e) override;
  void paintEvent(QPaintEvent* e) override;
  void resizeEvent(QResizeEvent* e) override;
  void keyPressEvent(QKeyEvent* e) override;
  void mousePressEvent(QMouseEvent* e) override;
  void mouseMoveEvent(QMouseEvent* e) override;
  void mouseReleaseEvent(QMouseEvent* e) override;
  void wheelEvent(QWheelEvent* e) override;
  void inputMethodEvent(QInputMethodEvent* e) override;

 private:
  void OnModelDamage();
  void Flush();
  // The line shown at view row `row`: scroll-back or screen.
  TerminalLine LineAt(int abs_line) const;
  int TotalLines() const;
  int FirstShownLine() const;
  TerminalPoint PointAt(QPointF pos) const;
  bool ForwardMouse(QMouseEvent* e, bool pressed);
  bool IsSelected(int abs_line, int col) const;
  TerminalPoint Live(TerminalPoint p) const;
  // The selection's ends, first one first, in today's numbering.
  std::pair<TerminalPoint, TerminalPoint> SelectionBounds() const;
  QColor Resolve(const TerminalColor& c, bool foreground) const;
  void PaintRow(QPainter& p, int view_row);

  TerminalModel* model_;
  TerminalTheme theme_;
  QFont font_, bold_font_, italic_font_, bold_italic_font_;
  // Indexed by bold | italic << 1.
  std::array<const QFont*, 4> fonts_;
  std::array<GridGlyphs, 4> grid_glyphs_;
  QSizeF cell_;
  qreal ascent_ = 0;
  int offset_ = 0;
  QTimer frame_;
  QElapsedTimer last_frame_;
  bool full_repaint_ = true;
  bool selecting_ = false;
  bool has_selection_ = false;
  TerminalPoint sel_anchor_, sel_end_;
  uint64_t sel_dropped_ = 0;  // the model's dropped lines when they were set
  std::function<bool(QKeyEvent*)> key_handler_;
  uint64_t painted_rows_ = 0;
};

}  // namespace halvern::terminal
