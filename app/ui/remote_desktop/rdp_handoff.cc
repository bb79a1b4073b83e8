/*
 * Passes a forward to desktop applications through command-line tools and the system's URL opener.
 * Both routes first ask defaultDesktopFileFor for a registered application and give up when there
 * is none. launchViaRdpFile then starts that application on the peer's file, while
 * openUrlWithHandler gives the URL itself to the opener. The steps run asynchronously through a
 * SystemLauncher held by pointer, so the launcher must outlive the pending results.
 */
#include "app/ui/remote_desktop/rdp_handoff.h"

#include <QStandardPaths>

#include "app/ui/remote_desktop/rdp_files.h"
#include "app/util/logger.h"

namespace velmora::remote_desktop {
namespace {

using halvern::Result;
using util::Log;
using util::Pending;

// Applied to each tool run separately, so the query and the launch can each take up to ten
// seconds.
constexpr std::chrono::seconds kToolLimit{10};
constexpr std::string_view kMarker = "full%20address=s:";

Pending<bool> GioLaunch(SystemLauncher& launcher, const QStringList& arguments, const std::string& what) {
  return launcher.run(QStringLiteral("gio"), QStringList{QStringLiteral("launch")} + arguments, kToolLimit)
      .Then([what](const Result<ProgramOutcome>& ran) {
        if (!ran.ok()) {
          Log().Warning(what + ": " + ran.error().Message());
          return false;
        }
        Log().Info(what + " exit=" + std::to_string(ran->exitCode) + " stdout=" + ran->out.toStdString() +
                   " stderr=" + ran->err.toStdString());
        // A tool that ran but exited non-zero counts as a failed launch, so the caller can try
        // another route.
        return ran->exitCode == 0;
      });
}

}  // namespace

Pending<std::optional<QString>> defaultDesktopFileFor(SystemLauncher& launcher, const QString& mimeType) {
  return launcher
      .run(QStringLiteral("xdg-mime"), {QStringLiteral("query"), QStringLiteral("default"), mimeType}, kToolLimit)
      .Then([](const Result<ProgramOutcome>& ran) -> std::optional<QString> {
        if (!ran.ok() || ran->exitCode != 0) return std::nullopt;
        // The query prints a desktop file id with a line break. The id is then looked up in the
        // applications folders, because `gio launch` needs the path of the file.
        const QString id = ran->out.trimmed();
        if (id.isEmpty()) return std::nullopt;
        const QString path = QStandardPaths::locate(QStandardPaths::ApplicationsLocation, id);
        if (path.isEmpty()) return std::nullopt;
        return path;
      });
}

Pending<bool> launchViaRdpFile(SystemLauncher& launcher, const std::filesystem::path& folder, const std::string& url,
                               const bridge::PeerInfo& peer) {
  const size_t marker = url.find(kMarker);
  if (marker == std::string::npos) {
    Log().Warning("rdp: url has no full-address marker: " + url);
    return Pending<bool>::Ready(false);
  }
  const std::string address = url.substr(marker + kMarker.size());
  if (address.empty()) {
    Log().Warning("rdp: empty host:port after marker: " + url);
    return Pending<bool>::Ready(false);
  }
  const std::filesystem::path path = rdpFilePathIn(folder, peer);
  Log().Info("rdp: writing file for peer=" + peer.displayName() + " (relay=\"" + peer.relay +
             "\", online=" + (peer.online ? "true" : "false") + ")");
  // kUntouched is a success as well: a file that already has the right address is still opened.
  const Result<RdpWrite> written = writeRdpFile(path, address);
  if (!written.ok()) {
    Log().Error("rdp: could not write " + path.string() + ": " + written.error().Message());
    return Pending<bool>::Ready(false);
  }
  Log().Info("rdp: wrote " + path.string());
  SystemLauncher* run = &launcher;
  return defaultDesktopFileFor(launcher, QStringLiteral("application/x-rdp"))
      .Then([run, path](const Result<std::optional<QString>>& desktop) {
        // Two ways to have no application: the query failed as a step, or it answered with none.
        if (!desktop.ok() || !*desktop) {
          Log().Warning("rdp: no application registered for application/x-rdp");
          return Pending<bool>::Ready(false);
        }
        return GioLaunch(*run, {**desktop, QString::fromStdString(path.string())}, "rdp: launcher");
      });
}

Pending<bool> openUrlWithHandler(SystemLauncher& launcher, const std::string& url) {
  const std::string scheme = url.substr(0, url.find(':'));
  SystemLauncher* open = &launcher;
  return defaultDesktopFileFor(launcher, QString::fromStdString("x-scheme-handler/" + scheme))
      .Then([open, url, scheme](const Result<std::optional<QString>>& handler) {
        if (!handler.ok() || !*handler) {
          Log().Warning("remote-desktop: no application registered for x-scheme-handler/" + scheme);
          return false;
        }
        if (open->openUrl(QString::fromStdString(url))) return true;
        Log().Warning("remote-desktop: no handler took " + url);
        return false;
      });
}

}  // namespace velmora::remote_desktop
