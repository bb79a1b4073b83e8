// File: app/ui/remote_desktop/rdp_dialogs.h
//
// The two RDP dialogs: the guide that asks the user to allow Remote
// Desktop on the Windows PC before the first RDP launch, and the one-time
// hint that saving the connection in the RDP client stops its password
// prompt. Both open modal to context's window without blocking.
#pragma once

#include <QDialog>
#include <QString>
#include <optional>

#include "app/l10n/app_localizations.h"
#include "app/util/pending.h"

namespace velmora::remote_desktop {

// The texts of context's window, English without one.
const l10n::AppLocalizations& remoteDesktopTexts(const QWidget* context);

// True for the connect button, false for Cancel, none when dismissed.
util::Pending<std::optional<bool>> showRdpEnableGuide(QWidget* context, const QString& peerName);
// Done once closed; its copy button puts "127.0.0.1:" + port on the clipboard.
util::Pending<util::Unit> showRdpBookmarkHint(QWidget* context, int localPort);

}  // namespace velmora::remote_desktop
