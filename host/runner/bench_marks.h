// File: host/runner/bench_marks.h
//
// The start-up marks of --bench-exit-after-first-paint: CLOCK_MONOTONIC
// nanoseconds on stdout when the main window first painted
// ("first_paint_ns=") and first painted after the engine's first status
// reached the windows ("first_status_ns="), then the resident set once idle
// ("rss_kb="), and the app quits. bench/ui_startup reads them.
#pragma once

#include <QObject>
#include <QWidget>

#include <memory>

#include "host/halvern/embedded_qv_core.h"

namespace velmora::runner {

inline constexpr const char* kBenchExitFlag = "--bench-exit-after-first-paint";

class BenchMarks final : public QObject {
 public:
  BenchMarks(QWidget* window, std::shared_ptr<core::EmbeddedQvCore> core);
  ~BenchMarks() override;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void Painted();

  QWidget* const window_;
  const std::shared_ptr<core::EmbeddedQvCore> core_;
  bool painted_ = false;
  bool status_seen_ = false;
  bool status_painted_ = false;
};

// CLOCK_MONOTONIC in nanoseconds.
long long MonotonicNs();
// This process's resident set in KiB, from /proc/self/status.
long long ResidentKb();

}  // namespace velmora::runner
