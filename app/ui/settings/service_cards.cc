#include "app/ui/settings/service_cards.h"

#include <QVBoxLayout>

#include <utility>

#include "app/ui/kit/card_section.h"
#include "app/ui/kit/confirm_dialog.h"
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

ContentHolder* NewHolderIn(QWidget* card) {
  auto* holder = new ContentHolder;
  auto* column = new QVBoxLayout(card);
  column->setContentsMargins(0, 0, 0, 0);
  column->addWidget(holder);
  return holder;
}

}  // namespace

// File sharing.

MeshFSCard::MeshFSCard(FeatureDeps deps, QWidget* parent)
    : QWidget(parent),
      d_(std::move(deps)),
      holder_(NewHolderIn(this)),
      state_(
          this, d_.connection, [this](QObject* ctx, auto done) { d_.halvern.meshFSStatus(ctx, done); },
          [this] { Render(); }) {
  setObjectName("meshFSCard");
}

void MeshFSCard::Render() {
  const l10n::AppLocalizations& t = d_.texts;
  const std::optional<bridge::MeshFSStatus>& status = state_.status();
  const bool live = state_.live();
  const bool sharing = live ? status && status->running : d_.prefs.meshFSEnabled();
  const bool writable = live ? status && status->writable : d_.prefs.meshFSWritable();
  const bool idle = !state_.busy();
  std::vector<QWidget*> rows{NewSwitchRow(
      {sharing ? glyph::kFolderShared : kit::Icon::kFolderOff, sharing ? QColor::fromRgba(kGreen) : MutedColor(),
       t.fileSharingTitle(), QString(), sharing, idle, "meshFS.enabled", [this](bool on) { toggleEnabled(on); }})};
  if (sharing) {
    rows.push_back(
        NewSwitchRow({writable ? glyph::kLockOpen : kit::Icon::kLock,
                      writable ? QColor::fromRgba(kAmber) : MutedColor(), t.fileSharingAllowWritesTitle(), QString(),
                      writable, idle, "meshFS.writable", [this](bool on) { toggleWritable(on); }}));
  }
  holder_->Replace(new kit::CardSection({t.sectionFileSharing(), t.sectionFileSharingSubtitle(), nullptr,
                                         WithError(NewRowColumn(rows), state_.error()), QMargins(0, 4, 0, 4)}));
}

Pending<Unit> MeshFSCard::toggleEnabled(bool on) {
  return state_.AfterStoring(d_.prefs.setMeshFSEnabled(on), [this, on](QObject* ctx, auto done) {
    d_.halvern.setMeshFSEnabled(on, d_.prefs.meshFSWritable(), d_.prefs.meshFSRootDir(), ctx, done);
  });
}

Pending<Unit> MeshFSCard::toggleWritable(bool on) {
  const l10n::AppLocalizations& t = d_.texts;
  Pending<bool> asked = on ? kit::ConfirmDialog::Ask(
                                 this, {t.fileSharingAllowWritesDialogTitle(), t.fileSharingAllowWritesDialogContent(),
                                        t.fileSharingAllowWritesConfirm(), false})
                           : Pending<bool>::Ready(true);
  return asked.Then(this, [this, on](const Result<bool>& yes) -> Pending<Unit> {
    if (!yes.value_or(false)) {
      Render();  // the switch back where it was
      return Pending<Unit>::Ready(Unit());
    }
    return state_.AfterStoring(d_.prefs.setMeshFSWritable(on),
                               [this, on](QObject* ctx, auto done) { d_.halvern.setMeshFSWritable(on, ctx, done); });
  });
}

// Remote commands.

MeshExecCard::MeshExecCard(FeatureDeps deps, QWidget* parent)
    : QWidget(parent),
      d_(std::move(deps)),
      holder_(NewHolderIn(this)),
      state_(
          this, d_.connection, [this](QObject* ctx, auto done) { d_.halvern.meshExecStatus(ctx, done); },
          [this] { Render(); }) {
  setObjectName("meshExecCard");
}

void MeshExecCard::Render() {
  const l10n::AppLocalizations& t = d_.texts;
  const std::optional<bridge::MeshExecStatus>& status = state_.status();
  const bool on = state_.live() ? status && status->running : d_.prefs.meshExecEnabled();
  QWidget* row =
      NewSwitchRow({kit::Icon::kTerminal, on ? QColor::fromRgba(kGreen) : MutedColor(), t.meshExecTitle(),
                    t.meshExecSubtitle(), on, !state_.busy(), "meshExec.enabled", [this](bool v) { toggle(v); }});
  holder_->Replace(new kit::CardSection(
      {t.sectionMeshExec(), std::nullopt, nullptr, WithError(row, state_.error()), QMargins(0, 4, 0, 4)}));
}

Pending<Unit> MeshExecCard::toggle(bool on) {
  return state_.AfterStoring(d_.prefs.setMeshExecEnabled(on),
                             [this, on](QObject* ctx, auto done) { d_.halvern.setMeshExecEnabled(on, ctx, done); });
}

}  // namespace velmora::settings
