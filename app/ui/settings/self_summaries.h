// File: app/ui/settings/self_summaries.h
//
// The self detail page's read-only cards of what this device offers: the
// routing summary (exit node offer, accepted subnet routes, shared
// networks; the engine's view while the given status runs, else the
// stored choices that the next connect applies) and the local proxy's mode
// and address as the status reports them. GUI thread only.
#pragma once

#include <QWidget>

#include "app/bridge/halvern/records.h"
#include "app/l10n/app_localizations.h"
#include "app/state/app_prefs.h"

namespace velmora::settings {

QWidget* NewRoutingSection(const bridge::TunnelStatus& status, const state::AppPrefs& prefs,
                           const l10n::AppLocalizations& texts);
// Null while the status names no proxy mode.
QWidget* NewProxySection(const bridge::TunnelStatus& status, const l10n::AppLocalizations& texts);

}  // namespace velmora::settings
