#include "host/runner/bench_marks.h"

#include <time.h>

#include <QCoreApplication>
#include <QEvent>
#include <QTimer>

#include <cstdio>
#include <fstream>
#include <string>

namespace velmora::runner {
namespace {

// Long enough for the start's own work to settle before the resident set
// is read.
constexpr int kIdleMs = 500;

}  // namespace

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

BenchMarks::BenchMarks(QWidget* window, std::shared_ptr<core::EmbeddedQvCore> core)
    : window_(window), core_(std::move(core)) {
  window_->installEventFilter(this);
  core_->SetSinks(
      0, this,
      [this](const std::string&) {
        status_seen_ = true;
        window_->update();  // the next paint shows it
      },
      [](const std::string&) {});
}

BenchMarks::~BenchMarks() { core_->RemoveSinks(0, this); }

bool BenchMarks::eventFilter(QObject* watched, QEvent* event) {
  // The paint is done once the event has been handled, hence the queued call.
  if (watched == window_ && event->type() == QEvent::Paint) QTimer::singleShot(0, this, [this] { Painted(); });
  return false;
}

void BenchMarks::Painted() {
  if (!painted_) {
    painted_ = true;
    std::printf("first_paint_ns=%lld\n", MonotonicNs());
  }
  if (status_seen_ && !status_painted_) {
    status_painted_ = true;
    std::printf("first_status_ns=%lld\n", MonotonicNs());
    std::fflush(stdout);
    QTimer::singleShot(kIdleMs, this, [] {
      std::printf("rss_kb=%lld\n", ResidentKb());
      std::fflush(stdout);
      QCoreApplication::quit();
    });
  }
  std::fflush(stdout);
}

}  // namespace velmora::runner
