// File: platform/terminal/terminal_model.cc
#include "platform/terminal/terminal_model.h"

#include <algorithm>
#include <utility>

namespace halvern::terminal {
namespace {

// Strings the emulator has no meaning for end here and have no effect:
// the host must not reach the clipboard, the window or anything else
// through them.
int DropControl(unsigned char, void*) { return 1; }
int DropCsi(const char*, const long*, int, const char*, char, void*) { return 1; }
int DropString(const char*, size_t, void*) { return 1; }

const VTermParserCallbacks kDropUnrecognised = {
    .text = nullptr,
    .control = DropControl,
    .escape = nullptr,
    .csi = DropCsi,
    .osc = DropString,
    .dcs = DropString,
    .resize = nullptr,
};

TerminalColor FromVTerm(const VTermColor& c, bool foreground) {
  TerminalColor out;
  // Tested before the colour's type, since a default colour is still stored as an index or an RGB
  // value with a flag beside it. Tested later, it would come back as a fixed colour and lose its
  // link to the terminal's defaults.
  if (foreground ? VTERM_COLOR_IS_DEFAULT_FG(&c) : VTERM_COLOR_IS_DEFAULT_BG(&c)) return out;
  if (VTERM_COLOR_IS_INDEXED(&c)) {
    out.kind = TerminalColor::Kind::kIndexed;
    out.index = c.indexed.idx;
  } else {
    out.kind = TerminalColor::Kind::kRgb;
    out.r = c.rgb.red;
    out.g = c.rgb.green;
    out.b = c.rgb.blue;
  }
  return out;
}

}  // namespace

// vt_ is declared ahead of screen_, so it is ready when the screen is obtained from it; vterm_new
// takes the rows first. dirty_ starts all true, so the first takeDamage reports every row, and it
// has its size before the reset below runs callbacks that index it.
TerminalModel::TerminalModel(int cols, int rows)
    : vt_(vterm_new(rows, cols)), screen_(vterm_obtain_screen(vt_)), cols_(cols), rows_(rows), dirty_(rows, true) {
  static const VTermScreenCallbacks kCallbacks = {
      .damage = OnDamage,
      .moverect = nullptr,  // moved text arrives as damage, merged by row
      .movecursor = OnMoveCursor,
      .settermprop = OnSetTermProp,
      .bell = OnBell,
      .resize = nullptr,
      .sb_pushline = OnPushLine,
      .sb_popline = OnPopLine,
  };
  vterm_set_utf8(vt_, 1);
  vterm_output_set_callback(vt_, OnOutputBytes, this);
  vterm_screen_set_callbacks(screen_, &kCallbacks, this);
  vterm_screen_set_unrecognised_fallbacks(screen_, &kDropUnrecognised, this);
  vterm_screen_set_damage_merge(screen_, VTERM_DAMAGE_ROW);
  vterm_screen_enable_altscreen(screen_, 1);
  vterm_screen_reset(screen_, 1);
}

TerminalModel::~TerminalModel() { vterm_free(vt_); }

void TerminalModel::write(std::string_view bytes) {
  if (bytes.empty()) return;
  // One notice for the whole write, not one for each cell and cursor move.
  writing_ = true;
  vterm_input_write(vt_, bytes.data(), bytes.size());
  // Has to run while writing_ is still true: the flush calls OnDamage, which ends in NotifyDamage,
  // and that then just sets damaged_. A write that changes rows 3, 4 and 5 thus gives one onDamage
  // call.
  vterm_screen_flush_damage(screen_);
  writing_ = false;
  if (std::exchange(damaged_, false) && onDamage) onDamage();
}

void TerminalModel::NotifyDamage() {
  if (writing_) {
    damaged_ = true;
  } else if (onDamage) {
    onDamage();
  }
}

void TerminalModel::resize(int cols, int rows) {
  cols = std::max(cols, 1);
  rows = std::max(rows, 1);
  if (cols == cols_ && rows == rows_) return;
  cols_ = cols;
  rows_ = rows;
  // Size and row flags are in place before vterm_set_size, because it calls back into MarkDirty.
  // Growing from 24 to 30 rows with rows_ at 30 but 24 flags left in dirty_, damage to the last
  // rows would write past the end.
  dirty_.assign(rows, true);
  vterm_set_size(vt_, rows, cols);
  vterm_screen_flush_damage(screen_);
  if (onResize) onResize(cols, rows);
  if (onDamage) onDamage();
}

void TerminalModel::reset() {
  scrollback_.reset();
  // A hard reset keeps the alternate screen showing; leave it first.
  VTermValue off{};
  off.boolean = 0;
  // Set through the emulator's state so that the change comes back through OnSetTermProp, which
  // updates alt_screen_.
  vterm_state_set_termprop(vterm_obtain_state(vt_), VTERM_PROP_ALTSCREEN, &off);
  vterm_screen_reset(screen_, 1);
  MarkDirty(0, rows_);
}

void TerminalModel::clearScrollback() {
  // Counted as dropped: what is on the screen keeps its place for a view.
  scrollback_.clear();
  NotifyDamage();
}

void TerminalModel::key(VTermKey key, VTermModifier mod) { vterm_keyboard_key(vt_, key, mod); }

void TerminalModel::unichar(uint32_t c, VTermModifier mod) { vterm_keyboard_unichar(vt_, c, mod); }

void TerminalModel::paste(std::string_view text) {
  // The emulator adds the brackets only when the remote turned them on.
  vterm_keyboard_start_paste(vt_);
  if (!text.empty() && onOutput) onOutput(text);
  vterm_keyboard_end_paste(vt_);
}

void TerminalModel::mouseMove(int row, int col, VTermModifier mod) { vterm_mouse_move(vt_, row, col, mod); }

void TerminalModel::mouseButton(int button, bool pressed, VTermModifier mod) {
  vterm_mouse_button(vt_, button, pressed, mod);
}

TerminalCell TerminalModel::Convert(const VTermScreenCell& c) const {
  TerminalCell out;
  // The right half of a wide character holds the marker (uint32_t)-1.
  if (c.chars[0] == static_cast<uint32_t>(-1)) {
    out.width = 0;
  } else {
    // libvterm ends the characters with a zero only when there is room, so the loop stops at the
    // array's length too. An e with one combining mark gives two entries; an empty cell, whose
    // first entry is 0, leaves text empty.
    for (int i = 0; i < VTERM_MAX_CHARS_PER_CELL && c.chars[i] != 0; ++i) out.text.push_back(c.chars[i]);
    out.width = static_cast<uint8_t>(c.width < 1 ? 1 : c.width);
  }
  out.bold = c.attrs.bold;
  out.italic = c.attrs.italic;
  out.underline = c.attrs.underline != VTERM_UNDERLINE_OFF;
  out.reverse = c.attrs.reverse;
  out.strike = c.attrs.strike;
  out.fg = FromVTerm(c.fg, true);
  out.bg = FromVTerm(c.bg, false);
  return out;
}

TerminalCell TerminalModel::cell(int row, int col) const {
  VTermScreenCell c{};
  // Outside the grid the call fails and the caller gets a default cell: no text, width 1, default
  // colours.
  if (!vterm_screen_get_cell(screen_, VTermPos{row, col}, &c)) return {};
  return Convert(c);
}

TerminalLine TerminalModel::screenLine(int row) const {
  TerminalLine line;
  line.reserve(cols_);
  for (int col = 0; col < cols_; ++col) line.push_back(cell(row, col));
  return line;
}

void TerminalModel::toRgb(const TerminalColor& c, bool foreground, uint8_t* r, uint8_t* g, uint8_t* b) const {
  VTermColor v{};
  switch (c.kind) {
    case TerminalColor::Kind::kDefault: {
      VTermColor fg{}, bg{};
      vterm_state_get_default_colors(vterm_obtain_state(vt_), &fg, &bg);
      v = foreground ? fg : bg;
      break;
    }
    case TerminalColor::Kind::kIndexed:
      vterm_color_indexed(&v, c.index);
      break;
    case TerminalColor::Kind::kRgb:
      vterm_color_rgb(&v, c.r, c.g, c.b);
      break;
  }
  // Looks an indexed colour up in the palette and leaves an RGB one as it is, so v.rgb can be read
  // for each of the three kinds.
  vterm_screen_convert_color_to_rgb(screen_, &v);
  *r = v.rgb.red;
  *g = v.rgb.green;
  *b = v.rgb.blue;
}

std::vector<bool> TerminalModel::takeDamage() {
  std::vector<bool> out(rows_, false);
  // The swap hands the flags over and leaves rows_ false ones behind, so a second call with no
  // change in between returns all false.
  std::swap(out, dirty_);
  return out;
}

void TerminalModel::MarkDirty(int start_row, int end_row) {
  // A scroll damages the whole screen, once a line: whole words at a time.
  const int from = std::max(start_row, 0), to = std::min(end_row, rows_);
  // end_row is exclusive. After a shrink from 24 to 10 rows the old cursor row can still be 20,
  // giving from = 20 and to = 10; the test keeps that reversed range away from fill.
  if (from < to) std::fill(dirty_.begin() + from, dirty_.begin() + to, true);
  NotifyDamage();
}

int TerminalModel::OnDamage(VTermRect rect, void* self) {
  static_cast<TerminalModel*>(self)->MarkDirty(rect.start_row, rect.end_row);
  return 1;
}

int TerminalModel::OnMoveCursor(VTermPos pos, VTermPos old, int visible, void* self) {
  auto* m = static_cast<TerminalModel*>(self);
  m->cursor_row_ = pos.row;
  m->cursor_col_ = pos.col;
  m->cursor_visible_ = visible != 0;
  // Called for every character printed: along a row, one row to mark.
  if (old.row != pos.row) m->MarkDirty(old.row, old.row + 1);
  // The row left is marked so that the cursor is painted out there, the row reached so that it is
  // painted in. A move along row 5 marks row 5 once.
  m->MarkDirty(pos.row, pos.row + 1);
  return 1;
}

int TerminalModel::OnSetTermProp(VTermProp prop, VTermValue* val, void* self) {
  auto* m = static_cast<TerminalModel*>(self);
  switch (prop) {
    case VTERM_PROP_CURSORVISIBLE:
      m->cursor_visible_ = val->boolean;
      m->MarkDirty(m->cursor_row_, m->cursor_row_ + 1);
      return 1;
    case VTERM_PROP_ALTSCREEN:
      m->alt_screen_ = val->boolean;
      m->MarkDirty(0, m->rows_);
      return 1;
    case VTERM_PROP_MOUSE:
      m->mouse_mode_ = val->number;
      return 1;
    default:
      // The title and icon name are the host's to say nothing about here:
      // the window keeps the titles this application gives it.
      return 1;
  }
}

int TerminalModel::OnBell(void*) { return 1; }

int TerminalModel::OnPushLine(int cols, const VTermScreenCell* cells, void* self) {
  auto* m = static_cast<TerminalModel*>(self);
  if (cols < 1) return 0;
  m->scrollback_.push(cols, cells);
  m->NotifyDamage();
  return 1;
}

int TerminalModel::OnPopLine(int cols, VTermScreenCell* cells, void* self) {
  auto* m = static_cast<TerminalModel*>(self);
  VTermScreenCell blank{};
  blank.width = 1;
  vterm_state_get_default_colors(vterm_obtain_state(m->vt_), &blank.fg, &blank.bg);
  // A 0 tells the emulator that there is no line to bring back, so it stops asking while the
  // screen grows.
  if (!m->scrollback_.pop(cols, cells, blank)) return 0;
  m->NotifyDamage();
  return 1;
}

TerminalLine TerminalModel::scrollbackLine(size_t i) const {
  TerminalLine out;
  const std::vector<VTermScreenCell> cells = scrollback_.read(i);
  out.reserve(cells.size());
  // The same Convert as for screen cells, so a line reads alike before and after it scrolls off.
  // Indexed colours stay indexed until toRgb.
  for (const VTermScreenCell& c : cells) out.push_back(Convert(c));
  return out;
}

void TerminalModel::OnOutputBytes(const char* bytes, size_t len, void* self) {
  auto* m = static_cast<TerminalModel*>(self);
  // The view points into the emulator's own buffer and holds for this call alone; a receiver that
  // keeps the bytes has to copy them. With no onOutput set they are dropped.
  if (m->onOutput) m->onOutput(std::string_view(bytes, len));
}

}  // namespace halvern::terminal
