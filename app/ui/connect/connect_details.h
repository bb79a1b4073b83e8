// File: app/ui/connect/connect_details.h
//
// Helpers of the status card that other screens share: the uptime text,
// the urgency of a node key's expiry, and the device-name dialog.
#pragma once

#include <QDateTime>
#include <QString>
#include <QWidget>

#include <chrono>

#include "app/l10n/app_localizations.h"
#include "app/state/app_prefs.h"
#include "app/util/pending.h"

namespace velmora::connect {

// "just now" under a minute, else minutes, hours and minutes, or days and
// hours.
QString uptimeLabel(std::chrono::seconds uptime, const l10n::AppLocalizations& texts);

enum class KeyExpiryUrgency { none, soon, urgent, expired };

// None for the zero time (year 1 or earlier: a key that never expires);
// expired in the past; urgent under 24 whole hours; soon under 7 whole days.
KeyExpiryUrgency keyExpiryUrgency(const QDateTime& expiry, const QDateTime& now = QDateTime::currentDateTimeUtc());

// The dialog that renames this device: the custom name, else the default.
// Save stores the sanitised name, "Reset to default" (offered only while a
// custom name is set) removes it; both then say "Device name saved" while
// `context` is still shown. Completes once the preference is written.
util::Pending<util::Unit> showDeviceNameEditorDialog(QWidget* context, state::AppPrefs& prefs,
                                                     const l10n::AppLocalizations& texts);

}  // namespace velmora::connect
