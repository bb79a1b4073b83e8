/*
 * Runs an update from check to hand-over. The automatic check first passes its gates (preference,
 * package kind, age of the last check) and then joins the flow that the manual check starts
 * directly. That flow asks the controller, offers the release, downloads and stages it, and gives
 * the archive to the host. The controller's phase, error and staged path carry the state between
 * these steps, so a declined, failed or refused update resets it before completing. The callbacks
 * share one `Flow`, which keeps the resolved functions alive across the asynchronous steps.
 */
#include "app/ui/update/update_flow.h"

#include <QPointer>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "app/bridge/halvern/errors.h"
#include "app/l10n/app_localizations.h"
#include "app/ui/kit/notice_host.h"
#include "app/ui/update/update_dialogs.h"

namespace velmora::update {
namespace {

using halvern::Result;

// deps with every default filled in.
struct Flow {
  UpdateController& controller;
  bridge::Halvern& halvern;
  util::UiClock& clock;
  std::function<QDateTime()> now;
  std::function<void()> closeAllSubWindows;
  std::function<void(int)> exit;
  bool packaged;
};

// The controller, host and clock are held by reference and must outlive the flow; the default
// clock is static for that reason. The default exit is `std::quick_exit`, which runs neither
// static destructors nor atexit handlers.
std::shared_ptr<const Flow> Resolve(const UpdateFlowDeps& d) {
  static util::QtUiClock qt_clock;
  return std::make_shared<const Flow>(Flow{
      d.controller ? *d.controller : UpdateController::instance(),
      d.halvern ? *d.halvern : bridge::Halvern::instance(0),
      d.clock ? *d.clock : static_cast<util::UiClock&>(qt_clock),
      d.now ? d.now : [] { return QDateTime::currentDateTime(); },
      d.closeAllSubWindows ? d.closeAllSubWindows : [] {},
      d.exit ? d.exit : [](int code) { std::quick_exit(code); },
      (d.installKind ? d.installKind() : runningInstallKind()) == InstallKind::debianPackage,
  });
}

const l10n::AppLocalizations& Texts(const QWidget* w) { return *l10n::AppLocalizations::of(w); }

// The host says why it would not install (no installed release, no helper
// running, the helper's own refusal): that reason, not a guess at one.
QString RefusalText(const l10n::AppLocalizations& t, const halvern::Error& refused) {
  const auto* channel = halvern::As<bridge::ChannelError>(refused);
  if (channel == nullptr || channel->message.empty()) return t.updateServiceTooOld();
  return t.updateFailed() + QStringLiteral(": ") + QString::fromStdString(channel->message);
}

// Completes `done` only when the update fails or is refused. After an accepted hand-over the
// process exits, so the caller's pending stays open.
void DownloadAndApply(QPointer<QWidget> ctx, std::shared_ptr<const Flow> f, util::Completer<util::Unit> done) {
  ProgressDialog::Run(ctx, f->controller).Then(ctx, [ctx, f, done](auto) {
    UpdateController& c = f->controller;
    // The dialog closes both after staging and after "Later", so the controller tells the two
    // apart.
    if (c.phase() == UpdatePhase::failed || !c.stagedPath()) {
      c.reset();
      return done(util::Unit());
    }
    f->halvern.performUpdate(findStagedApp(*c.stagedPath()), ctx, [ctx, f, done](halvern::Error refused) {
      if (refused) {
        if (ctx) kit::showErrorSnackBar(ctx, RefusalText(Texts(ctx), refused));
        f->controller.reset();
        return done(util::Unit());
      }
      f->closeAllSubWindows();
      f->clock.After(kExitAfterHandOver, [f] { f->exit(0); });
    });
  });
}

}  // namespace

// Directory order is unspecified, so with two signed archives either may be returned. A folder
// that cannot be opened sets `ec` and skips the loop; the fallback path is not checked for
// existence.
std::string findStagedApp(const std::string& staging) {
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(staging, ec)) {
    const std::string path = e.path().string();
    if (path.ends_with(".tar.zst") && e.is_regular_file(ec) && std::filesystem::is_regular_file(path + ".sig", ec)) {
      return path;
    }
  }
  return staging + "/velmora.tar.zst";
}

void maybeAutoCheckOnLaunch(QWidget* context, state::AppPrefs& prefs, const UpdateFlowDeps& deps) {
  if (!prefs.updateAutoCheckEnabled()) return;
  const std::shared_ptr<const Flow> f = Resolve(deps);
  if (f->packaged) return;
  const QDateTime now = f->now();
  // Empty or unreadable text gives an invalid time, which makes the check due. The text has no UTC
  // offset, so it is read as local time, like `now`.
  const QDateTime last = QDateTime::fromString(QString::fromStdString(prefs.updateLastCheckAt()), Qt::ISODateWithMs);
  // A time in the future also counts as recent.
  if (last.isValid() && last.secsTo(now) < kAutoCheckEvery.count()) return;
  // Stored first: a check that fails still counts.
  (void)prefs.setUpdateLastCheckAt(now.toString("yyyy-MM-ddTHH:mm:ss.zzz").toStdString());
  if (context) (void)startUpdateFlow(context, false, prefs, deps);
}

// `prefs` is captured by reference and must outlive the check.
util::Pending<util::Unit> startUpdateFlow(QWidget* context, bool manual, state::AppPrefs& prefs,
                                          const UpdateFlowDeps& deps) {
  const std::shared_ptr<const Flow> f = Resolve(deps);
  if (f->packaged) {
    if (manual && context) return PackageManagerDialog::Show(context);
    return util::Pending<util::Unit>::Ready(util::Unit());
  }
  util::Completer<util::Unit> done;
  QPointer<QWidget> ctx(context);
  f->controller.checkForUpdate().Then(context, [ctx, f, manual, &prefs, done](Result<bool> available) {
    UpdateController& c = f->controller;
    if (!ctx) return;
    // A failed check counts as no offer here; the phase tells it from "up to date" below.
    if (available.value_or(false)) {
      if (manual || !UpdateController::isIgnored(c.offeredVersion(), prefs.updateIgnoredVersion())) {
        NewVersionDialog::Ask(ctx, c, prefs, manual).Then(ctx, [ctx, f, done](Result<bool> yes) {
          if (yes.value_or(false) && ctx) return DownloadAndApply(ctx, f, done);
          f->controller.reset();
          done(util::Unit());
        });
        // The open dialog still needs the controller's offer, so the reset below must not run yet.
        return;
      }
    } else if (manual) {
      const l10n::AppLocalizations& t = Texts(ctx);
      if (c.phase() == UpdatePhase::failed) {
        kit::showErrorSnackBar(ctx, c.error() ? QString::fromStdString(*c.error()) : t.updateFailed());
      } else {
        kit::showInfoSnackBar(ctx, t.updateUpToDate());
      }
    }
    // An ignored version in an automatic check also ends here, without a notice.
    c.reset();
    done(util::Unit());
  });
  return done.pending();
}

}  // namespace velmora::update
