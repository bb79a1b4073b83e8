#include "app/ui/update/update_check_entry.h"

#include <QColor>

#include <utility>

#include "app/ui/kit/app_style.h"
#include "app/ui/kit/icons.h"

namespace velmora::update {
namespace {

constexpr auto kUpdateIcon = static_cast<kit::Icon>(0xe923);

}  // namespace

UpdateCheckEntry::UpdateCheckEntry(const l10n::AppLocalizations& texts, state::AppPrefs& prefs, UpdateFlowDeps deps,
                                   QWidget* parent)
    : QPushButton(kit::MakeIcon(kUpdateIcon, QColor(kit::CurrentRoles().onSurfaceVariant), 20), texts.updateCheck(),
                  parent),
      prefs_(prefs),
      deps_(std::move(deps)) {
  setObjectName("settings.updateCheck");
  setProperty(kit::kKindProperty, "text");
  connect(this, &QPushButton::clicked, this, &UpdateCheckEntry::Run);
}

void UpdateCheckEntry::Run() {
  setEnabled(false);
  startUpdateFlow(this, true, prefs_, deps_).Then(this, [this](const halvern::Result<util::Unit>&) { setEnabled(true); });
}

}  // namespace velmora::update
