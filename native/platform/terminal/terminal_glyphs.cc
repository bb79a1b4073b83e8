// File: platform/terminal/terminal_glyphs.cc
#include "platform/terminal/terminal_glyphs.h"

#include <QChar>

namespace halvern::terminal {

// Turns a run of cells into glyph indexes and positions, looking each code point up in the font
// once and then in a table, and gives the whole run up at the first cell it cannot draw as one
// glyph.
GridGlyphs::GridGlyphs(const QFont& font) : raw_(QRawFont::fromFont(font)), glyphs_(kCached, kUnknown) {}

quint32 GridGlyphs::Glyph(char32_t c) {
  quint32& slot = glyphs_[c];
  if (slot == kUnknown) {
    const QChar ch(static_cast<char16_t>(c));
    quint32 index = 0;
    int count = 1;
    slot = raw_.isValid() && raw_.supportsCharacter(ch) && raw_.glyphIndexesForChars(&ch, 1, &index, &count) ? index : 0;
  }
  return slot;
}

bool GridGlyphs::Build(const TerminalLine& line, int first, int end, qreal cell_width, QGlyphRun* out) {
  run_glyphs_.clear();
  run_positions_.clear();
  for (int col = first; col < end; ++col) {
    const std::u32string& text = line[col].text;
    if (text.empty() || text[0] == U' ') {
      if (text.size() > 1) return false;
      continue;
    }
    if (text.size() != 1 || text[0] >= kCached) return false;
    const quint32 glyph = Glyph(text[0]);
    // Blanks add no glyph but still advance col: with first = 10 and cell_width = 8, a glyph in
    // column 13 lands at x = 24.
    if (glyph == 0) return false;
    run_glyphs_.push_back(glyph);
    run_positions_.push_back(QPointF((col - first) * cell_width, 0));
  }
  out->setRawFont(raw_);
  out->setGlyphIndexes(run_glyphs_);
  out->setPositions(run_positions_);
  return true;
}

}  // namespace halvern::terminal
