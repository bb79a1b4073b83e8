// File: app/ui/remote_desktop/remote_desktop.h
//
// The one entry point that opens a peer's desktop: the built-in viewer, or
// the system's RDP or VNC client through a forward the engine opens on
// 127.0.0.1. The forward opens behind the probe overlay with a 25 s limit;
// a forward no client takes is closed again, also when it arrives after
// Cancel or after the limit. RDP forwards are remembered for the replay
// after a reconnect, and RDP launches go through the peer's .rdp file.
//
// Results arrive on context's window (snack bars, dialogs) only while it
// is shown. GUI thread only.
#pragma once

#include <QString>
#include <QWidget>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

#include "app/bridge/halvern/halvern.h"
#include "app/state/app_prefs.h"
#include "app/ui/remote_desktop/rdp_bookmark.h"
#include "app/ui/remote_desktop/remote_desktop_kind.h"
#include "app/ui/remote_desktop/system_launcher.h"
#include "app/util/pending.h"
#include "app/util/ui_clock.h"

namespace velmora::remote_desktop {

inline constexpr std::chrono::seconds kForwardOpenLimit{25};

struct RemoteDesktopDeps {
  bridge::Halvern& halvern;
  state::AppPrefs& prefs;
  util::UiClock& clock;
  SystemLauncher& launcher;
  // Shows the peer's desk window, or makes one, dialling dialHost.
  std::function<void(const bridge::PeerInfo& peer, const std::string& dialHost)> openDeskWindow;
  // The folder of the .rdp files (state::rdpFilesFolder in the app).
  std::function<halvern::Result<std::filesystem::path>()> rdpFolder;
  // Where Remmina keeps its saved connections: $HOME in the app.
  std::string home;
  QString remminaProgram = QString(kRemminaProgram);
};

// Done once the launch has ended, whichever way.
util::Pending<util::Unit> launchRemoteDesktop(QWidget* context, const RemoteDesktopDeps& d,
                                              const RemoteDesktopKind& kind, const bridge::PeerInfo& peer);
// The system client's kind of the peer; nothing when it has none.
util::Pending<util::Unit> launchSystemRemoteDesktop(QWidget* context, const RemoteDesktopDeps& d,
                                                    const bridge::PeerInfo& peer);
// An RDP launch, after the enable guide on the first one.
util::Pending<util::Unit> launchRdpWithGuide(QWidget* context, const RemoteDesktopDeps& d,
                                             const bridge::PeerInfo& peer);
// Writes or patches the peer's .rdp file for a fresh forward; true when
// the file now points at it.
util::Pending<bool> exportRdpFile(QWidget* context, const RemoteDesktopDeps& d, const RemoteDesktopKind& kind,
                                  const bridge::PeerInfo& peer);

}  // namespace velmora::remote_desktop
