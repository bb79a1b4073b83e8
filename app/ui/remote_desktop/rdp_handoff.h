// File: app/ui/remote_desktop/rdp_handoff.h
//
// Handing a forward to this desktop's RDP client. The desktop's MIME data
// types an .rdp file as plain text, so opening the file with its default
// application would show a text editor: the client is the application
// registered for application/x-rdp, started on the file with `gio launch`.
// The RDP client as such is the x-scheme-handler/rdp default. The opener
// answers once it has started, before it knows of a handler (without one
// it tries any browser it finds), so a URL goes only where its scheme has
// a default.
#pragma once

#include <QString>
#include <filesystem>
#include <optional>

#include "app/bridge/halvern/records.h"
#include "app/ui/remote_desktop/system_launcher.h"
#include "app/util/pending.h"

namespace velmora::remote_desktop {

// The .desktop file of the default application for a MIME type, or none.
util::Pending<std::optional<QString>> defaultDesktopFileFor(SystemLauncher& launcher, const QString& mimeType);

// Writes the peer's file in folder for the URL's address and starts the
// x-rdp application on it; false (logged) on any failure.
util::Pending<bool> launchViaRdpFile(SystemLauncher& launcher, const std::filesystem::path& folder,
                                     const std::string& url, const bridge::PeerInfo& peer);

// Hands the URL to the desktop's opener when its scheme has a default
// application; false (logged) when it has none or the opener refused.
util::Pending<bool> openUrlWithHandler(SystemLauncher& launcher, const std::string& url);

}  // namespace velmora::remote_desktop
