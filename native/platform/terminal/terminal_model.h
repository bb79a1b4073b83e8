// File: platform/terminal/terminal_model.h
//
// `TerminalModel`: the emulator state of one terminal, a VTerm and its
// screen with a bounded scroll-back. Everything the emulator wants to send
// to the remote side (typed keys, pasted text, answers to status queries)
// leaves through `onOutput`, and nothing the host writes has any effect
// outside the cell grid: titles, the bell and every string the emulator does
// not handle itself (clipboard writes among them) are dropped.
//
//   TerminalModel m(80, 24);
//   m.onOutput = [&](std::string_view b) { remote.Send(b); };
//   m.write(received);
//   m.key(VTERM_KEY_UP, VTERM_MOD_NONE);
#pragma once

#include <vterm.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/terminal/terminal_scrollback.h"

namespace halvern::terminal {

struct TerminalColor {
  enum class Kind : uint8_t { kDefault, kIndexed, kRgb };
  Kind kind = Kind::kDefault;
  uint8_t index = 0;  // for kIndexed
  uint8_t r = 0, g = 0, b = 0;  // for kRgb
  bool operator==(const TerminalColor&) const = default;
};

struct TerminalCell {
  std::u32string text;  // the base character and its combining marks; empty for a blank
  uint8_t width = 1;    // 2 for the left half of a wide character, 0 for its right half
  bool bold = false, italic = false, underline = false, reverse = false, strike = false;
  TerminalColor fg, bg;
  // Same look: neighbouring cells that are alike paint as one run.
  bool SameAttributes(const TerminalCell& o) const {
    return bold == o.bold && italic == o.italic && underline == o.underline && reverse == o.reverse &&
           strike == o.strike && fg == o.fg && bg == o.bg;
  }
};

using TerminalLine = std::vector<TerminalCell>;

class TerminalModel {
 public:
  static constexpr size_t kScrollbackLines = 10000;

  TerminalModel(int cols = 80, int rows = 24);
  ~TerminalModel();
  TerminalModel(const TerminalModel&) = delete;
  TerminalModel& operator=(const TerminalModel&) = delete;

  // Bytes from the host, any split: a character cut between two writes
  // completes on the next.
  void write(std::string_view bytes);
  void resize(int cols, int rows);
  // A hard reset: a blank primary screen, default modes; the scroll-back is
  // emptied too.
  void reset();
  // Empties the scroll-back alone, as xterm's "erase saved lines" (CSI 3 J)
  // does; this libvterm does not act on that sequence itself.
  void clearScrollback();

  // Input from the user, encoded as the remote's current modes ask.
  void key(VTermKey key, VTermModifier mod);
  void unichar(uint32_t c, VTermModifier mod);
  // `text` as one paste: bracketed when the remote enabled bracketed paste.
  void paste(std::string_view text);
  void mouseMove(int row, int col, VTermModifier mod);
  void mouseButton(int button, bool pressed, VTermModifier mod);

  int cols() const { return cols_; }
  int rows() const { return rows_; }
  // A screen cell; row 0 is the top of the visible screen.
  TerminalCell cell(int row, int col) const;
  TerminalLine screenLine(int row) const;
  // The scroll-back: `scrollbackSize` lines, line 0 the oldest.
  size_t scrollbackSize() const { return scrollback_.size(); }
  TerminalLine scrollbackLine(size_t i) const;
  // Lines the full scroll-back has let go of, oldest first, since the last
  // reset: scroll-back line i is the (dropped + i)-th line ever pushed.
  uint64_t scrollbackDropped() const { return scrollback_.dropped(); }
  int cursorRow() const { return cursor_row_; }
  int cursorCol() const { return cursor_col_; }
  bool cursorVisible() const { return cursor_visible_; }
  bool altScreen() const { return alt_screen_; }
  // VTERM_PROP_MOUSE_*: which mouse events the remote asked for.
  int mouseMode() const { return mouse_mode_; }
  // The RGB of a colour in this terminal's palette (default colours included).
  void toRgb(const TerminalColor& c, bool foreground, uint8_t* r, uint8_t* g, uint8_t* b) const;

  // Rows changed since the last `takeDamage`, one flag a row.
  std::vector<bool> takeDamage();

  std::function<void(std::string_view)> onOutput;
  std::function<void(int cols, int rows)> onResize;
  // Something on the screen changed (cells, cursor or scroll-back).
  std::function<void()> onDamage;

 private:
  static int OnDamage(VTermRect rect, void* self);
  static int OnMoveCursor(VTermPos pos, VTermPos old, int visible, void* self);
  static int OnSetTermProp(VTermProp prop, VTermValue* val, void* self);
  static int OnBell(void* self);
  static int OnPushLine(int cols, const VTermScreenCell* cells, void* self);
  static int OnPopLine(int cols, VTermScreenCell* cells, void* self);
  static void OnOutputBytes(const char* bytes, size_t len, void* self);
  TerminalCell Convert(const VTermScreenCell& c) const;
  void MarkDirty(int start_row, int end_row);
  void NotifyDamage();

  VTerm* vt_;
  VTermScreen* screen_;
  int cols_, rows_;
  int cursor_row_ = 0, cursor_col_ = 0;
  bool cursor_visible_ = true;
  bool alt_screen_ = false;
  int mouse_mode_ = VTERM_PROP_MOUSE_NONE;
  // Kept as the emulator hands lines over; converted only when read.
  TerminalScrollback scrollback_{kScrollbackLines};
  std::vector<bool> dirty_;
  // Damage seen during a write, told once when the write is done.
  bool damaged_ = false;
  bool writing_ = false;
};

}  // namespace halvern::terminal
