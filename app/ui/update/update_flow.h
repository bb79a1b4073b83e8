// File: app/ui/update/update_flow.h
//
// The user's side of an update: the check when the home page opens (at
// most every four hours), the manual check of the settings page, the
// dialogs, and the hand-over of the staged archive to the app host, after
// which the app closes its child windows and exits so that the helper can
// install the release and start it. Each function takes the widget that
// started it and stops quietly once that widget is gone. A copy that the
// system's package manager updates (install_kind.h) checks nothing: the
// automatic check does not run, and the manual one says where updates come
// from.
#pragma once

#include <QDateTime>
#include <QWidget>
#include <functional>
#include <string>

#include "app/bridge/halvern/halvern.h"
#include "app/services/update/install_kind.h"
#include "app/services/update/update_controller.h"
#include "app/state/app_prefs.h"
#include "app/util/pending.h"
#include "app/util/ui_clock.h"

namespace velmora::update {

inline constexpr std::chrono::seconds kAutoCheckEvery{4 * 60 * 60};
inline constexpr std::chrono::milliseconds kExitAfterHandOver{200};

struct UpdateFlowDeps {
  UpdateController* controller = nullptr;  // none: UpdateController::instance()
  bridge::Halvern* halvern = nullptr;      // none: the main window's
  util::UiClock* clock = nullptr;          // none: Qt's timers
  std::function<QDateTime()> now;          // local time; none: the system's
  // Hides every child window before the app exits.
  std::function<void()> closeAllSubWindows;
  // Ends the process with the code, without disconnecting; none: at once.
  std::function<void(int)> exit;
  // Who updates this copy; none: runningInstallKind().
  std::function<InstallKind()> installKind;
};

// The automatic check (from the home page, once, after its first frame).
void maybeAutoCheckOnLaunch(QWidget* context, state::AppPrefs& prefs, const UpdateFlowDeps& deps = {});
// One whole update flow; completes when it ends without ending the process.
util::Pending<util::Unit> startUpdateFlow(QWidget* context, bool manual, state::AppPrefs& prefs,
                                          const UpdateFlowDeps& deps = {});
// The archive to install in a staging folder: the first ".tar.zst" with a
// ".sig" beside it, else <staging>/velmora.tar.zst.
std::string findStagedApp(const std::string& staging);

}  // namespace velmora::update
