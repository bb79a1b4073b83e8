// File: platform/terminal/terminal_view.cc
#include "platform/terminal/terminal_view.h"

#include <QClipboard>
#include <QElapsedTimer>
#include <QFontMetricsF>
#include <QGuiApplication>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QResizeEvent>
#include <QWheelEvent>

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>

#include "platform/terminal/terminal_keys.h"

namespace halvern::terminal {
namespace {

constexpr int kFontPixels = 13;
constexpr double kLineHeight = 1.2;
// About sixty frames a second.
constexpr int kFrameMs = 16;
// While output keeps coming, frames further apart leave the time to the
// emulator; nobody reads a screen that scrolls that fast.
constexpr int kBusyFrameMs = 33;
constexpr int kWheelLines = 3;

QFont TerminalFont(bool bold, bool italic) {
  QFont f;
  // CJK falls back to WenQuanYi, anything else to the system's monospace.
  f.setFamilies({"DejaVu Sans Mono", "WenQuanYi Micro Hei", "monospace"});
  f.setStyleHint(QFont::Monospace);
  f.setFixedPitch(true);
  f.setPixelSize(kFontPixels);
  // Kerning would move pairs of letters off the grid of equal cells.
  f.setKerning(false);
  f.setBold(bold);
  f.setItalic(italic);
  return f;
}

// Meta has no counterpart here and is dropped.
VTermModifier MouseModifiers(Qt::KeyboardModifiers m) {
  int out = VTERM_MOD_NONE;
  if (m & Qt::ShiftModifier) out |= VTERM_MOD_SHIFT;
  if (m & Qt::AltModifier) out |= VTERM_MOD_ALT;
  if (m & Qt::ControlModifier) out |= VTERM_MOD_CTRL;
  return static_cast<VTermModifier>(out);
}

// Buttons are numbered as terminals report them; 0 marks one that is not forwarded. The wheel uses
// 4 and 5, see wheelEvent.
int MouseButton(Qt::MouseButton b) {
  switch (b) {
    case Qt::LeftButton: return 1;
    case Qt::MiddleButton: return 2;
    case Qt::RightButton: return 3;
    default: return 0;
  }
}

// The terminal filled this line up to its last column and went on below.
bool Wrapped(const TerminalLine& line) { return !line.empty() && !line.back().text.empty(); }

bool IsBlank(const TerminalCell& c) { return c.text.empty() || c.text == U" "; }

}  // namespace

TerminalTheme TerminalTheme::Dark() {
  TerminalTheme t;
  t.foreground = QColor(0xd8, 0xde, 0xe4);
  t.background = QColor(0x16, 0x19, 0x1d);
  t.cursor = QColor(0x3f, 0xb9, 0x50);
  // The alpha of 0x55 is 85 of 255, a third, so a cell's own background shows through the
  // selection.
  t.selection = QColor(0x3f, 0xb9, 0x50, 0x55);
  // Indices 0 to 7 are the normal colours and 8 to 15 their bright forms, in the standard order;
  // Resolve indexes this list directly.
  t.ansi = {QColor(0x1c, 0x1f, 0x24), QColor(0xe0, 0x5a, 0x4f), QColor(0x3f, 0xb9, 0x50), QColor(0xd6, 0xa9, 0x2e),
            QColor(0x4a, 0x8c, 0xe8), QColor(0xb0, 0x6f, 0xd8), QColor(0x2f, 0xb3, 0xb8), QColor(0xc8, 0xcd, 0xd3),
            QColor(0x5c, 0x63, 0x6e), QColor(0xff, 0x7b, 0x72), QColor(0x56, 0xd3, 0x64), QColor(0xe3, 0xc0, 0x4d),
            QColor(0x79, 0xb8, 0xff), QColor(0xd2, 0xa8, 0xff), QColor(0x56, 0xd4, 0xdd), QColor(0xf0, 0xf3, 0xf6)};
  return t;
}

// The model must outlive the view, which keeps the bare pointer and uses it in its destructor.
// fonts_ and grid_glyphs_ share one order, plain, bold, italic, bold italic, which PaintRow relies
// on when it computes its variant.
TerminalView::TerminalView(TerminalModel* model, QWidget* parent)
    : QWidget(parent),
      model_(model),
      theme_(TerminalTheme::Dark()),
      font_(TerminalFont(false, false)),
      bold_font_(TerminalFont(true, false)),
      italic_font_(TerminalFont(false, true)),
      bold_italic_font_(TerminalFont(true, true)),
      fonts_{&font_, &bold_font_, &italic_font_, &bold_italic_font_},
      grid_glyphs_{GridGlyphs(font_), GridGlyphs(bold_font_), GridGlyphs(italic_font_), GridGlyphs(bold_italic_font_)} {
  const QFontMetricsF fm(font_);
  // 13 × 1.2 is 15.6, rounded up to 16, so rows start on whole pixels. The width may be
  // fractional.
  cell_ = QSizeF(fm.horizontalAdvance(QLatin1Char('M')), std::ceil(kFontPixels * kLineHeight));
  // The baseline within a cell, with the spare height split evenly above and below the font.
  ascent_ = fm.ascent() + (cell_.height() - fm.height()) / 2;
  setFocusPolicy(Qt::StrongFocus);
  // Qt does not erase the widget before a paint, so paintEvent has to cover the whole area itself.
  setAttribute(Qt::WA_OpaquePaintEvent);
  setAttribute(Qt::WA_InputMethodEnabled);
  setCursor(Qt::IBeamCursor);
  frame_.setSingleShot(true);
  connect(&frame_, &QTimer::timeout, this, &TerminalView::Flush);
  model_->onDamage = [this] { OnModelDamage(); };
}

// The callback holds `this`; left in place, the model's next damage would call into a destroyed
// view.
TerminalView::~TerminalView() { model_->onDamage = nullptr; }

void TerminalView::setTheme(const TerminalTheme& theme) {
  theme_ = theme;
  update();
}

// The offset counts lines back from the live screen: 0 shows the live screen, the size of the
// scroll-back shows its oldest line on top.
void TerminalView::scrollTo(int offset) {
  offset = std::clamp(offset, 0, static_cast<int>(model_->scrollbackSize()));
  if (offset == offset_) return;
  offset_ = offset;
  update();
}

void TerminalView::OnModelDamage() {
  // A frame is already due, and its Flush collects this change with the others.
  if (frame_.isActive()) return;
  // A change soon after the last frame is a stream of them.
  const bool busy = last_frame_.isValid() && last_frame_.elapsed() < 2 * kFrameMs;
  // After a pause, as when a single key is echoed, the wait is 16 ms; a change within 32 ms of the
  // last frame waits 33 ms.
  frame_.start(busy ? kBusyFrameMs : kFrameMs);
}

void TerminalView::Flush() {
  last_frame_.start();
  // Taken before the early return, so a repaint of the whole view accounts for these rows as well.
  const std::vector<bool> dirty = model_->takeDamage();
  // Damage is numbered by screen row. Scrolled back, those are not the rows shown, and a selection
  // can move with its text onto rows that are not marked, so in both cases the whole view is
  // repainted.
  if (full_repaint_ || offset_ > 0 || has_selection_) {
    full_repaint_ = false;
    update();
    return;
  }
  // One update a run of changed rows; Qt merges them into one paint.
  for (size_t r = 0; r < dirty.size();) {
    if (!dirty[r]) {
      ++r;
      continue;
    }
    size_t end = r;
    while (end < dirty.size() && dirty[end]) ++end;
    // Rows 2 to 4 at a height of 16 give y 32 and height 48. toAlignedRect rounds outwards, so no
    // edge is missed.
    update(QRectF(0, r * cell_.height(), width(), (end - r) * cell_.height()).toAlignedRect());
    r = end;
  }
}

int TerminalView::TotalLines() const { return static_cast<int>(model_->scrollbackSize()) + model_->rows(); }

int TerminalView::FirstShownLine() const { return static_cast<int>(model_->scrollbackSize()) - offset_; }

// Numbers before the first line or past the last give an empty line, so callers need no check of
// their own.
TerminalLine TerminalView::LineAt(int abs_line) const {
  const int sb = static_cast<int>(model_->scrollbackSize());
  if (abs_line < 0) return {};
  if (abs_line < sb) return model_->scrollbackLine(abs_line);
  const int row = abs_line - sb;
  return row < model_->rows() ? model_->screenLine(row) : TerminalLine{};
}

// The theme decides the default colours and the first 16 indices; higher indices are left to the
// model's palette.
QColor TerminalView::Resolve(const TerminalColor& c, bool foreground) const {
  switch (c.kind) {
    case TerminalColor::Kind::kDefault:
      return foreground ? theme_.foreground : theme_.background;
    case TerminalColor::Kind::kIndexed:
      if (c.index < 16) return theme_.ansi[c.index];
      break;
    case TerminalColor::Kind::kRgb:
      return QColor(c.r, c.g, c.b);
  }
  uint8_t r = 0, g = 0, b = 0;
  model_->toRgb(c, foreground, &r, &g, &b);
  return QColor(r, g, b);
}

TerminalPoint TerminalView::Live(TerminalPoint p) const {
  // Ends are numbered as when they were made; each line the full
  // scroll-back let go of since moved the same text one line up.
  const int64_t gone = static_cast<int64_t>(model_->scrollbackDropped()) - static_cast<int64_t>(sel_dropped_);
  if (gone > 0) p.line = static_cast<int>(std::max<int64_t>(p.line - gone, -1));
  return p;
}

std::pair<TerminalPoint, TerminalPoint> TerminalView::SelectionBounds() const {
  // Ordered first, since a drag may run upwards, then moved to today's numbering.
  TerminalPoint a = Live(std::min(sel_anchor_, sel_end_)), b = Live(std::max(sel_anchor_, sel_end_));
  // What scrolled out of the scroll-back is no longer there to select.
  if (a.line < 0) a = {0, 0};
  // When all of the selection is gone, the end stays at line -1, before the start; IsSelected then
  // matches nothing and selectedText returns early.
  return {a, b};
}

bool TerminalView::IsSelected(int abs_line, int col) const {
  if (!has_selection_) return false;
  const TerminalPoint p{abs_line, col};
  const auto [a, b] = SelectionBounds();
  // Both ends are included, and points compare in reading order: whole lines lie between the first
  // and the last.
  return a <= p && p <= b;
}

void TerminalView::PaintRow(QPainter& p, int view_row) {
  const int abs_line = FirstShownLine() + view_row;
  const TerminalLine line = LineAt(abs_line);
  const qreal y = view_row * cell_.height();
  // The cursor belongs to the live screen, so it is not drawn in a view that is scrolled back.
  const bool cursor_row = offset_ == 0 && model_->cursorVisible() && view_row == model_->cursorRow();
  ++painted_rows_;
  const int cols = static_cast<int>(line.size());
  for (int col = 0; col < cols;) {
    const TerminalCell& first = line[col];
    // The right half of a wide character, which has no text of its own to draw.
    if (first.width == 0) {
      ++col;
      continue;
    }
    const bool selected = IsSelected(abs_line, col);
    // A run: cells alike in look and selection. A wide character and the
    // cursor's cell stand alone so that they keep their grid position
    // whatever the fallback font's advance.
    int end = col + 1;
    const bool alone = first.width == 2 || (cursor_row && col == model_->cursorCol());
    if (alone) {
      // Two cells for a wide character, one for a narrow cell under the cursor.
      end = col + first.width;
    } else {
      while (end < cols) {
        const TerminalCell& c = line[end];
        if (c.width != 1 || !c.SameAttributes(first) || IsSelected(abs_line, end) != selected ||
            (cursor_row && end == model_->cursorCol()))
          break;
        ++end;
      }
    }
    QColor fg = Resolve(first.fg, true), bg = Resolve(first.bg, false);
    // Swapped after they are resolved, so the default colours reverse as well.
    if (first.reverse) std::swap(fg, bg);
    const QRectF rect(col * cell_.width(), y, (end - col) * cell_.width(), cell_.height());
    if (cursor_row && col == model_->cursorCol()) {
      if (hasFocus()) {
        bg = theme_.cursor;
        fg = theme_.background;
      } else {
        p.fillRect(rect, bg);
        p.setPen(theme_.cursor);
        p.drawRect(rect.adjusted(0.5, 0.5, -0.5, -0.5));
      }
    }
    if (bg != theme_.background || (cursor_row && col == model_->cursorCol() && hasFocus())) p.fillRect(rect, bg);
    // Laid over the background but under the glyphs, which keep their full colour.
    if (selected) p.fillRect(rect, theme_.selection);
    const bool decorated = first.underline || first.strike;
    // Blanks need no glyphs, but an underline or a strike still runs through them.
    if (!decorated && std::all_of(line.begin() + col, line.begin() + end, IsBlank)) {
      col = end;
      continue;
    }
    p.setPen(fg);
    // Bit 0 is bold and bit 1 italic, so bold italic is 3, the last entry of fonts_ and
    // grid_glyphs_.
    const int variant = (first.bold ? 1 : 0) | (first.italic ? 2 : 0);
    QGlyphRun glyphs;
    // The quick way places glyphs straight on the grid. When Build declines, the run goes through
    // drawText below, which can fall back to other fonts.
    if (!alone && !decorated && grid_glyphs_[variant].Build(line, col, end, cell_.width(), &glyphs)) {
      p.drawGlyphRun(QPointF(rect.left(), y + ascent_), glyphs);
      col = end;
      continue;
    }
    QString text;
    for (int c = col; c < end; ++c) {
      const std::u32string& t = line[c].text;
      if (t.empty()) {
        // An empty cell must still take up a column, or the text after it in the run would move
        // left.
        text += QLatin1Char(' ');
      } else {
        text += QString::fromUcs4(t.data(), static_cast<qsizetype>(t.size()));
      }
    }
    // A copy, so the underline and strike do not stay on the font that other runs share.
    QFont font = *fonts_[variant];
    font.setUnderline(first.underline);
    font.setStrikeOut(first.strike);
    p.setFont(font);
    if (alone) {
      // Centred, so a fallback glyph of another width still sits in the middle of its cells;
      // TextDontClip lets it reach past them.
      p.drawText(rect, Qt::AlignHCenter | Qt::AlignVCenter | Qt::TextDontClip, text);
    } else {
      p.drawText(QPointF(rect.left(), y + ascent_), text);
    }
    col = end;
  }
}

void TerminalView::paintEvent(QPaintEvent* e) {
  QPainter p(this);
  const QRect area = e->rect();
  // The one background fill of the frame: rows paint only what differs
  // from it, and Qt clips them to the area.
  p.fillRect(area, theme_.background);
  const int first = std::max(0, static_cast<int>(area.top() / cell_.height()));
  // QRect's bottom is the last pixel inside: an area from y 32 to 79 with rows of 16 gives rows 2
  // to 4, not 5.
  const int last = std::min(model_->rows() - 1, static_cast<int>(area.bottom() / cell_.height()));
  for (int row = first; row <= last; ++row) PaintRow(p, row);
}

void TerminalView::resizeEvent(QResizeEvent* e) {
  QWidget::resizeEvent(e);
  // Only whole cells count, so a height of 399 gives 24 rows of 16 as 384 does. The minimum of 1
  // keeps a tiny widget from asking the model for an empty grid.
  const int cols = std::max(1, static_cast<int>(width() / cell_.width()));
  const int rows = std::max(1, static_cast<int>(height() / cell_.height()));
  model_->resize(cols, rows);
  // The next Flush repaints everything too, whichever rows the model then reports.
  full_repaint_ = true;
  update();
}

bool TerminalView::event(QEvent* e) {
  // Tab and Shift+Tab belong to the shell, not to focus navigation; and
  // the application's shortcuts do not take the terminal's keys.
  if (e->type() == QEvent::KeyPress) {
    auto* k = static_cast<QKeyEvent*>(e);
    // Qt delivers Shift+Tab as Key_Backtab, so both keys are tested.
    if (k->key() == Qt::Key_Tab || k->key() == Qt::Key_Backtab) {
      keyPressEvent(k);
      return true;
    }
  }
  if (e->type() == QEvent::ShortcutOverride) {
    // Accepting the override makes Qt deliver the key as a normal press instead of running a
    // shortcut.
    e->accept();
    return true;
  }
  return QWidget::event(e);
}

void TerminalView::keyPressEvent(QKeyEvent* e) {
  // The handler sees a key before anything else does; returning true keeps it from the view and
  // the program.
  if (key_handler_ && key_handler_(e)) return;
  // The mask drops the keypad flag, so the exact comparisons below still hold for keys from the
  // keypad.
  const auto mods = e->modifiers() & (Qt::ControlModifier | Qt::ShiftModifier | Qt::AltModifier | Qt::MetaModifier);
  // Ctrl+C without Shift must reach the program as an interrupt, so copy and paste need both.
  if (mods == (Qt::ControlModifier | Qt::ShiftModifier)) {
    if (e->key() == Qt::Key_C) {
      copySelection();
      return;
    }
    if (e->key() == Qt::Key_V) {
      paste(QGuiApplication::clipboard()->text());
      return;
    }
  }
  if (mods == Qt::ShiftModifier && (e->key() == Qt::Key_PageUp || e->key() == Qt::Key_PageDown)) {
    // One row less than the screen, so a line of the old page stays in sight: 23 of 24.
    const int page = std::max(1, model_->rows() - 1);
    scrollTo(offset_ + (e->key() == Qt::Key_PageUp ? page : -page));
    return;
  }
  if (SendKeyPress(*model_, *e)) {
    // A key that was sent brings the live screen back, where its effect will show.
    scrollTo(0);
    return;
  }
  QWidget::keyPressEvent(e);
}

void TerminalView::inputMethodEvent(QInputMethodEvent* e) {
  // toUcs4 joins surrogate pairs, so a character outside the basic plane is sent as one.
  for (char32_t c : e->commitString().toUcs4()) model_->unichar(c, VTERM_MOD_NONE);
  e->accept();
}

TerminalPoint TerminalView::PointAt(QPointF pos) const {
  // Clamped, so a drag beyond the widget's edge still gives the nearest cell.
  const int row = std::clamp(static_cast<int>(pos.y() / cell_.height()), 0, model_->rows() - 1);
  const int col = std::clamp(static_cast<int>(pos.x() / cell_.width()), 0, model_->cols() - 1);
  return {FirstShownLine() + row, col};
}

bool TerminalView::ForwardMouse(QMouseEvent* e, bool pressed) {
  const int mode = model_->mouseMode();
  // Shift keeps the mouse for local selection even when the program asks for it. Scrolled back,
  // the rows shown are not the program's rows, so nothing is forwarded.
  if (mode == VTERM_PROP_MOUSE_NONE || (e->modifiers() & Qt::ShiftModifier) || offset_ > 0) return false;
  const TerminalPoint p = PointAt(e->position());
  const VTermModifier mod = MouseModifiers(e->modifiers());
  const int row = p.line - FirstShownLine();
  if (e->type() == QEvent::MouseMove) {
    const bool dragging = e->buttons() != Qt::NoButton;
    if (mode == VTERM_PROP_MOUSE_MOVE || (mode == VTERM_PROP_MOUSE_DRAG && dragging)) {
      model_->mouseMove(row, p.col, mod);
    }
    // The move is used up even when the mode does not want it, so it cannot extend a local
    // selection.
    return true;
  }
  if (int b = MouseButton(e->button()); b != 0) {
    // The button call carries no position; it is reported where the last move put the pointer.
    model_->mouseMove(row, p.col, mod);
    model_->mouseButton(b, pressed, mod);
  }
  return true;
}

void TerminalView::mousePressEvent(QMouseEvent* e) {
  setFocus(Qt::MouseFocusReason);
  if (ForwardMouse(e, true)) return;
  if (e->button() == Qt::MiddleButton) {
    paste(QGuiApplication::clipboard()->text(QClipboard::Selection));
    return;
  }
  if (e->button() != Qt::LeftButton) return;
  clearSelection();
  // Only the anchor is set: until the mouse moves there is no selection, so a plain click selects
  // nothing.
  selecting_ = true;
  sel_anchor_ = sel_end_ = PointAt(e->position());
  // Kept with the anchor, so Live can tell how many lines were dropped since the press.
  sel_dropped_ = model_->scrollbackDropped();
}

void TerminalView::mouseMoveEvent(QMouseEvent* e) {
  if (ForwardMouse(e, false)) return;
  if (!selecting_) return;
  // select() records the current dropped count, so the anchor has to be brought up to date first,
  // or lines dropped during the drag would be forgotten.
  select(Live(sel_anchor_), PointAt(e->position()));
  selecting_ = true;
}

void TerminalView::mouseReleaseEvent(QMouseEvent* e) {
  if (ForwardMouse(e, false)) return;
  if (!selecting_) return;
  selecting_ = false;
  // Only platforms with a primary selection, such as X11, take the text on release; a middle click
  // pastes it.
  if (has_selection_ && QGuiApplication::clipboard()->supportsSelection()) {
    QGuiApplication::clipboard()->setText(selectedText(), QClipboard::Selection);
  }
}

void TerminalView::wheelEvent(QWheelEvent* e) {
  // A wheel notch is 120 units: 240 gives 2 steps, and a delta under 120 gives 0 and is ignored.
  const int steps = e->angleDelta().y() / 120;
  if (steps == 0) return;
  if (model_->mouseMode() != VTERM_PROP_MOUSE_NONE && offset_ == 0 && !(e->modifiers() & Qt::ShiftModifier)) {
    const TerminalPoint p = PointAt(e->position());
    const VTermModifier mod = MouseModifiers(e->modifiers());
    model_->mouseMove(p.line - FirstShownLine(), p.col, mod);
    // Terminals report the wheel as presses of button 4 for up and 5 for down, one for each step,
    // with no release.
    for (int i = 0; i < std::abs(steps); ++i) model_->mouseButton(steps > 0 ? 4 : 5, true, mod);
    return;
  }
  scrollTo(offset_ + steps * kWheelLines);
}

// The ends may come in either order but must use the current line numbers, since the dropped count
// is taken here.
void TerminalView::select(TerminalPoint from, TerminalPoint to) {
  sel_anchor_ = from;
  sel_end_ = to;
  sel_dropped_ = model_->scrollbackDropped();
  has_selection_ = true;
  update();
}

void TerminalView::clearSelection() {
  if (!has_selection_) return;
  has_selection_ = false;
  update();
}

QString TerminalView::selectedText() const {
  if (!has_selection_) return {};
  const auto [a, b] = SelectionBounds();
  if (b.line < 0) return {};
  QString out;
  for (int line = a.line; line <= b.line && line < TotalLines(); ++line) {
    const TerminalLine cells = LineAt(line);
    const int from = line == a.line ? a.col : 0;
    // A line in the scroll-back may be narrower than the end column, so the end is cut to its
    // cells. For an empty line it becomes -1 and the loop adds nothing.
    const int to = line == b.line ? std::min<int>(b.col, cells.size() - 1) : static_cast<int>(cells.size()) - 1;
    QString text;
    for (int col = from; col <= to; ++col) {
      const TerminalCell& c = cells[col];
      if (c.width == 0) continue;
      text += c.text.empty() ? QStringLiteral(" ") : QString::fromUcs4(c.text.data(), c.text.size());
    }
    // A line filled to its last column runs on into the next: no newline is added, and its
    // trailing spaces stay because they may stand between two words.
    const bool joined = line != b.line && to == static_cast<int>(cells.size()) - 1 && Wrapped(cells);
    if (joined) {
      out += text;
      continue;
    }
    while (text.endsWith(QLatin1Char(' '))) text.chop(1);
    out += text;
    if (line != b.line) out += QLatin1Char('\n');
  }
  return out;
}

void TerminalView::copySelection() {
  if (!has_selection_) return;
  QGuiApplication::clipboard()->setText(selectedText());
}

void TerminalView::paste(const QString& text) {
  if (text.isEmpty()) return;
  QString cr = text;
  // Pairs go first; were single newlines replaced before them, "\r\n" would become two returns. A
  // terminal's Enter key sends "\r".
  cr.replace(QStringLiteral("\r\n"), QStringLiteral("\r"));
  cr.replace(QLatin1Char('\n'), QLatin1Char('\r'));
  const QByteArray bytes = cr.toUtf8();
  scrollTo(0);
  model_->paste(std::string_view(bytes.constData(), bytes.size()));
}

}  // namespace halvern::terminal
