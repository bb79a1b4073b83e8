// Host bytes, resizes, keys, selections and paints through a model and its
// view in any order: no crash, the cursor stays on the screen, and every
// cell and scroll-back line reads back within the grid.
#include <stdlib.h>

#include <QApplication>
#include <QImage>
#include <QPixmap>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/terminal/terminal_model.h"
#include "platform/terminal/terminal_view.h"

namespace {

int argc = 1;
char arg0[] = "terminal_model_fuzzer";
char* argv[] = {arg0, nullptr};

// Destroyed at exit, so that the font caches it set up are released too.
QApplication& App() {
  static const bool offscreen = setenv("QT_QPA_PLATFORM", "offscreen", 1) == 0;
  (void)offscreen;
  static QApplication app(argc, argv);
  return app;
}

void CheckGrid(const halvern::terminal::TerminalModel& m) {
  if (m.cursorRow() < 0 || m.cursorRow() >= m.rows() || m.cursorCol() < 0 || m.cursorCol() > m.cols()) abort();
  for (int r = 0; r < m.rows(); ++r) {
    for (int c = 0; c < m.cols(); ++c) {
      if (m.cell(r, c).width > 2) abort();
    }
  }
  if (m.scrollbackSize() > halvern::terminal::TerminalModel::kScrollbackLines) abort();
}

}  // namespace

// Fontconfig keeps its pattern cache for the life of the process; that is
// not ours to free.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace halvern::terminal;
  App();
  TerminalModel model(40, 12);
  TerminalView view(&model);
  size_t output = 0;
  model.onOutput = [&](std::string_view b) { output += b.size(); };
  view.resize(400, 200);
  size_t i = 0;
  auto next = [&]() -> uint8_t { return i < size ? data[i++] : 0; };
  while (i < size) {
    switch (next() % 8) {
      case 0:
      case 1: {
        const size_t n = std::min<size_t>(next(), size - i);
        model.write(std::string_view(reinterpret_cast<const char*>(data + i), n));
        i += n;
        break;
      }
      case 2:
        view.resize(1 + next() * 4, 1 + next() * 2);
        break;
      case 3:
        model.key(static_cast<VTermKey>(next() % VTERM_KEY_MAX), static_cast<VTermModifier>(next() & 7));
        break;
      case 4: {
        const uint32_t c = (static_cast<uint32_t>(next()) << 8 | next()) % 0x110000;
        model.unichar(c, static_cast<VTermModifier>(next() & 7));
        break;
      }
      case 5: {
        const int lines = static_cast<int>(model.scrollbackSize()) + model.rows();
        view.select({next() % lines, next() % model.cols()}, {next() % lines, next() % model.cols()});
        (void)view.selectedText();
        break;
      }
      case 6:
        view.scrollTo(next());
        break;
      case 7:
        (void)view.grab();
        break;
    }
  }
  CheckGrid(model);
  (void)view.grab();
  model.reset();
  CheckGrid(model);
  return 0;
}
