// File: app/ui/update/update_check_entry.h
//
// `UpdateCheckEntry`: the settings page's "Check for updates" row. A tap
// runs the manual update flow with the row as its context; the row stays
// disabled until that flow ends, so a second tap starts no second check.
#pragma once

#include <QPushButton>

#include "app/l10n/app_localizations.h"
#include "app/state/app_prefs.h"
#include "app/ui/update/update_flow.h"

namespace velmora::update {

class UpdateCheckEntry final : public QPushButton {
  Q_OBJECT

 public:
  UpdateCheckEntry(const l10n::AppLocalizations& texts, state::AppPrefs& prefs, UpdateFlowDeps deps,
                   QWidget* parent = nullptr);

 private:
  void Run();

  state::AppPrefs& prefs_;
  UpdateFlowDeps deps_;
};

}  // namespace velmora::update
