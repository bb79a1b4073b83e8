/*
 * Builds the card shown while a task is still running, with a progress ring, a label and Cancel,
 * and places it at the bottom centre of the window's overlay layer. The card neither hides nor
 * deletes itself: a click only runs onCancel, and withProbeOverlay in the header does the
 * removing.
 */
#include "app/ui/remote_desktop/probe_overlay.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/l10n/app_localizations.h"
#include "app/ui/kit/overlay_layer.h"
#include "app/ui/kit/progress_ring.h"

namespace velmora::remote_desktop {
namespace {

constexpr char kSlowText[] =
    "Taking longer than usual \u2014 the peer may be waking up. You can wait "
    "or cancel and retry in a moment.";

// The card's second line appears on its own clock; a card that leaves
// first takes its timer along.
class ProbeCard final : public QFrame {
 public:
  ProbeCard(util::UiClock& clock, const QString& label, std::function<void()> onCancel, QWidget* parent)
      : QFrame(parent), clock_(clock) {
    setObjectName(QStringLiteral("probeOverlayCard"));
    setFrameShape(QFrame::StyledPanel);
    setAutoFillBackground(true);
    setMaximumWidth(kProbeCardMaxWidth);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(16, 12, 12, 8);
    auto* row = new QHBoxLayout();
    row->addWidget(new kit::ProgressRing(16, 2, std::nullopt, this));
    auto* text = new QLabel(label, this);
    text->setObjectName(QStringLiteral("probeOverlayLabel"));
    text->setWordWrap(true);
    row->addWidget(text, 1);
    column->addLayout(row);
    slow_ = new QLabel(QString::fromUtf8(kSlowText), this);
    slow_->setObjectName(QStringLiteral("probeOverlaySlow"));
    slow_->setWordWrap(true);
    slow_->setMaximumWidth(320);
    slow_->hide();
    column->addWidget(slow_);
    const l10n::AppLocalizations* t = l10n::AppLocalizations::of(parent);
    auto* cancel = new QPushButton(t ? t->actionCancel() : QStringLiteral("Cancel"), this);
    cancel->setObjectName(QStringLiteral("probeOverlayCancel"));
    cancel->setFlat(true);
    connect(cancel, &QPushButton::clicked, this, [onCancel = std::move(onCancel)] { onCancel(); });
    column->addWidget(cancel, 0, Qt::AlignRight);
    // Counted from the card's creation, so behind the 80 ms fast path the hint comes about 2.08 s
    // into the task. The id is zeroed because the timer has fired, and the layer must lay out
    // again as the extra line makes the card taller.
    slowTimer_ = clock_.After(kProbeSlowHint, [this] {
      slowTimer_ = 0;
      slow_->show();
      if (auto* layer = kit::OverlayLayer::Of(parentWidget())) layer->Relayout();
    });
  }
  // The timer's callback holds a bare this and would otherwise run on a destroyed card.
  ~ProbeCard() override { clock_.Cancel(slowTimer_); }

 private:
  util::UiClock& clock_;
  QLabel* slow_;
  util::UiClock::TimerId slowTimer_ = 0;
};

}  // namespace

// Built on first use and never destroyed, so the reference holds even during static destruction.
const halvern::Error& ErrProbeCancelled() {
  static const halvern::Error& e = *new halvern::Error(halvern::Error::New("cancelled by the user"));
  return e;
}

// The card's parent is the window, not context, so it can outlive context. The window must have an
// overlay layer.
QWidget* showProbeCard(QWidget* context, util::UiClock& clock, const QString& label, std::function<void()> onCancel) {
  QWidget* window = context->window();
  auto* card = new ProbeCard(clock, label, std::move(onCancel), window);
  kit::OverlayLayer::Of(window)->Add(card, kit::OverlayPlacement::kBottomCenter);
  card->show();
  return card;
}

}  // namespace velmora::remote_desktop
