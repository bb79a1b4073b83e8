// File: platform/terminal/terminal_scrollback.cc
#include "platform/terminal/terminal_scrollback.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

namespace halvern::terminal {
namespace {

// The characters of a cell that count: those before the first 0. The
// emulator leaves whatever was there before in the slots after it.
int CharCount(const VTermScreenCell& c) {
  int n = 0;
  while (n < VTERM_MAX_CHARS_PER_CELL && c.chars[n] != 0) ++n;
  return n;
}

// The attributes and both colours sit together at a cell's end.
constexpr size_t kLookBytes = sizeof(VTermScreenCell) - offsetof(VTermScreenCell, attrs);
static_assert(kLookBytes == sizeof(VTermScreenCellAttrs) + 2 * sizeof(VTermColor));

inline bool SameLook(const VTermScreenCell& a, const VTermScreenCell& b) {
  return std::memcmp(&a.attrs, &b.attrs, kLookBytes) == 0;
}

bool SameCell(const VTermScreenCell& a, const VTermScreenCell& b) {
  // Cheapest first: most cells a line ends in are blanks.
  if (a.chars[0] != b.chars[0] || a.width != b.width || !SameLook(a, b)) return false;
  for (int i = 1; i < VTERM_MAX_CHARS_PER_CELL && a.chars[i - 1] != 0; ++i) {
    if (a.chars[i] != b.chars[i]) return false;
  }
  return true;
}

template <typename T>
size_t Bytes(const std::vector<T>& v) {
  return v.size() * sizeof(T);
}

template <typename T>
std::byte* Append(std::byte* at, const std::vector<T>& v) {
  if (!v.empty()) std::memcpy(at, v.data(), Bytes(v));
  return at + Bytes(v);
}

template <typename T>
T Get(const std::byte* part, size_t i) {
  T out;
  std::memcpy(&out, part + i * sizeof(T), sizeof(T));
  return out;
}

}  // namespace

void TerminalScrollback::push(int cols, const VTermScreenCell* cells) {
  if (cols < 1 || capacity_ == 0) return;
  Line* line;
  if (size_ == capacity_) {
    // Full: the oldest line goes, its slot takes the new one.
    line = &ring_[start_];
    start_ = (start_ + 1) % capacity_;
    ++dropped_;
  } else if (size_ < ring_.size()) {
    // Only a ring that has never been full has its oldest line in slot 0
    // and room to grow, so a slot freed by a pop or a clear is reused.
    line = &ring_[(start_ + size_) % ring_.size()];
    ++size_;
  } else {
    line = &ring_.emplace_back();
    ++size_;
  }
  int kept = cols;
  while (kept > 1 && SameCell(cells[kept - 1], cells[kept - 2])) --kept;
  // Packed where the cache is warm, then copied into the slot's one block:
  // a full ring is far bigger than the cache, and each place written there
  // is a miss. The slot's block keeps its capacity, so a ring that has been
  // round allocates nothing.
  packing_.chars.resize(kept);
  packing_.runs.clear();
  packing_.odds.clear();
  packing_.marks.clear();
  for (int col = 0; col < kept; ++col) {
    const VTermScreenCell& c = cells[col];
    if (col == 0 || !SameLook(c, cells[col - 1])) packing_.runs.push_back({col, {c.attrs, c.fg, c.bg}});
    const int n = c.chars[0] == 0 ? 0 : c.chars[1] == 0 ? 1 : CharCount(c);
    if (n > 1) packing_.marks.insert(packing_.marks.end(), c.chars + 1, c.chars + n);
    if (n > 1 || c.width != 1) packing_.odds.push_back({col, c.width, static_cast<uint8_t>(n > 1 ? n - 1 : 0)});
    packing_.chars[col] = c.chars[0];
  }
  line->cols = cols;
  line->chars = static_cast<uint32_t>(packing_.chars.size());
  line->runs = static_cast<uint32_t>(packing_.runs.size());
  line->odds = static_cast<uint32_t>(packing_.odds.size());
  line->bytes.resize(Bytes(packing_.chars) + Bytes(packing_.runs) + Bytes(packing_.odds) + Bytes(packing_.marks));
  std::byte* at = line->bytes.data();
  at = Append(at, packing_.chars);
  at = Append(at, packing_.runs);
  at = Append(at, packing_.odds);
  Append(at, packing_.marks);
}

void TerminalScrollback::Unpack(const Line& line, int cols, VTermScreenCell* out) {
  const int stored = std::min(cols, static_cast<int>(line.chars));
  const std::byte* chars = line.bytes.data();
  const std::byte* runs = chars + line.chars * sizeof(uint32_t);
  const std::byte* odds = runs + line.runs * sizeof(Run);
  const std::byte* marks = odds + line.odds * sizeof(Odd);
  uint32_t next_run = 1, next_odd = 0;
  Run run = Get<Run>(runs, 0);
  Odd odd = line.odds > 0 ? Get<Odd>(odds, 0) : Odd{-1, 1, 0};
  size_t mark = 0;
  for (int col = 0; col < stored; ++col) {
    while (next_run < line.runs && Get<Run>(runs, next_run).start <= col) run = Get<Run>(runs, next_run++);
    VTermScreenCell& cell = out[col];
    std::fill(std::begin(cell.chars), std::end(cell.chars), 0);
    cell.chars[0] = Get<uint32_t>(chars, col);
    cell.width = 1;
    if (odd.col == col) {
      cell.width = odd.width;
      for (int i = 1; i <= odd.marks; ++i) cell.chars[i] = Get<uint32_t>(marks, mark++);
      if (++next_odd < line.odds) odd = Get<Odd>(odds, next_odd);
    }
    cell.attrs = run.look.attrs;
    cell.fg = run.look.fg;
    cell.bg = run.look.bg;
  }
  std::fill(out + stored, out + cols, out[stored - 1]);
}

bool TerminalScrollback::pop(int cols, VTermScreenCell* cells, const VTermScreenCell& blank) {
  if (size_ == 0 || cols < 1) return false;
  --size_;
  const Line& line = At(size_);
  const int kept = std::min(cols, line.cols);
  Unpack(line, kept, cells);
  std::fill(cells + kept, cells + cols, blank);
  return true;
}

std::vector<VTermScreenCell> TerminalScrollback::read(size_t i) const {
  if (i >= size_) return {};
  const Line& line = At(i);
  std::vector<VTermScreenCell> out(line.cols);
  Unpack(line, line.cols, out.data());
  return out;
}

void TerminalScrollback::clear() {
  dropped_ += size_;
  start_ = size_ = 0;
}

void TerminalScrollback::reset() {
  start_ = size_ = 0;
  dropped_ = 0;
}

}  // namespace halvern::terminal
