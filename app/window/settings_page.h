// File: app/window/settings_page.h
//
// The main window's preferences page until its own screen is built: the
// page's title and the about card's "Check for updates" entry, which runs
// the manual update flow over the window's app host.
#pragma once

#include <QWidget>

#include "app/l10n/app_localizations.h"
#include "app/state/app_prefs.h"
#include "app/ui/update/update_flow.h"

namespace velmora::window {

QWidget* NewSettingsPage(state::AppPrefs& prefs, const update::UpdateFlowDeps& updates,
                         const l10n::AppLocalizations& texts);

}  // namespace velmora::window
