// File: platform/terminal/terminal_scrollback.h
//
// `TerminalScrollback`: the lines that left the top of a terminal's screen,
// a ring of at most `capacity` lines, oldest first. A line reads back and
// pops back cell for cell as the emulator handed it over.
//
// Under a flood of output every line on its way up passes through here, and
// a full ring is far bigger than the caches, so lines are kept packed: a
// character for each cell, the cell's look stored once for each run of
// cells that share it, wide cells and combining marks apart, and the run of
// like cells a line ends in (blanks, mostly) stored once.
//
//   TerminalScrollback sb(10000);
//   sb.push(cols, cells);           // from sb_pushline
//   auto oldest = sb.read(0);
//   sb.pop(cols, cells, blank);     // from sb_popline
#pragma once

#include <vterm.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace halvern::terminal {

class TerminalScrollback {
 public:
  explicit TerminalScrollback(size_t capacity) : capacity_(capacity) {}

  size_t size() const { return size_; }
  // Lines let go of since the last `reset`, oldest first: line i is the
  // (dropped + i)-th line ever pushed.
  uint64_t dropped() const { return dropped_; }

  // Keeps `cols` cells (at least one) as the newest line; a full ring lets
  // its oldest go.
  void push(int cols, const VTermScreenCell* cells);
  // Moves the newest line into `cells`, `cols` wide, `blank` past its own
  // width. False when there is none.
  bool pop(int cols, VTermScreenCell* cells, const VTermScreenCell& blank);
  // Line `i`, 0 the oldest, as it was pushed; empty past the newest.
  std::vector<VTermScreenCell> read(size_t i) const;
  // Lets every line go, counted as dropped.
  void clear();
  // Lets every line go and starts counting afresh.
  void reset();

 private:
  // What a cell looks like apart from its characters.
  struct Look {
    VTermScreenCellAttrs attrs;
    VTermColor fg, bg;
  };
  // A cell that is not one character wide or carries combining marks.
  struct Odd {
    int col;
    char width;
    uint8_t marks;  // characters after the first, taken in turn from the line's marks
  };
  // Cells from `start` on, up to the next run, look alike.
  struct Run {
    int start;
    Look look;
  };
  // A line as it is packed.
  struct Packed {
    std::vector<uint32_t> chars;  // each cell's first character, 0 for a blank; at
                                  // least one, the last standing for the rest of the line
    std::vector<Run> runs;        // the first starts at 0
    std::vector<Odd> odds;        // by column
    std::vector<uint32_t> marks;
  };
  // A line as it is kept: the parts of its Packed one after the other in
  // one block, so that keeping it is one copy into one place.
  struct Line {
    std::vector<std::byte> bytes;
    int cols = 0;
    uint32_t chars = 0, runs = 0, odds = 0;  // how many of each; the marks fill the rest
  };

  const Line& At(size_t i) const { return ring_[(start_ + i) % ring_.size()]; }
  // Fills cells [0, cols) from `line`, its last stored cell repeated.
  static void Unpack(const Line& line, int cols, VTermScreenCell* cells);

  size_t capacity_;
  std::vector<Line> ring_;
  size_t start_ = 0, size_ = 0;
  uint64_t dropped_ = 0;
  Packed packing_;  // the line being pushed
};

}  // namespace halvern::terminal
