/*
 * Runs a remote desktop launch from the user's click to an open client, or exports the .rdp file
 * for it. Both paths open a port forward behind a cancellable overlay and continue in asynchronous
 * steps, during which the window may close. A forward is left open only while something can use
 * it: a client that started or an exported file; the failure branches close it by its token. For
 * RDP the forward is also stored in the preferences so that it can be replayed. The launch
 * functions answer Unit whether or not a client opened, and tell the user through snack bars.
 */
#include "app/ui/remote_desktop/remote_desktop.h"

#include <QPointer>

#include "app/l10n/app_localizations.h"
#include "app/state/bridge_calls.h"
#include "app/state/prefs_records.h"
#include "app/ui/kit/notice_host.h"
#include "app/ui/remote_desktop/probe_overlay.h"
#include "app/ui/remote_desktop/rdp_bookmark.h"
#include "app/ui/remote_desktop/rdp_dialogs.h"
#include "app/ui/remote_desktop/rdp_files.h"
#include "app/ui/remote_desktop/rdp_handoff.h"
#include "app/util/logger.h"
#include "app/util/with_timeout.h"

namespace velmora::remote_desktop {
namespace {

using bridge::PeerInfo;
using bridge::PortForward;
using halvern::Result;
using util::Log;
using util::Pending;
using util::Unit;

QString Q(const std::string& s) { return QString::fromStdString(s); }

constexpr char kTooLong[] =
    "The tunnel took too long to open. Try again, or "
    "restart velmora's connection from the home page.";

Pending<Unit> Done() { return Pending<Unit>::Ready(Unit()); }

// Nobody waits for the close; a failure is only logged. The token is appended directly to why, so
// why has to end with a space.
void CloseForward(bridge::Halvern& halvern, const std::string& token, const std::string& why) {
  Log().Info(why + token);
  halvern.closePortForward(token, nullptr, [token](halvern::Error e) {
    if (e) Log().Warning("remote-desktop: closing forward " + token + " failed: " + e.Message());
  });
}

// Opens the forward behind the probe overlay; none, after the snack bar the
// outcome calls for, when there is no forward to use. A forward that opens
// after Cancel or after the limit is closed when it arrives.
Pending<std::optional<PortForward>> OpenForward(QWidget* context, const RemoteDesktopDeps& d,
                                                const RemoteDesktopKind& kind, const std::string& tag) {
  // The continuation runs after this function has returned, when the reference d may be gone, so
  // it captures the bridge's address. The bridge must outlive the pending forward.
  bridge::Halvern* halvern = &d.halvern;
  // Kept in a variable of its own because the timeout and the overlay only stop the waiting: the
  // request goes on, and its late answer is still needed below.
  const Pending<PortForward> opening = state::Ask<PortForward>(
      [&](auto done) { d.halvern.openPortForward(kind.host, kind.port, std::nullopt, nullptr, done); });
  const QString label = QStringLiteral("Opening tunnel to %1\u2026").arg(Q(kind.host));
  // Becomes null when the widget is destroyed, so each later snack bar checks it first.
  QPointer<QWidget> ctx(context);
  return withProbeOverlay(context, d.clock, label, util::WithTimeout(d.clock, opening, kForwardOpenLimit))
      .Then([ctx, opening, halvern, tag](const Result<PortForward>& r) -> std::optional<PortForward> {
        if (!r.ok()) {
          const bool cancelled = halvern::Is(r.error(), ErrProbeCancelled());
          const bool late = halvern::Is(r.error(), util::ErrTimedOut());
          if (cancelled || late) {
            Log().Info(tag + (cancelled ? "cancelled by user" : "forward timed out"));
            // A second continuation on the original request. If the forward still opens after the
            // user gave up, nobody else holds its token, so it is closed here; if it failed, there
            // is nothing to close.
            opening.Then([halvern, tag](const Result<PortForward>& arrived) {
              if (arrived.ok() && arrived->ok) CloseForward(*halvern, arrived->token, tag + "closing late forward ");
            });
            // Only the time limit gets a message; after Cancel the user already knows.
            if (late && ctx) kit::showErrorSnackBar(ctx, QString::fromUtf8(kTooLong));
            return std::nullopt;
          }
          Log().Warning(tag + "forward threw: " + r.error().Message());
          if (ctx) kit::showInfoSnackBar(ctx, "Couldn't open the tunnel: " + Q(r.error().Message()));
          return std::nullopt;
        }
        // Two levels of failure: above, the call itself failed; here it was answered, but with ok
        // unset and the reason in the error field.
        if (!r->ok) {
          Log().Warning(tag + "forward open failed: " + r->error);
          if (ctx) kit::showInfoSnackBar(ctx, "Couldn't open the tunnel: " + Q(r->error));
          return std::nullopt;
        }
        return *r;
      });
}

// Any protocol other than "RDP" gets the VNC advice. Passing both values to one arg() call fills
// them in a single pass, so a percent sign in the first cannot be taken for a placeholder.
QString NoClientText(const std::string& protocol) {
  const QString advice = protocol == "RDP" ? QStringLiteral(
                                                 "install Remmina (Debian package \"remmina\" with "
                                                 "\"remmina-plugin-rdp\") or FreeRDP")
                                           : QStringLiteral("install a VNC viewer (RealVNC / TigerVNC)");
  return QStringLiteral("No %1 client registered on this device \u2014 %2 and try again.").arg(Q(protocol), advice);
}

// The hand-off: the .rdp file first for RDP, then the URL's own handler.
Pending<bool> HandOff(const RemoteDesktopDeps& d, const RemoteDesktopKind& kind, const std::string& url,
                      const PeerInfo& peer) {
  // Starts as a ready false, so a protocol other than RDP, or RDP without a usable folder, goes
  // straight on to the URL step.
  Pending<bool> viaFile = Pending<bool>::Ready(false);
  if (kind.protocol == "RDP") {
    const Result<std::filesystem::path> folder = d.rdpFolder();
    if (folder.ok()) viaFile = launchViaRdpFile(d.launcher, *folder, url, peer);
  }
  SystemLauncher* launcher = &d.launcher;
  const bool rdp = kind.protocol == "RDP";
  return viaFile.Then([launcher, url, rdp](const Result<bool>& opened) {
    // A true answer ends the chain, so the URL is not opened on top of a client that was started
    // on the file.
    if (opened.ok() && *opened) return Pending<bool>::Ready(true);
    if (rdp) Log().Warning("remote-desktop: .rdp hand-off failed, trying the URL");
    Log().Info("remote-desktop: trying launchUrlString(" + url + ")");
    return openUrlWithHandler(*launcher, url);
  });
}

// Everything is taken by value because the steps below copy it and run after the caller has
// returned. The order is: store the forward, try a saved Remmina connection, hand off, and undo on
// failure.
Pending<Unit> AfterForward(QPointer<QWidget> ctx, RemoteDesktopDeps d, RemoteDesktopKind kind, PeerInfo peer,
                           PortForward forward) {
  const std::string key = kind.host + ":" + std::to_string(kind.port);
  const int local = static_cast<int>(forward.localPort);
  const std::string address = "127.0.0.1:" + std::to_string(local);
  Log().Info("remote-desktop: forward " + key + " \u2192 " + address + " (" + forward.token + ")");
  const bool rdp = kind.protocol == "RDP";
  // Only an entry this launch adds is taken back when no client opens.
  const bool hadEntry = state::indexForHostPort(d.prefs.rdpForwards(), key) >= 0;
  // Other protocols store nothing, but still get a finished step so that one chain serves both.
  Pending<Unit> stored = Done();
  if (rdp) {
    Log().Info("remote-desktop: persisting rdp forward " + key + " \u2192 " + address +
               " for replay (current rdpForwards=" + std::to_string(d.prefs.rdpForwards().size()) + ")");
    stored = d.prefs.addRdpForward(key, local);
  }
  const std::string url = buildUrl(kind.protocol, "127.0.0.1", local);
  // The steps use the window's preferences: they end with the window.
  QObject* window = ctx.data();
  // The result of the save is ignored: a preference that could not be stored does not keep the
  // client from opening.
  return stored.Then(window, [=](const Result<Unit>&) {
    if (rdp) Log().Info("remote-desktop: rdpForwards after add=" + std::to_string(d.prefs.rdpForwards().size()));
    // The search goes by local port, so a saved connection is reused only when it points at the
    // port this forward received.
    const std::optional<RdpBookmark> saved = rdp ? findRdpBookmarkForPort(d.home, local) : std::nullopt;
    // A saved connection that fails to open is no dead end; control falls through to the normal
    // hand-off.
    if (saved && openRdpBookmark(d.launcher, *saved, d.remminaProgram)) {
      const std::string name = saved->name.empty() ? address : saved->name;
      Log().Info("remote-desktop: reused Remmina connection \"" + name + "\" for " + address);
      if (ctx) kit::showInfoSnackBar(ctx, remoteDesktopTexts(ctx).rdpBookmarkReused(Q(name)));
      // Returns with the forward open, since Remmina now connects through it, and without the
      // bookmark hint, since a bookmark already exists.
      return Done();
    }
    Log().Info("remote-desktop: handing off url=" + url + " (forwardToken=" + forward.token + ")");
    return HandOff(d, kind, url, peer).Then(window, [=](const Result<bool>& handed) {
      // An error and a plain false mean the same here: no client took the forward.
      const bool ok = handed.ok() && *handed;
      Log().Info(std::string("remote-desktop: handoff ") + (ok ? "succeeded" : "failed"));
      if (ok) {
        // The hint is marked as seen before it is shown, so it comes up once even if the dialog is
        // closed at once.
        if (rdp && !d.prefs.seenRdpBookmarkHint()) {
          (void)d.prefs.markRdpBookmarkHintSeen();
          if (ctx) (void)showRdpBookmarkHint(ctx, local);
        }
        return Done();
      }
      // No client opened, so the launch is undone: the forward is closed, the user is told which
      // client to install, and the stored entry goes if it was new.
      CloseForward(d.halvern, forward.token, "remote-desktop: closing unused forward ");
      if (ctx) kit::showInfoSnackBar(ctx, NoClientText(kind.protocol));
      // hadEntry was read before the add. An entry from an earlier launch therefore survives a
      // failed one and can still be replayed.
      if (rdp && !hadEntry) return d.prefs.removeRdpForward(key);
      return Done();
    });
  });
}

}  // namespace

// The dial host goes to the built-in window and the log, while a forward is opened to kind.host.
Pending<Unit> launchRemoteDesktop(QWidget* context, const RemoteDesktopDeps& d, const RemoteDesktopKind& kind,
                                  const PeerInfo& peer) {
  const std::string dial = dialHostFor(peer, kind);
  Log().Info("remote-desktop: begin peer=" + peer.displayName() + " peerId=" + peer.id + " peerOS=" + peer.os +
             " host=" + dial + " target=" + kind.host + ":" + std::to_string(kind.port) + " protocol=" + kind.protocol +
             " clientOS=linux");
  // Checked before the context, because the built-in window needs neither a parent widget nor a
  // forward from here.
  if (kind.builtIn) {
    d.openDeskWindow(peer, dial);
    return Done();
  }
  if (context == nullptr) return Done();
  QPointer<QWidget> ctx(context);
  return OpenForward(context, d, kind, "remote-desktop: ")
      .Then([ctx, d, kind, peer](const Result<std::optional<PortForward>>& forward) {
        // OpenForward has already logged the reason and shown any message, so this ends quietly.
        if (!forward.ok() || !*forward) return Done();
        // The forward opened but its window closed meanwhile. Without this close it would stay
        // open with no client to use it.
        if (!ctx) {
          CloseForward(d.halvern, (*forward)->token, "remote-desktop: window gone, closing forward ");
          return Done();
        }
        return AfterForward(ctx, d, kind, peer, **forward);
      });
}

// A peer with no system remote desktop kind is a silent no-op.
Pending<Unit> launchSystemRemoteDesktop(QWidget* context, const RemoteDesktopDeps& d, const PeerInfo& peer) {
  const std::optional<RemoteDesktopKind> kind = systemRemoteDesktopKindFor(peer);
  if (!kind) return Done();
  return launchRemoteDesktop(context, d, *kind, peer);
}

// Shows the enabling guide before the first RDP launch. It counts as seen only once the user
// confirms it, so dismissing it starts nothing and brings it back next time.
Pending<Unit> launchRdpWithGuide(QWidget* context, const RemoteDesktopDeps& d, const PeerInfo& peer) {
  const std::optional<RemoteDesktopKind> kind = systemRemoteDesktopKindFor(peer);
  if (!kind || kind->protocol != "RDP") return Done();
  if (d.prefs.seenRdpConnectGuide()) return launchRemoteDesktop(context, d, *kind, peer);
  if (context == nullptr) return Done();
  QPointer<QWidget> ctx(context);
  return showRdpEnableGuide(context, Q(peer.displayName()))
      .Then([ctx, d, kind, peer](const Result<std::optional<bool>>& answer) {
        if (!answer.ok() || !answer->value_or(false)) return Done();
        (void)d.prefs.markRdpConnectGuideSeen();
        // Tested after the flag is set: the confirmation is kept even if the window has closed,
        // but nothing is launched.
        if (!ctx) return Done();
        return launchRemoteDesktop(ctx, d, *kind, peer);
      });
}

// Answers true once the file is in place. Unlike a launch it starts no client, so on success the
// forward stays open for whoever opens the file later.
Pending<bool> exportRdpFile(QWidget* context, const RemoteDesktopDeps& d, const RemoteDesktopKind& kind,
                            const PeerInfo& peer) {
  if (kind.protocol != "RDP" || context == nullptr) return Pending<bool>::Ready(false);
  Log().Info("export-rdp: begin peer=" + peer.displayName() + " peerId=" + peer.id + " target=" + kind.host + ":" +
             std::to_string(kind.port));
  QPointer<QWidget> ctx(context);
  return OpenForward(context, d, kind, "export-rdp: ")
      .Then([ctx, d, kind, peer](const Result<std::optional<PortForward>>& forward) -> Pending<bool> {
        if (!forward.ok() || !*forward) return Pending<bool>::Ready(false);
        if (!ctx) {
          CloseForward(d.halvern, (*forward)->token, "export-rdp: window gone, closing forward ");
          return Pending<bool>::Ready(false);
        }
        const int local = static_cast<int>((*forward)->localPort);
        const std::string key = kind.host + ":" + std::to_string(kind.port);
        Log().Info("export-rdp: forward " + key + " \u2192 127.0.0.1:" + std::to_string(local));
        const Result<std::filesystem::path> folder = d.rdpFolder();
        // A missing folder is turned into a failed write, so the one branch below logs it, closes
        // the forward and tells the user in both cases.
        const Result<RdpWrite> written =
            folder.ok() ? writeRdpFile(rdpFilePathIn(*folder, peer), "127.0.0.1:" + std::to_string(local))
                        : Result<RdpWrite>(folder.error());
        if (!written.ok()) {
          Log().Error("export-rdp: " + written.error().Message());
          CloseForward(d.halvern, (*forward)->token, "export-rdp: closing unused forward ");
          if (ctx) kit::showInfoSnackBar(ctx, "Couldn't write the .rdp file: " + Q(written.error().Message()));
          return Pending<bool>::Ready(false);
        }
        // kUntouched is reported as patched: in both cases the user's existing file was kept and
        // has the right address.
        const bool fresh = *written == RdpWrite::kFresh;
        // Reading *folder is valid here, because a successful write implies that the folder was
        // found.
        Log().Info(std::string("export-rdp: ") + (fresh ? "wrote" : "patched") + " " +
                   rdpFilePathIn(*folder, peer).string());
        if (ctx) {
          const QString name = Q(peer.displayName());
          kit::showInfoSnackBar(ctx, fresh ? remoteDesktopTexts(ctx).rdpExportedFresh(name)
                                           : remoteDesktopTexts(ctx).rdpExportedPatched(name));
        }
        // Stored so that the forward can be replayed, as the exported file names its local port.
        // The answer is true even if storing fails, since the file has been written.
        return d.prefs.addRdpForward(key, local).Then([](const Result<Unit>&) { return true; });
      });
}

}  // namespace velmora::remote_desktop
