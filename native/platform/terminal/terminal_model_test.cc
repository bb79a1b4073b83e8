// Byte streams from a host against the cell grid, the answers the emulator
// sends back, and what host strings must not do.
#include "platform/terminal/terminal_model.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace halvern::terminal {
namespace {

// Drives a TerminalModel with host byte streams and compares what its cells, scroll-back,
// callbacks and replies then say. Text reads a row back as UTF-8 with trailing blanks cut, so a
// space written at the end of a row and an untouched cell look alike; tests that care about the
// difference read the cells directly. Recorder collects the bytes sent through onOutput. Each test
// builds its own model, so no terminal state passes from one to the next.
std::string Text(const TerminalModel& m, int row) {
  std::string out;
  for (int col = 0; col < m.cols(); ++col) {
    const TerminalCell c = m.cell(row, col);
    if (c.width == 0) continue;
    if (c.text.empty()) {
      out += ' ';
      continue;
    }
    for (char32_t ch : c.text) {
      // UTF-8 of the cell's code points.
      if (ch < 0x80) {
        out += static_cast<char>(ch);
      } else if (ch < 0x800) {
        out += static_cast<char>(0xc0 | (ch >> 6));
        out += static_cast<char>(0x80 | (ch & 0x3f));
      } else if (ch < 0x10000) {
        // U+4E2D splits into 4, 0x38 and 0x2d, which gives the bytes e4 b8 ad.
        out += static_cast<char>(0xe0 | (ch >> 12));
        out += static_cast<char>(0x80 | ((ch >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (ch & 0x3f));
      } else {
        out += static_cast<char>(0xf0 | (ch >> 18));
        out += static_cast<char>(0x80 | ((ch >> 12) & 0x3f));
        out += static_cast<char>(0x80 | ((ch >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (ch & 0x3f));
      }
    }
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

// The lambda holds this, so a Recorder has to stay where it was built for as long as the model can
// send. It replaces an onOutput set earlier.
struct Recorder {
  explicit Recorder(TerminalModel& m) {
    m.onOutput = [this](std::string_view b) { out.append(b); };
  }
  std::string out;
};

TerminalColor Indexed(uint8_t i) { return {TerminalColor::Kind::kIndexed, i}; }
// index stays 0, as FromVTerm leaves it, because the defaulted == compares every field whatever
// the kind.
TerminalColor Rgb(uint8_t r, uint8_t g, uint8_t b) { return {TerminalColor::Kind::kRgb, 0, r, g, b}; }

TEST(TerminalModelTest, SgrAttributesAndColours) {
  TerminalModel m(40, 5);
  // Colours carry on from cell to cell: the 0 after A resets its five looks, while E, F and G
  // still have D's foreground. H goes back to the default colours through 39 and 49.
  m.write("\033[1;3;4;7;9mA\033[0m"
          "\033[31mB\033[38;5;196mC\033[38;2;1;2;3mD\033[42mE\033[48;5;17mF\033[48;2;9;8;7mG\033[39;49mH");
  const TerminalCell a = m.cell(0, 0);
  EXPECT_TRUE(a.bold && a.italic && a.underline && a.reverse && a.strike);
  EXPECT_EQ(m.cell(0, 1).fg, Indexed(1));
  EXPECT_FALSE(m.cell(0, 1).bold);
  EXPECT_EQ(m.cell(0, 2).fg, Indexed(196));
  EXPECT_EQ(m.cell(0, 3).fg, Rgb(1, 2, 3));
  EXPECT_EQ(m.cell(0, 4).bg, Indexed(2));
  EXPECT_EQ(m.cell(0, 5).bg, Indexed(17));
  EXPECT_EQ(m.cell(0, 6).bg, Rgb(9, 8, 7));
  EXPECT_EQ(m.cell(0, 7).fg, TerminalColor{});
  EXPECT_EQ(m.cell(0, 7).bg, TerminalColor{});
  EXPECT_EQ(Text(m, 0), "ABCDEFGH");
}

// Each case writes to a 10×5 screen and expects its rows.
struct GridCase {
  const char* name;
  std::string bytes;
  std::vector<std::string> rows;
};

TEST(TerminalModelTest, GridOperations) {
  // Rows and columns in the sequences count from 1, so 3;4H puts x in rows[2] after three blanks.
  // In the scroll region case 2;4r confines the line feed at row 4 to rows 2 to 4: 2 is pushed
  // out, 3 and 4 move up and 5 stays.
  const GridCase cases[] = {
      {"cursor addressing", "\033[3;4Hx\033[1;1Hy\033[2;10Hz", {"y", "         z", "   x", "", ""}},
      {"erase in line", "abcdefgh\033[1;4H\033[K", {"abc", "", "", "", ""}},
      {"erase line start", "abcdefgh\033[1;4H\033[1K", {"    efgh", "", "", "", ""}},
      {"erase display", "a\r\nb\r\nc\033[2J", {"", "", "", "", ""}},
      {"erase below", "a\r\nb\r\nc\033[2;1H\033[J", {"a", "", "", "", ""}},
      {"scroll region", "1\r\n2\r\n3\r\n4\r\n5\033[2;4r\033[4;1H\n", {"1", "3", "4", "", "5"}},
      {"reverse index in region", "1\r\n2\r\n3\r\n4\r\n5\033[2;4r\033[2;1H\033M", {"1", "", "2", "3", "5"}},
      {"insert lines", "1\r\n2\r\n3\033[2;1H\033[2L", {"1", "", "", "2", "3"}},
      {"delete lines", "1\r\n2\r\n3\r\n4\033[1;1H\033[2M", {"3", "4", "", "", ""}},
      {"insert chars", "abc\033[1;2H\033[2@", {"a  bc", "", "", "", ""}},
      {"delete chars", "abcdef\033[1;2H\033[2P", {"adef", "", "", "", ""}},
      {"autowrap", "0123456789ab", {"0123456789", "ab", "", "", ""}},
      {"wide CJK", "\xe4\xb8\xad\xe6\x96\x87x", {"中文x", "", "", "", ""}},
      {"combining mark", "e\xcc\x81x", {"e\xcc\x81x", "", "", "", ""}},
  };
  for (const GridCase& c : cases) {
    TerminalModel m(10, 5);
    m.write(c.bytes);
    for (int r = 0; r < 5; ++r) EXPECT_EQ(Text(m, r), c.rows[r]) << c.name << " row " << r;
  }
}

TEST(TerminalModelTest, WideCellsSpanTwoColumns) {
  TerminalModel m(10, 2);
  m.write("\xe4\xb8\xad!");
  EXPECT_EQ(m.cell(0, 0).width, 2);
  EXPECT_EQ(m.cell(0, 1).width, 0);
  EXPECT_EQ(m.cell(0, 2).text, U"!");
  EXPECT_EQ(m.cursorCol(), 3);
}

TEST(TerminalModelTest, CombiningMarkStaysInItsBaseCell) {
  TerminalModel m(10, 2);
  // The literal is split because a hex escape takes in as many hex digits as follow it: with the b
  // joined on, it would be read as part of the 88 escape.
  m.write("a\xcc\x88" "b");
  EXPECT_EQ(m.cell(0, 0).text, U"a\u0308");
  EXPECT_EQ(m.cell(0, 1).text, U"b");
}

TEST(TerminalModelTest, CharacterSplitOverTwoWrites) {
  TerminalModel m(10, 2);
  // The euro sign is e2 82 ac; this write ends after two of its three bytes, and the decoder has
  // to hold them until the next.
  m.write("\xe2\x82");
  m.write("\xac!");
  EXPECT_EQ(m.cell(0, 0).text, U"€");
  EXPECT_EQ(m.cell(0, 1).text, U"!");
}

TEST(TerminalModelTest, AltScreenInAndOut) {
  TerminalModel m(10, 3);
  m.write("main");
  m.write("\033[?1049h");
  EXPECT_TRUE(m.altScreen());
  EXPECT_EQ(Text(m, 0), "");
  m.write("full\r\nscreen");
  EXPECT_EQ(Text(m, 1), "screen");
  m.write("\033[?1049l");
  EXPECT_FALSE(m.altScreen());
  EXPECT_EQ(Text(m, 0), "main");
  EXPECT_EQ(Text(m, 1), "");
  // 1049 also saves the cursor on entry and restores it on exit, so it is back after the four
  // letters of "main".
  EXPECT_EQ(m.cursorCol(), 4);
}

TEST(TerminalModelTest, QueriesAreAnsweredOnOutput) {
  TerminalModel m(20, 5);
  Recorder rec(m);
  m.write("\033[c");
  EXPECT_EQ(rec.out.rfind("\033[?", 0), 0u) << rec.out;
  EXPECT_EQ(rec.out.back(), 'c');
  rec.out.clear();
  m.write("\033[3;7H\033[6n");
  EXPECT_EQ(rec.out, "\033[3;7R");
}

TEST(TerminalModelTest, HostStringsLeaveNoTrace) {
  TerminalModel m(20, 3);
  Recorder rec(m);
  int resizes = 0;
  m.onResize = [&](int, int) { ++resizes; };
  m.write("ab");
  // Clipboard write, window title, icon name, a DCS query and an unknown
  // OSC, with both terminators.
  m.write("\033]52;c;aGVsbG8=\007\033]0;owned\033\\\033]1;icon\007\033P+q544e\033\\\033]777;notify;x\007");
  // Written after the strings to show that the parser is back to plain text: a terminator it
  // missed would swallow these two letters.
  m.write("cd");
  EXPECT_EQ(Text(m, 0), "abcd");
  EXPECT_EQ(Text(m, 1), "");
  EXPECT_EQ(rec.out, "");
  EXPECT_EQ(resizes, 0);
}

TEST(TerminalModelTest, ScrollbackKeepsTheNewestTenThousandLines) {
  TerminalModel m(20, 4);
  std::string bytes;
  // 10,005 lines on 4 rows push 10,001 into a scroll-back of 10,000. The last line goes without a
  // line break, which would push one more.
  const int lines = static_cast<int>(TerminalModel::kScrollbackLines) + 4 + 1;
  for (int i = 1; i <= lines; ++i) bytes += "line " + std::to_string(i) + (i == lines ? "" : "\r\n");
  m.write(bytes);
  ASSERT_EQ(m.scrollbackSize(), TerminalModel::kScrollbackLines);
  // 10,001 lines scrolled off the top; the first was dropped.
  EXPECT_EQ(m.scrollbackLine(0)[5].text, U"2");
  EXPECT_EQ(m.scrollbackLine(m.scrollbackSize() - 1)[5].text, U"1");  // "line 10001"
  EXPECT_EQ(Text(m, 3), "line " + std::to_string(lines));
  EXPECT_EQ(m.scrollbackDropped(), 1u);
  m.clearScrollback();
  EXPECT_EQ(m.scrollbackSize(), 0u);
  EXPECT_EQ(Text(m, 3), "line " + std::to_string(lines));
  m.reset();
  EXPECT_EQ(m.scrollbackDropped(), 0u);
}

TEST(TerminalModelTest, ScrollbackLinesReadBackCellForCell) {
  TerminalModel m(10, 2);
  // A plain line, one whose end is erased in blue, one filled to the edge.
  m.write("ab\r\n\033[44mcd\033[K\033[0m\r\n0123456789\r\nx\r\n");
  // Four line breaks on two rows leave x and a blank row showing and push three lines. The full
  // line adds no extra one: its wrap waits for a further character, and the carriage return
  // cancels it.
  ASSERT_EQ(m.scrollbackSize(), 3u);
  EXPECT_EQ(m.scrollbackDropped(), 0u);
  const TerminalLine plain = m.scrollbackLine(0), blue = m.scrollbackLine(1), full = m.scrollbackLine(2);
  ASSERT_EQ(plain.size(), 10u);
  ASSERT_EQ(blue.size(), 10u);
  ASSERT_EQ(full.size(), 10u);
  EXPECT_EQ(plain[1].text, U"b");
  EXPECT_TRUE(plain[9].text.empty());
  EXPECT_EQ(plain[9].bg.kind, TerminalColor::Kind::kDefault);
  EXPECT_EQ(blue[9].bg, Indexed(4));
  EXPECT_TRUE(blue[9].text.empty());
  EXPECT_EQ(full[9].text, U"9");
  // Back on the screen, the same cells.
  m.resize(10, 5);
  // The two rows showing and the three pulled back fill the five rows exactly, so "ab" is at the
  // top again.
  EXPECT_EQ(Text(m, 0), "ab");
  EXPECT_EQ(m.cell(1, 9).bg, Indexed(4));
  EXPECT_EQ(m.cell(1, 2).bg, Indexed(4));
  EXPECT_EQ(Text(m, 2), "0123456789");
}

void ExpectSameCells(const TerminalLine& got, const TerminalLine& want) {
  // A failed ASSERT returns from this helper alone, before the loop can index past a shorter line;
  // the calling test goes on.
  ASSERT_EQ(got.size(), want.size());
  for (size_t col = 0; col < want.size(); ++col) {
    SCOPED_TRACE("column " + std::to_string(col));
    EXPECT_EQ(got[col].text, want[col].text);
    EXPECT_EQ(got[col].width, want[col].width);
    EXPECT_TRUE(got[col].SameAttributes(want[col]));
  }
}

TEST(TerminalModelTest, ScrollbackKeepsEveryCellThereAndBack) {
  const std::vector<std::string> lines = {
      // Looks changing from cell to cell, wide characters, one and two
      // combining marks.
      "\033[31me\xcc\x81\033[1;44m\xe4\xb8\xad\033[0m\xe6\x96\x87 \033[38;2;1;2;3ma\xcc\x81\xcc\x82\033[0mz",
      // Filled to the edge, a mark on the last cell.
      "\033[7m0123456789abcde\xcc\x81\033[0m",
      // An end erased in colour.
      "x\033[45m\033[K\033[0m",
      "",
  };
  TerminalModel m(16, 4);
  std::vector<TerminalLine> written;
  for (size_t i = 0; i < lines.size(); ++i) {
    m.write(lines[i]);
    written.push_back(m.screenLine(static_cast<int>(i)));
    // The last line sits on row 3 of 4, so each of the four line feeds after it scrolls one line
    // off, and the scroll-back ends up with just these four lines.
    m.write(i + 1 < lines.size() ? "\r\n" : "\r\n\r\n\r\n\r\n");
  }
  ASSERT_EQ(m.scrollbackSize(), lines.size());
  for (size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE("scroll-back line " + std::to_string(i));
    ExpectSameCells(m.scrollbackLine(i), written[i]);
  }
  m.resize(16, 8);
  ASSERT_EQ(m.scrollbackSize(), 0u);
  for (size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE("screen row " + std::to_string(i));
    ExpectSameCells(m.screenLine(static_cast<int>(i)), written[i]);
  }
}

TEST(TerminalModelTest, GrowingPullsLinesBackFromScrollback) {
  TerminalModel m(10, 2);
  m.write("a\r\nb\r\nc");
  ASSERT_EQ(m.scrollbackSize(), 1u);
  // One row more takes back the one line pushed, which lands at the top and moves b and c down.
  m.resize(10, 3);
  EXPECT_EQ(m.scrollbackSize(), 0u);
  EXPECT_EQ(Text(m, 0), "a");
  EXPECT_EQ(Text(m, 2), "c");
}

TEST(TerminalModelTest, ResizeIsReported) {
  TerminalModel m(10, 2);
  std::vector<std::pair<int, int>> seen;
  m.onResize = [&](int c, int r) { seen.emplace_back(c, r); };
  m.resize(30, 7);
  m.resize(30, 7);
  EXPECT_EQ(seen, (std::vector<std::pair<int, int>>{{30, 7}}));
  EXPECT_EQ(m.cols(), 30);
}

TEST(TerminalModelTest, PasteIsBracketedOnlyWhenAsked) {
  TerminalModel m(10, 2);
  Recorder rec(m);
  m.paste("ls\r");
  EXPECT_EQ(rec.out, "ls\r");
  rec.out.clear();
  m.write("\033[?2004h");
  m.paste("ls\r");
  EXPECT_EQ(rec.out, "\033[200~ls\r\033[201~");
}

TEST(TerminalModelTest, ResetClearsScreenAndScrollback) {
  TerminalModel m(10, 2);
  // Leaves a red pen, one line in the scroll-back and the alternate screen showing, so that reset
  // has each of them to undo; the x written later checks the pen.
  m.write("\033[31ma\r\nb\r\nc\033[?1049h");
  m.reset();
  EXPECT_FALSE(m.altScreen());
  EXPECT_TRUE(m.scrollbackSize() == 0);
  EXPECT_EQ(Text(m, 0), "");
  m.write("x");
  EXPECT_EQ(m.cell(0, 0).fg, TerminalColor{});
}

TEST(TerminalModelTest, DamageIsMergedByRow) {
  TerminalModel m(10, 4);
  (void)m.takeDamage();
  m.write("\033[3;1Hxy");
  const std::vector<bool> d = m.takeDamage();
  // Row 0 is not checked: the cursor leaves it for row 2, and OnMoveCursor marks the row it left
  // as well.
  EXPECT_FALSE(d[1]);
  EXPECT_TRUE(d[2]);
  EXPECT_FALSE(d[3]);
}

}  // namespace
}  // namespace halvern::terminal
