// The reference of bench/ui_startup: one labelled window and nothing else,
// linked against the same Qt libraries as velmora. With
// --bench-exit-after-first-paint it prints the CLOCK_MONOTONIC nanoseconds
// of its first paint ("first_paint_ns="), its resident set ("rss_kb="),
// and exits.
#include <time.h>

#include <QApplication>
#include <QDBusConnection>
#include <QEvent>
#include <QLabel>
#include <QLocalServer>
#include <QTimer>

#include <cstdio>
#include <fstream>
#include <string>

namespace {

long long MonotonicNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

long long ResidentKb() {
  std::ifstream f("/proc/self/status");
  for (std::string line; std::getline(f, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoll(line.substr(6));
  }
  return -1;
}

class FirstPaint final : public QObject {
 protected:
  bool eventFilter(QObject*, QEvent* e) override {
    if (e->type() == QEvent::Paint && !seen_) {
      seen_ = true;
      QTimer::singleShot(0, [] {
        std::printf("first_paint_ns=%lld\n", MonotonicNs());
        std::fflush(stdout);
        QTimer::singleShot(500, [] {
          std::printf("rss_kb=%lld\n", ResidentKb());
          std::fflush(stdout);
          QCoreApplication::quit();
        });
      });
    }
    return false;
  }

 private:
  bool seen_ = false;
};

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QLabel label(QStringLiteral("Hello"));
  label.resize(900, 640);
  FirstPaint marks;
  if (QApplication::arguments().contains(QStringLiteral("--bench-exit-after-first-paint"))) {
    label.installEventFilter(&marks);
  }
  label.show();
  return QApplication::exec();
}
