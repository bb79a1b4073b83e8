// File: platform/terminal/terminal_glyphs.h
//
// `GridGlyphs`: a run of terminal cells as a glyph run of one font, each
// glyph at its cell's column. Under a flood of output the view repaints
// every row of every frame; going to the font's glyphs directly skips the
// text shaping a drawText call does for each run.
#pragma once

#include <QGlyphRun>
#include <QRawFont>

#include <cstdint>
#include <vector>

#include "platform/terminal/terminal_model.h"

namespace halvern::terminal {

class GridGlyphs {
 public:
  explicit GridGlyphs(const QFont& font);

  // Cells [first, end) of `line` as glyphs placed `cell_width` apart from
  // x = 0, blanks left out. False when a cell is not one character of this
  // font (a combining mark, a character from a fallback font): drawText's
  // shaping and font fallback then paint the run.
  bool Build(const TerminalLine& line, int first, int end, qreal cell_width, QGlyphRun* out);

 private:
  // Glyph index of a code point below kCached; 0 when the font lacks it.
  quint32 Glyph(char32_t c);

  static constexpr char32_t kCached = 0x2600;  // Latin, Greek, Cyrillic, box and block drawing
  static constexpr quint32 kUnknown = UINT32_MAX;
  QRawFont raw_;
  std::vector<quint32> glyphs_;
  QList<quint32> run_glyphs_;
  QList<QPointF> run_positions_;
};

}  // namespace halvern::terminal
