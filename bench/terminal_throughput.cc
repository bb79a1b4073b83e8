// Throughput of the terminal: 64 MiB of recorded `ls -lR --color=always`
// output (UTF-8 names among it, line ends as a terminal delivers them)
// through TerminalModel and a shown, painting TerminalView, against the
// same bytes through bare libvterm and its screen. The last line,
// ratio=<ours/bare throughput>, has a goal of at least 0.7.
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>
#include <vterm.h>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <string_view>

#include "platform/terminal/terminal_model.h"
#include "platform/terminal/terminal_view.h"
#include "ratio_reporter.h"

namespace {

constexpr size_t kTotalBytes = 64u << 20;
// What one read of a busy pseudo-terminal delivers.
constexpr size_t kChunk = 16u << 10;

std::string RunLs(const QString& dir) {
  const std::string cmd = "LC_ALL=C.UTF-8 LS_COLORS='di=01;34:ln=01;36:ex=01;32:*.png=01;35:*.gz=01;31' "
                          "ls -lR --color=always '" + dir.toStdString() + "' /usr/share/doc 2>/dev/null";
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[65536];
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  pclose(p);
  return out;
}

// The recording, repeated to 64 MiB, with LF turned into CR LF as a
// terminal's line discipline does.
const std::string& Recording() {
  static const std::string bytes = [] {
    QTemporaryDir dir;
    for (const char* name : {"Überblick", "中文文档", "café.png", "ñandú.gz", "日本語のファイル", "Ελληνικά"}) {
      QDir(dir.path()).mkdir(QString::fromUtf8(name));
      QFile f(dir.path() + "/" + QString::fromUtf8(name) + "/données €.txt");
      (void)f.open(QIODevice::WriteOnly);
    }
    std::string lf = RunLs(dir.path());
    if (lf.empty()) lf = "\033[01;34mfallback\033[0m café 中文\n";
    std::string once;
    for (char c : lf) {
      if (c == '\n') once += '\r';
      once += c;
    }
    std::string out;
    out.reserve(kTotalBytes);
    while (out.size() < kTotalBytes) out.append(once, 0, std::min(once.size(), kTotalBytes - out.size()));
    return out;
  }();
  return bytes;
}

void BM_ModelAndView(benchmark::State& state) {
  const std::string& bytes = Recording();
  uint64_t painted = 0;
  for (auto _ : state) {
    halvern::terminal::TerminalModel model(120, 40);
    halvern::terminal::TerminalView view(&model);
    view.resize(static_cast<int>(120 * view.cellSize().width()) + 1, static_cast<int>(40 * view.cellSize().height()));
    view.show();
    QCoreApplication::processEvents();
    for (size_t off = 0; off < bytes.size(); off += kChunk) {
      model.write(std::string_view(bytes).substr(off, kChunk));
      QCoreApplication::processEvents();
    }
    painted += view.paintedRows();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
  state.counters["painted_rows"] = static_cast<double>(painted) / state.iterations();
}

void BM_BareLibvterm(benchmark::State& state) {
  const std::string& bytes = Recording();
  for (auto _ : state) {
    VTerm* vt = vterm_new(40, 120);
    vterm_set_utf8(vt, 1);
    VTermScreen* screen = vterm_obtain_screen(vt);
    vterm_screen_reset(screen, 1);
    for (size_t off = 0; off < bytes.size(); off += kChunk) {
      const std::string_view chunk = std::string_view(bytes).substr(off, kChunk);
      vterm_input_write(vt, chunk.data(), chunk.size());
      vterm_screen_flush_damage(screen);
    }
    vterm_free(vt);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}

BENCHMARK(BM_ModelAndView)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_BareLibvterm)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  QApplication app(argc, argv);
  // Times, not throughputs, are compared: bare time over ours is our
  // throughput over bare.
  return halvern::bench::RunAndPrintRatio(argc, argv, "BM_BareLibvterm/iterations:3/real_time",
                                          "BM_ModelAndView/iterations:3/real_time");
}
