// The view offscreen: keys reach the remote as its modes ask, the
// clipboard shortcuts, selection over scroll-back and screen, painting.
#include "platform/terminal/terminal_view.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QGuiApplication>
#include <QImage>
#include <QKeyEvent>

#include <string>
#include <string_view>

#include "platform/terminal/terminal_model.h"
#include "build_paths.h"

namespace halvern::terminal {
namespace {

// Drives a real view and model with synthetic Qt events and collects what the model emits for the
// remote in out_.
class TerminalViewTest : public ::testing::Test {
 protected:
  TerminalViewTest() : model_(80, 24), view_(&model_) {
    // Output is appended, so a test that sends its own events has to clear out_ first, as Press
    // does.
    model_.onOutput = [this](std::string_view b) { out_.append(b); };
    // The cast drops the fraction of a pixel, which could cost a column: at a cell width of 7.81,
    // 80 cells need 624.8 pixels and 624 holds only 79 whole ones. The added pixel makes it 625.
    view_.resize(static_cast<int>(80 * view_.cellSize().width()) + 1, static_cast<int>(24 * view_.cellSize().height()));
  }
  // Sends one key press and returns just the bytes it caused. sendEvent delivers synchronously, so
  // out_ is complete on return; an empty result means nothing went to the remote.
  std::string Press(int key, Qt::KeyboardModifiers mods = Qt::NoModifier, const QString& text = {}) {
    out_.clear();
    QKeyEvent e(QEvent::KeyPress, key, mods, text);
    QApplication::sendEvent(&view_, &e);
    return out_;
  }

  // Declared before view_, which takes its address: the model is built first and destroyed after
  // the view.
  TerminalModel model_;
  TerminalView view_;
  std::string out_;
};

TEST_F(TerminalViewTest, SizeFollowsTheWidget) {
  EXPECT_EQ(model_.cols(), 80);
  EXPECT_EQ(model_.rows(), 24);
}

TEST_F(TerminalViewTest, KeysInNormalModes) {
  struct Case {
    const char* name;
    int key;
    Qt::KeyboardModifiers mods;
    QString text;
    std::string bytes;
  };
  // The text column is what the event carries, not always what is sent: Backspace carries \b yet
  // must give 0x7f. In Ctrl+Up the 5 is the modifier parameter, 1 plus 4 for Ctrl.
  const Case cases[] = {
      {"Up", Qt::Key_Up, Qt::NoModifier, {}, "\033[A"},
      {"Ctrl+C", Qt::Key_C, Qt::ControlModifier, "\x03", "\x03"},
      {"Ctrl+J", Qt::Key_J, Qt::ControlModifier, "\n", "\n"},
      {"Alt+b", Qt::Key_B, Qt::AltModifier, "b", "\033b"},
      {"Shift+Tab", Qt::Key_Backtab, Qt::ShiftModifier, {}, "\033[Z"},
      {"Tab", Qt::Key_Tab, Qt::NoModifier, "\t", "\t"},
      {"F5", Qt::Key_F5, Qt::NoModifier, {}, "\033[15~"},
      {"F1", Qt::Key_F1, Qt::NoModifier, {}, "\033OP"},
      {"Backspace", Qt::Key_Backspace, Qt::NoModifier, "\b", "\x7f"},
      {"Return", Qt::Key_Return, Qt::NoModifier, "\r", "\r"},
      {"Home", Qt::Key_Home, Qt::NoModifier, {}, "\033[H"},
      {"End", Qt::Key_End, Qt::NoModifier, {}, "\033[F"},
      {"PgUp", Qt::Key_PageUp, Qt::NoModifier, {}, "\033[5~"},
      {"PgDn", Qt::Key_PageDown, Qt::NoModifier, {}, "\033[6~"},
      {"Delete", Qt::Key_Delete, Qt::NoModifier, {}, "\033[3~"},
      {"Ctrl+Up", Qt::Key_Up, Qt::ControlModifier, {}, "\033[1;5A"},
      {"text", Qt::Key_A, Qt::NoModifier, "a", "a"},
      {"non-ASCII", Qt::Key_unknown, Qt::NoModifier, QString::fromUtf8("é"), "\xc3\xa9"},
      {"keypad 5, numeric", Qt::Key_5, Qt::KeypadModifier, "5", "5"},
  };
  for (const Case& c : cases) EXPECT_EQ(Press(c.key, c.mods, c.text), c.bytes) << c.name;
  // A modifier pressed alone must not reach the remote.
  EXPECT_EQ(Press(Qt::Key_Shift, Qt::ShiftModifier), "");
}

TEST_F(TerminalViewTest, KeysInApplicationModes) {
  model_.write("\033[?1h\033=");  // cursor keys and keypad in application mode
  EXPECT_EQ(Press(Qt::Key_Up), "\033OA");
  EXPECT_EQ(Press(Qt::Key_Left), "\033OD");
  // Application keypad digits run from ESC O p for 0, so 5 is five letters on, u. The event's own
  // text "5" must be ignored here.
  EXPECT_EQ(Press(Qt::Key_5, Qt::KeypadModifier, "5"), "\033Ou");
  EXPECT_EQ(Press(Qt::Key_Enter, Qt::KeypadModifier, "\r"), "\033OM");
  EXPECT_EQ(Press(Qt::Key_Plus, Qt::KeypadModifier, "+"), "\033Ok");
  model_.write("\033[?1l\033>");
  EXPECT_EQ(Press(Qt::Key_Up), "\033[A");
}

TEST_F(TerminalViewTest, KeyHandlerSeesKeysFirst) {
  int seen = 0;
  // Returns true for Ctrl+Shift+W alone, so that key sends nothing while plain Ctrl+W still goes
  // out as 0x17. Both calls are counted, consumed or not.
  view_.setKeyHandler([&](QKeyEvent* e) {
    ++seen;
    return e->key() == Qt::Key_W && e->modifiers() == (Qt::ControlModifier | Qt::ShiftModifier);
  });
  EXPECT_EQ(Press(Qt::Key_W, Qt::ControlModifier | Qt::ShiftModifier), "");
  EXPECT_EQ(Press(Qt::Key_W, Qt::ControlModifier, "\x17"), "\x17");
  EXPECT_EQ(seen, 2);
}

TEST_F(TerminalViewTest, SelectionOverAWrappedLineCopiesOneLine) {
  // 85 characters wrap onto a second row; the copy has no line break in them.
  const std::string longline(85, 'w');
  // Fills four rows: "first", 80 w's, the remaining 5 w's, and "last". The two blanks after
  // "first" must not appear in the copy.
  model_.write("first  \r\n" + longline + "\r\nlast");
  const int top = static_cast<int>(model_.scrollbackSize());
  // Both ends are included, so column 3 of row top + 3 takes in the final t of "last".
  view_.select({top, 0}, {top + 3, 3});
  EXPECT_EQ(view_.selectedText().toStdString(), "first\n" + longline + "\nlast");
  // The copy shortcut is consumed by the view; the remote must not see a Ctrl+C.
  EXPECT_EQ(Press(Qt::Key_C, Qt::ControlModifier | Qt::ShiftModifier), "");
  EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), "first\n" + longline + "\nlast");
}

TEST_F(TerminalViewTest, SelectionSpansScrollbackAndScreen) {
  std::string bytes;
  for (int i = 0; i < 30; ++i) bytes += "row" + std::to_string(i) + "\r\n";
  model_.write(bytes);
  // Thirty line ends leave the cursor on a 31st line; 31 lines less the 24 on screen puts 7 in the
  // scroll-back.
  ASSERT_EQ(model_.scrollbackSize(), 7u);
  view_.select({5, 0}, {8, 4});
  EXPECT_EQ(view_.selectedText().toStdString(), "row5\nrow6\nrow7\nrow8");
  // An offset beyond the scroll-back is clamped to its 7 lines; typing then returns the view to
  // the live screen.
  view_.scrollTo(1000);
  EXPECT_EQ(view_.scrollOffset(), 7);
  Press(Qt::Key_A, Qt::NoModifier, "a");
  EXPECT_EQ(view_.scrollOffset(), 0);
}

TEST_F(TerminalViewTest, SelectionKeepsItsTextWhenTheFullScrollbackDropsLines) {
  std::string bytes;
  const int lines = static_cast<int>(TerminalModel::kScrollbackLines) + 24;
  for (int i = 0; i < lines; ++i) bytes += "row" + std::to_string(i) + "\r\n";
  model_.write(bytes);
  ASSERT_EQ(model_.scrollbackSize(), TerminalModel::kScrollbackLines);
  const int at = static_cast<int>(model_.scrollbackSize()) - 2;
  view_.select({at, 0}, {at + 1, 8});
  const QString selected = view_.selectedText();
  EXPECT_EQ(selected.toStdString(), "row9999\nrow10000");
  // Two more lines push two out of the full scroll-back, so the selected rows are now numbered two
  // lower. The selection has to follow its text, not its old numbers.
  model_.write("one more\r\nand another\r\n");
  EXPECT_EQ(view_.selectedText(), selected);
  // Once its lines are gone from the scroll-back, so is the selection's text.
  model_.write(std::string(TerminalModel::kScrollbackLines, '\n'));
  EXPECT_EQ(view_.selectedText(), "");
}

TEST_F(TerminalViewTest, PasteSendsLineBreaksAsCrAndBracketsWhenAsked) {
  QGuiApplication::clipboard()->setText("one\r\ntwo\nthree");
  // The CR LF pair becomes a single CR, not two, and the lone LF becomes one as well.
  EXPECT_EQ(Press(Qt::Key_V, Qt::ControlModifier | Qt::ShiftModifier), "one\rtwo\rthree");
  model_.write("\033[?2004h");
  EXPECT_EQ(Press(Qt::Key_V, Qt::ControlModifier | Qt::ShiftModifier), "\033[200~one\rtwo\rthree\033[201~");
}

TEST_F(TerminalViewTest, MouseGoesToTheRemoteOnlyWhenAsked) {
  // Mode 1000 asks for button reports and 1006 selects the SGR form of them.
  model_.write("\033[?1000h\033[?1006h");
  EXPECT_EQ(model_.mouseMode(), VTERM_PROP_MOUSE_CLICK);
  out_.clear();
  // The middle of the cell at column 2, row 1, counted from zero. SGR reports count from one,
  // hence 3;2 below; the leading 0 is the left button and M marks a press.
  const QPointF at(2.5 * view_.cellSize().width(), 1.5 * view_.cellSize().height());
  QMouseEvent press(QEvent::MouseButtonPress, at, at, Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(&view_, &press);
  EXPECT_EQ(out_, "\033[<0;3;2M");
  model_.write("\033[?1000l");
  out_.clear();
  QApplication::sendEvent(&view_, &press);
  EXPECT_EQ(out_, "");
}

TEST(TerminalViewLifetimeTest, ModelOutlivesItsView) {
  TerminalModel model(20, 4);
  { TerminalView view(&model); }
  // Writes with no view attached, so nothing the model calls may still lead to the destroyed one.
  // The text makes five lines on four rows, which scrolls exactly one out.
  model.write("still fine\r\n\r\n\r\n\r\nscrolled");
  EXPECT_EQ(model.scrollbackSize(), 1u);
  TerminalView again(&model);
  again.scrollTo(5);
  EXPECT_EQ(again.scrollOffset(), 1);
}

TEST_F(TerminalViewTest, PaintsColoursAndCursor) {
  const TerminalTheme theme = TerminalTheme::Dark();
  model_.write("\033[41m    \033[0m \033[38;2;10;200;30m\xe2\x96\x88\033[0m \033[7m R \033[0m\r\n"
               "\033[1mbold\033[0m \033[3mitalic\033[0m \033[4munder\033[0m \033[9mstrike\033[0m "
               "\xe4\xb8\xad\xe6\x96\x87 \033[38;5;208m256\033[0m\r\n$ ");
  view_.setFocus();
  const QImage img = view_.grab().toImage();
  const QSizeF cell = view_.cellSize();
  auto at = [&](double col, double row) {
    // Samples the middle of a cell, away from edges where neighbouring cells could blend.
    return img.pixelColor(static_cast<int>((col + 0.5) * cell.width()), static_cast<int>((row + 0.5) * cell.height()));
  };
  EXPECT_EQ(at(1, 0), theme.ansi[1]);
  // Column 5 follows four red blanks and a plain one. It holds U+2588, a full block, so its centre
  // shows the foreground colour.
  EXPECT_EQ(at(5, 0), QColor(10, 200, 30));
  EXPECT_EQ(at(20, 5), theme.background);
  QDir().mkpath(VELMORA_TERMINAL_SHOT_DIR);
  // The bold, italic, underlined, struck and wide text has no pixel checks; the saved image lets a
  // person look at it.
  const QString path = QString(VELMORA_TERMINAL_SHOT_DIR) + "/attributes.png";
  ASSERT_TRUE(img.save(path));
  std::printf("screenshot: %s\n", qPrintable(path));
}

}  // namespace
}  // namespace halvern::terminal
