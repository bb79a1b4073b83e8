#include "app/ui/settings/service_cards.h"

#include <QVBoxLayout>

#include <utility>

#include "app/ui/kit/card_section.h"
#include "app/ui/kit/confirm_dialog.h"
#include "app/ui/kit/notice_host.h"
#include "app/ui/kit/tiles.h"

namespace velmora::settings {
namespace {

using halvern::Result;
using util::Pending;
using util::Unit;

QWidget* WithError(QWidget* rows, const std::optional<QString>& error) {
  if (!error) return rows;
  auto* w = new QWidget;
  auto* column = new QVBoxLayout(w);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  column->addWidget(rows);
  column->addWidget(NewErrorLine(*error));
  return w;
}

QWidget* NewHolderLayout(QWidget* card, ContentHolder* holder) {
  auto* column = new QVBoxLayout(card);
  column->setContentsMargins(0, 0, 0, 0);
  column->addWidget(holder);
  return card;
}

}  // namespace

bool LiveState::Changed(const FeatureConnection& c) {
  const bool applied = c.featuresApplied();
  const bool running = TunnelRunning(c);
  if (applied == applied_ && running == running_) return false;
  applied_ = applied;
  running_ = running;
  return true;
}

// File sharing.

MeshFSCard::MeshFSCard(FeatureDeps deps, QWidget* parent)
    : QWidget(parent), d_(std::move(deps)), live_(d_.connection), holder_(new ContentHolder) {
  setObjectName("meshFSCard");
  NewHolderLayout(this, holder_);
  listener_ = d_.connection.AddListener([this] {
    if (live_.Changed(d_.connection)) Refresh();
  });
  Render();
  Refresh();
}

MeshFSCard::~MeshFSCard() { d_.connection.RemoveListener(listener_); }

void MeshFSCard::Refresh() {
  if (!TunnelRunning(d_.connection)) {
    status_.reset();
    Render();
    return;
  }
  Pending<bridge::MeshFSStatus>::Of(this, [this](QObject* ctx, auto done) { d_.halvern.meshFSStatus(ctx, done); })
      .Then(this, [this](const Result<bridge::MeshFSStatus>& s) {
        if (s.ok()) {
          status_ = *s;
          error_.reset();
        } else {
          error_ = Q(s.error().Message());
        }
        Render();
      });
}

void MeshFSCard::Render() {
  const l10n::AppLocalizations& t = d_.texts;
  const bool live = live_.live();
  const bool sharing = live ? status_ && status_->running : d_.prefs.meshFSEnabled();
  const bool writable = live ? status_ && status_->writable : d_.prefs.meshFSWritable();
  std::vector<QWidget*> rows{NewSwitchRow({sharing ? glyph::kFolderShared : kit::Icon::kFolderOff,
                                           sharing ? QColor::fromRgba(kGreen) : MutedColor(), t.fileSharingTitle(),
                                           QString(), sharing, !busy_, "meshFS.enabled",
                                           [this](bool on) { toggleEnabled(on); }})};
  if (sharing) {
    rows.push_back(NewSwitchRow({writable ? glyph::kLockOpen : kit::Icon::kLock,
                                 writable ? QColor::fromRgba(kAmber) : MutedColor(), t.fileSharingAllowWritesTitle(),
                                 QString(), writable, !busy_, "meshFS.writable",
                                 [this](bool on) { toggleWritable(on); }}));
  }
  holder_->Replace(new kit::CardSection({t.sectionFileSharing(), t.sectionFileSharingSubtitle(), nullptr,
                                         WithError(NewRowColumn(rows), error_), QMargins(0, 4, 0, 4)}));
}

Pending<Unit> MeshFSCard::Apply(std::function<void(QObject*, bridge::Done<bridge::MeshFSStatus>)> call) {
  busy_ = true;
  error_.reset();
  Render();
  return Pending<bridge::MeshFSStatus>::Of(this, std::move(call)).Then(this, [this](const Result<bridge::MeshFSStatus>& s) {
    if (s.ok()) {
      status_ = *s;
      if (!s->error.empty()) kit::showInfoSnackBar(this, Q(s->error));
    } else {
      error_ = Q(s.error().Message());
    }
    busy_ = false;
    Render();
  });
}

Pending<Unit> MeshFSCard::toggleEnabled(bool on) {
  return d_.prefs.setMeshFSEnabled(on).Then(this, [this, on](const Result<Unit>&) -> Pending<Unit> {
    if (!TunnelRunning(d_.connection)) {
      Render();
      return Pending<Unit>::Ready(Unit());
    }
    const bool writable = d_.prefs.meshFSWritable();
    const std::string root = d_.prefs.meshFSRootDir();
    return Apply([this, on, writable, root](QObject* ctx, auto done) {
      d_.halvern.setMeshFSEnabled(on, writable, root, ctx, done);
    });
  });
}

Pending<Unit> MeshFSCard::toggleWritable(bool on) {
  const l10n::AppLocalizations& t = d_.texts;
  Pending<bool> asked = on ? kit::ConfirmDialog::Ask(this, {t.fileSharingAllowWritesDialogTitle(),
                                                            t.fileSharingAllowWritesDialogContent(),
                                                            t.fileSharingAllowWritesConfirm(), false})
                           : Pending<bool>::Ready(true);
  return asked.Then(this, [this, on](const Result<bool>& yes) -> Pending<Unit> {
    if (!yes.value_or(false)) {
      Render();  // the switch back where it was
      return Pending<Unit>::Ready(Unit());
    }
    return d_.prefs.setMeshFSWritable(on).Then(this, [this, on](const Result<Unit>&) -> Pending<Unit> {
      if (!TunnelRunning(d_.connection)) {
        Render();
        return Pending<Unit>::Ready(Unit());
      }
      return Apply([this, on](QObject* ctx, auto done) { d_.halvern.setMeshFSWritable(on, ctx, done); });
    });
  });
}

// Remote commands.

MeshExecCard::MeshExecCard(FeatureDeps deps, QWidget* parent)
    : QWidget(parent), d_(std::move(deps)), live_(d_.connection), holder_(new ContentHolder) {
  setObjectName("meshExecCard");
  NewHolderLayout(this, holder_);
  listener_ = d_.connection.AddListener([this] {
    if (live_.Changed(d_.connection)) Refresh();
  });
  Render();
  Refresh();
}

MeshExecCard::~MeshExecCard() { d_.connection.RemoveListener(listener_); }

void MeshExecCard::Refresh() {
  if (!TunnelRunning(d_.connection)) {
    status_.reset();
    Render();
    return;
  }
  Pending<bridge::MeshExecStatus>::Of(this, [this](QObject* ctx, auto done) { d_.halvern.meshExecStatus(ctx, done); })
      .Then(this, [this](const Result<bridge::MeshExecStatus>& s) {
        if (s.ok()) {
          status_ = *s;
          error_.reset();
        } else {
          error_ = Q(s.error().Message());
        }
        Render();
      });
}

void MeshExecCard::Render() {
  const l10n::AppLocalizations& t = d_.texts;
  const bool on = live_.live() ? status_ && status_->running : d_.prefs.meshExecEnabled();
  QWidget* row = NewSwitchRow({kit::Icon::kTerminal, on ? QColor::fromRgba(kGreen) : MutedColor(), t.meshExecTitle(),
                               t.meshExecSubtitle(), on, !busy_, "meshExec.enabled", [this](bool v) { toggle(v); }});
  holder_->Replace(new kit::CardSection(
      {t.sectionMeshExec(), std::nullopt, nullptr, WithError(row, error_), QMargins(0, 4, 0, 4)}));
}

Pending<Unit> MeshExecCard::toggle(bool on) {
  return d_.prefs.setMeshExecEnabled(on).Then(this, [this, on](const Result<Unit>&) -> Pending<Unit> {
    if (!TunnelRunning(d_.connection)) {
      Render();
      return Pending<Unit>::Ready(Unit());
    }
    busy_ = true;
    error_.reset();
    Render();
    return Pending<bridge::MeshExecStatus>::Of(
               this, [this, on](QObject* ctx, auto done) { d_.halvern.setMeshExecEnabled(on, ctx, done); })
        .Then(this, [this](const Result<bridge::MeshExecStatus>& s) {
          if (s.ok()) {
            status_ = *s;
            if (!s->error.empty()) kit::showInfoSnackBar(this, Q(s->error));
          } else {
            error_ = Q(s.error().Message());
          }
          busy_ = false;
          Render();
        });
  });
}

}  // namespace velmora::settings
