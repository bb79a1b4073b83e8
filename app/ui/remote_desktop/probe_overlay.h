// File: app/ui/remote_desktop/probe_overlay.h
//
// `withProbeOverlay`: runs a task behind a progress card that appears only
// when the task takes longer than 80 ms, says after 2 s more that the peer
// may be waking up, and offers Cancel. Cancel fails the result with
// ErrProbeCancelled(); the task's own result then arrives unseen, so a
// caller whose task holds something (an open forward) releases it there.
// The card leaves exactly once on every path. GUI thread only.
#pragma once

#include <QPointer>
#include <QString>
#include <QWidget>
#include <chrono>
#include <functional>
#include <memory>

#include "app/util/logger.h"
#include "app/util/pending.h"
#include "app/util/ui_clock.h"

namespace velmora::remote_desktop {

inline constexpr std::chrono::milliseconds kProbeFastPath{80};
inline constexpr std::chrono::seconds kProbeSlowHint{2};
inline constexpr int kProbeCardMaxWidth = 340;

const halvern::Error& ErrProbeCancelled();

// The card on context's window overlay; onCancel runs on its Cancel button.
QWidget* showProbeCard(QWidget* context, util::UiClock& clock, const QString& label, std::function<void()> onCancel);

template <typename T>
util::Pending<T> withProbeOverlay(QWidget* context, util::UiClock& clock, const QString& label,
                                  const util::Pending<T>& task) {
  struct Probe {
    util::Completer<T> done;
    QPointer<QWidget> card;
    util::UiClock::TimerId fastPath = 0;
    void removeCard() {
      if (card) {
        card->hide();
        card->deleteLater();
      }
      card = nullptr;
    }
  };
  auto probe = std::make_shared<Probe>();
  const std::string tag = "overlay[" + label.toStdString() + "]: ";
  QPointer<QWidget> parent(context);
  probe->fastPath = clock.After(kProbeFastPath, [probe, parent, &clock, label, tag] {
    probe->fastPath = 0;
    util::Log().Info(tag + "task still running after 80ms, showing overlay");
    if (!parent) {
      util::Log().Warning(tag + "parent context unmounted, awaiting task without overlay");
      return;
    }
    probe->card = showProbeCard(parent, clock, label, [probe, tag] {
      util::Log().Info(tag + "cancelled by user");
      probe->removeCard();
      probe->done(ErrProbeCancelled());
    });
  });
  task.Then([probe, &clock, tag](const halvern::Result<T>& outcome) {
    if (probe->fastPath != 0) {
      clock.Cancel(probe->fastPath);
      util::Log().Info(tag + "fast path (task finished in <80ms)");
    } else if (probe->card) {
      util::Log().Info(tag + "task completed");
    }
    probe->removeCard();
    probe->done(outcome);
  });
  return probe->done.pending();
}

}  // namespace velmora::remote_desktop
