#include "app/ui/settings/desk_host_card.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include <utility>

#include "app/ui/kit/app_style.h"
#include "app/ui/kit/card_section.h"
#include "app/ui/kit/confirm_dialog.h"
#include "app/ui/kit/kit_labels.h"
#include "app/ui/kit/notice_host.h"
#include "app/ui/kit/text_theme.h"
#include "app/ui/kit/tiles.h"

namespace velmora::settings {
namespace {

using bridge::DeskStreamStatus;
using bridge::DeskViewersSnapshot;
using halvern::Result;
using util::Pending;
using util::Unit;

// What the host lacks for remote input, under the switch while it hosts.
// No desktop setting grants it (the display offers XTEST or not), so the
// row offers no action.
QWidget* NewInputNote(const QString& text) {
  auto* w = new QWidget;
  w->setObjectName("deskHost.inputNote");
  auto* row = new QHBoxLayout(w);
  row->setContentsMargins(12, 4, 12, 8);
  row->addWidget(NewRowIcon(kit::Icon::kWarning, QColor::fromRgba(kAmber)), 0, Qt::AlignTop);
  QLabel* label = kit::NewTextLabel(text, *kit::AppTextTheme().bodySmall, "onSurfaceVariant");
  label->setWordWrap(true);
  row->addWidget(label, 1);
  return w;
}

}  // namespace

// Viewers.

DeskHostViewersPanel::DeskHostViewersPanel(FeatureDeps deps, QWidget* parent)
    : QWidget(parent), d_(std::move(deps)), holder_(new ContentHolder) {
  setObjectName("deskHostViewers");
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->addWidget(holder_);
  QPointer<DeskHostViewersPanel> self(this);
  subscription_ = d_.halvern.deskViewersStream([self](Result<DeskViewersSnapshot> s) {
    if (!self) return;
    if (!s.ok()) {
      self->d_.log.Warning("desk viewers stream error: " + s.error().Message());
      return;
    }
    self->viewers_ = s->viewers;
    self->Render();
  });
  Render();
  Refresh();
}

Pending<Unit> DeskHostViewersPanel::Refresh() {
  return Pending<DeskViewersSnapshot>::Of(this,
                                          [this](QObject* ctx, auto done) { d_.halvern.deskStreamViewers(ctx, done); })
      .Then(this, [this](const Result<DeskViewersSnapshot>& s) {
        if (!s.ok()) {
          d_.log.Warning("deskStreamViewers poll failed: " + s.error().Message());
          return;
        }
        if (!s->running) return;
        viewers_ = s->viewers;
        Render();
      });
}

void DeskHostViewersPanel::Render() {
  const l10n::AppLocalizations& t = d_.texts;
  const kit::TextTheme text = kit::AppTextTheme();
  auto* w = new QWidget;
  auto* column = new QVBoxLayout(w);
  column->setContentsMargins(viewers_.empty() ? 0 : 12, viewers_.empty() ? 0 : 8, viewers_.empty() ? 0 : 12,
                             viewers_.empty() ? 0 : 8);
  column->setSpacing(4);
  setVisible(!viewers_.empty());
  if (!viewers_.empty()) {
    auto* banner = new QHBoxLayout;
    banner->setSpacing(8);
    banner->addWidget(kit::NewIconLabel(glyph::kVisibility, 18, kit::kErrorColor));
    QFont bold = *text.bodyMedium;
    bold.setWeight(QFont::DemiBold);
    QLabel* says = kit::NewTextLabel(viewers_.size() == 1 ? t.deskHostBannerOne(Q(viewers_[0].name))
                                                          : t.deskHostBannerMany(static_cast<int>(viewers_.size())),
                                     bold, kit::kErrorColor);
    says->setObjectName("deskHost.banner");
    says->setWordWrap(true);
    banner->addWidget(says, 1);
    column->addLayout(banner);
    for (const bridge::DeskViewerInfo& v : viewers_) {
      auto* row = new QHBoxLayout;
      row->setContentsMargins(26, 0, 0, 0);
      row->setSpacing(8);
      row->addWidget(kit::NewIconLabel(kit::Icon::kDevices, 16, kit::kOnSurfaceVariant));
      row->addWidget(kit::NewElidedLabel(Q(v.name), *text.bodyMedium, kit::kOnSurface), 1);
      if (v.viewOnly) {
        QLabel* badge = kit::NewTextLabel(t.deskStreamViewOnly(), *text.labelSmall, kit::kOnSurfaceVariant);
        badge->setStyleSheet(QString("border: 1px solid %1; border-radius: 8px; padding: 1px 6px;")
                                 .arg(QColor::fromRgba(kit::CurrentRoles().outlineVariant).name()));
        row->addWidget(badge);
      }
      auto* disconnect = new QPushButton(kit::MakeIcon(glyph::kLinkOff, MutedColor(), 16), t.actionDisconnect());
      disconnect->setObjectName(QString("deskHost.kick.%1").arg(v.sessionId));
      disconnect->setProperty(kit::kKindProperty, "text");
      disconnect->setEnabled(kicking_ != v.sessionId);
      connect(disconnect, &QPushButton::clicked, this, [this, v] { kick(v); });
      row->addWidget(disconnect);
      column->addLayout(row);
    }
  }
  holder_->Replace(w);
}

Pending<Unit> DeskHostViewersPanel::kick(const bridge::DeskViewerInfo& viewer) {
  const l10n::AppLocalizations& t = d_.texts;
  const int64_t id = viewer.sessionId;
  return kit::ConfirmDialog::Ask(this, {t.actionDisconnect(), t.deskHostKickConfirm(Q(viewer.name)),
                                        t.actionDisconnect(), false})
      .Then(this, [this, id](const Result<bool>& yes) -> Pending<Unit> {
        if (!yes.value_or(false)) return Pending<Unit>::Ready(Unit());
        kicking_ = id;
        Render();
        return Pending<bool>::Of(this, [this, id](QObject* ctx, auto done) { d_.halvern.deskStreamKick(id, ctx, done); })
            .Then(this,
                  [this](const Result<bool>& kicked) -> Pending<Unit> {
                    if (!kicked.ok()) {
                      kit::showErrorSnackBar(this, Q(kicked.error().Message()));
                      return Pending<Unit>::Ready(Unit());
                    }
                    if (!*kicked) kit::showErrorSnackBar(this, "Disconnect failed");
                    return Refresh();
                  })
            .Then(this, [this](const Result<Unit>&) {
              kicking_.reset();
              Render();
            });
      });
}

// The card.

DeskStreamHostCard::DeskStreamHostCard(FeatureDeps deps, QWidget* parent)
    : QWidget(parent), d_(std::move(deps)), holder_(new ContentHolder) {
  setObjectName("deskStreamHostCard");
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->addWidget(holder_);
  listener_ = d_.connection.AddListener([this] { Refresh(); });
  Render();
  Refresh();
}

DeskStreamHostCard::~DeskStreamHostCard() { d_.connection.RemoveListener(listener_); }

void DeskStreamHostCard::Refresh() {
  Pending<DeskStreamStatus>::Of(this, [this](QObject* ctx, auto done) { d_.halvern.deskStreamStatus(ctx, done); })
      .Then(this, [this](const Result<DeskStreamStatus>& s) {
        if (!s.ok()) {
          kit::showErrorSnackBar(this, Q(s.error().Message()));
          return;
        }
        const bool was = status_ && status_->running;
        status_ = *s;
        // The panel lives as long as hosting does; a status that changes
        // nothing keeps it (and its list).
        if (was != s->running || panel_ == nullptr) Render();
        if (!was && s->running) CheckInputPermission(false);
      });
}

void DeskStreamHostCard::Render() {
  const l10n::AppLocalizations& t = d_.texts;
  const bool supported = !status_ || status_->supported;
  const bool hosting = status_ && status_->running;
  std::vector<QWidget*> rows{NewSwitchRow(
      {kit::Icon::kDesktopWindows, hosting ? QColor::fromRgba(kGreen) : MutedColor(), t.deskStreamHostTitle(),
       supported ? t.deskStreamHostSubtitle() : t.deskStreamHostUnsupported(), hosting, !busy_ && supported,
       "deskHost.enabled", [this](bool on) { toggle(on); }})};
  panel_ = nullptr;
  if (hosting && !inputNote_.isEmpty()) rows.push_back(NewInputNote(inputNote_));
  if (hosting) {
    panel_ = new DeskHostViewersPanel(d_);
    rows.push_back(panel_);
  }
  holder_->Replace(new kit::CardSection(
      {t.sectionRemoteControl(), std::nullopt, nullptr, NewRowColumn(rows), QMargins(0, 4, 0, 4)}));
}

Pending<Unit> DeskStreamHostCard::toggle(bool on) {
  busy_ = true;
  Render();
  Pending<Unit> stored = on ? d_.prefs.setDeskStreamEnabled(true) : Pending<Unit>::Ready(Unit());
  return stored
      .Then(this,
            [this, on](const Result<Unit>&) {
              return Pending<DeskStreamStatus>::Of(
                  this, [this, on](QObject* ctx, auto done) { d_.halvern.setDeskStreamEnabled(on, ctx, done); });
            })
      .Then(this,
            [this, on](const Result<DeskStreamStatus>& s) -> Pending<Unit> {
              if (!s.ok()) {
                const QString why = Q(s.error().Message());
                Pending<Unit> back = on ? d_.prefs.setDeskStreamEnabled(false) : Pending<Unit>::Ready(Unit());
                return back.Then(this, [this, why](const Result<Unit>&) { kit::showErrorSnackBar(this, why); });
              }
              status_ = *s;
              Render();
              const DeskStreamStatus status = *s;
              Pending<Unit> stored = on ? Pending<Unit>::Ready(Unit()) : d_.prefs.setDeskStreamEnabled(false);
              return stored.Then(this, [this, on, status](const Result<Unit>&) -> Pending<Unit> {
                if (!status.error.empty()) {
                  kit::showErrorSnackBar(this, Q(status.error));
                  return Pending<Unit>::Ready(Unit());
                }
                if (on && status.running) return CheckInputPermission(true);
                return Pending<Unit>::Ready(Unit());
              });
            })
      .Then(this, [this](const Result<Unit>&) {
        busy_ = false;
        Render();
      });
}

Pending<Unit> DeskStreamHostCard::CheckInputPermission(bool announce) {
  return Pending<bridge::MacAccessibilityStatus>::Of(
             this, [this](QObject* ctx, auto done) { d_.halvern.macosAccessibilityStatus(ctx, done); })
      .Then(this, [this, announce](const Result<bridge::MacAccessibilityStatus>& a) {
        const l10n::AppLocalizations& t = d_.texts;
        const bool granted = a.ok() && a->granted;
        if (granted && announce) kit::showInfoSnackBar(this, t.macAccessibilityGranted());
        // The first answer without XTEST explains what would provide it.
        const QString note = granted                   ? QString()
                             : a.ok() && a->requested ? t.macAccessibilityPromptShown()
                                                      : t.macAccessibilityNotGranted();
        if (note == inputNote_) return;
        inputNote_ = note;
        Render();
      });
}

}  // namespace velmora::settings
