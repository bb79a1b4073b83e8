// File: app/ui/settings/settings_test_util.h (tests only; header-only)
//
// The settings screens over a scripted engine (FakeChannelHost): a
// connection whose status the test sets, the real MappingForwards over the
// same engine, preferences in memory, a fake clock for the notices and a
// root widget with the texts and a notice host.
#pragma once

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/bridge/halvern/halvern.h"
#include "app/bridge/halvern/testing/fake_channel_host.h"
#include "app/state/app_prefs.h"
#include "app/ui/kit/confirm_dialog.h"
#include "app/ui/kit/notice_host.h"
#include "app/ui/kit/screenshot_test_util.h"
#include "app/ui/settings/feature_deps.h"
#include "app/ui/settings/mapping_forwards.h"
#include "app/util/fake_ui_clock.h"
#include "app/util/pref_store.h"
#include "app/util/test_wait.h"

namespace velmora::settings {

using bridge::testing::FakeChannelHost;
using bridge::testing::FakeReply;
using halvern::Result;
using util::Pending;
using util::Unit;

// The constructor opens this token on the fake engine and halvern() looks its instance up by it,
// so both must use the same value.
inline constexpr int64_t kToken = 0;

// The public fields are what the overrides hand back. Writing one directly tells no listener, so a
// test that changes exitName, for example, calls Notify() afterwards; SetRunning notifies by
// itself.
class FakeConnection final : public FeatureConnection {
 public:
  bridge::TunnelStatus statusDoc;
  bool applied = false;
  std::optional<std::string> exitName;
  std::optional<std::string> approveError;
  int approvals = 0;
  std::optional<std::string> logoutError;
  int logouts = 0;

  void SetRunning(bool on, bool featuresApplied = true) {
    statusDoc.state = on ? bridge::TunnelState::running : bridge::TunnelState::stopped;
    // Raised on each call, so two calls with the same state still give two different status
    // documents.
    statusDoc.eventSeq++;
    // Features count as applied only on a running tunnel: SetRunning(false) leaves this false
    // although the second argument defaults to true.
    applied = on && featuresApplied;
    NotifyListeners();
  }
  const bridge::TunnelStatus& status() const override { return statusDoc; }
  bool featuresApplied() const override { return applied; }
  std::optional<std::string> exitNodeName() const override { return exitName; }
  Pending<std::optional<std::string>> approveOwnExitRoutes() override {
    ++approvals;
    // Already complete when it returns, with approveError as the test left it; unless set, that is
    // an empty optional.
    return Pending<std::optional<std::string>>::Ready(approveError);
  }
  Pending<std::optional<std::string>> logout() override {
    ++logouts;
    return Pending<std::optional<std::string>>::Ready(logoutError);
  }
  void Notify() { NotifyListeners(); }
};

class SettingsTest : public ::testing::Test {
 protected:
  SettingsTest()
      : store_(std::make_shared<util::MemoryPrefStore>()), prefs_(state::AppPrefs::load(store_)),
        log_(true, [this](std::string_view line) { logLines_.emplace_back(line); }) {
    // The order matters: the host is attached first, then the token is opened, and only then is
    // the MappingForwards built, since it takes the instance that halvern() finds for that token.
    bridge::Halvern::Attach(fake_.host(), "http://control.test");
    fake_.Open(kToken);
    forwards_ = std::make_unique<MappingForwards>(
        halvern(), *prefs_, connection_,
        [this] {
          // Counts the prune requests and answers at once, so a test checks prunes_ instead of
          // waiting. The time source below it returns the same stamp at each call.
          ++prunes_;
          return Pending<Unit>::Ready(Unit());
        },
        [] { return util::Timestamp{1900000000LL * 1000000, true}; });
  }
  // Before any fixture's members go: the widgets listen to them.
  void TearDown() override {
    root_.reset();
    Pump();
  }
  ~SettingsTest() override {
    // The forwards were built over the attached engine, so they go first. The host is then
    // detached here, while fake_, which owns it, still exists.
    forwards_.reset();
    bridge::Halvern::Attach(nullptr, "");
  }

  bridge::Halvern& halvern() { return bridge::Halvern::instance(kToken); }
  // Needs Mount or UseTexts to have run, because setup_ is null until then. The two lambdas read
  // detected_ and openOk_ when they are called, so a test may change either after the widget is
  // built.
  FeatureDeps Deps() {
    return {connection_, *forwards_, halvern(), *prefs_, setup_->texts(), log_,
            [this] { return Pending<std::vector<util::LocalSubnet>>::Ready(detected_); },
            [this](const QUrl& url) {
              opened_.push_back(url.toString().toStdString());
              return openOk_;
            }};
  }
  // A root of that size with the texts, a notice host and the widget that
  // make makes.
  template <typename W, typename Make>
  W* Mount(Make make, int width = 760, int height = 620, kit::Brightness b = kit::Brightness::kLight,
           const char* language = "en") {
    // The assignment destroys an earlier root while its own setup_ is still alive; setup_ is
    // replaced on the next line.
    root_ = std::make_unique<QWidget>();
    setup_ = std::make_unique<kit::ShotSetup>(b, language);
    setup_->Install(root_.get());
    kit::NoticeHost::Install(root_.get(), &clock_);
    auto* layout = new QVBoxLayout(root_.get());
    layout->setContentsMargins(0, 0, 0, 0);
    // Lets show() lay the tree out and mark it visible without putting a window on the screen.
    root_->setAttribute(Qt::WA_DontShowOnScreen);
    root_->resize(width, height);
    // Runs after the texts and the notice host are in place, so make may call Deps().
    W* w = make();
    layout->addWidget(w);
    root_->show();
    Pump();
    return w;
  }
  // Texts for deps made before a mount.
  void UseTexts(kit::Brightness b = kit::Brightness::kLight, const char* language = "en") {
    setup_ = std::make_unique<kit::ShotSetup>(b, language);
  }
  void Pump() {
    // A reply can queue a callback that makes the next call, so one round is not enough. Ten
    // rounds bound the loop; a longer chain needs another Pump().
    for (int i = 0; i < 10; ++i) {
      fake_.RunPending();
      util::RunQueued();
    }
  }
  template <typename T = QAbstractButton>
  T* Find(const QString& name) const {
    // Null when no child has both that type and that name, so callers check before they click.
    return root_->findChild<T*>(name);
  }
  // The notice shown, or "".
  std::string Notice() const {
    kit::NoticeHost* host = kit::NoticeHost::Of(root_.get());
    if (host == nullptr || host->current() == nullptr) return "";
    std::string text;
    // Label texts are joined without a separator, and the caption of an action button is not among
    // them, since a button is no QLabel.
    for (QLabel* l : host->current()->findChildren<QLabel*>()) {
      if (!l->text().isEmpty()) text += l->text().toStdString();
    }
    return text;
  }
  // The open confirmation dialog, answered yes or no.
  bool Answer(bool yes) {
    // The dialog is a window of its own and not found under root_, hence the search through the
    // top-level widgets. The first visible one is answered; false means that none was open.
    for (QWidget* w : QApplication::topLevelWidgets()) {
      auto* d = qobject_cast<kit::ConfirmDialog*>(w);
      if (d == nullptr || !d->isVisible()) continue;
      (yes ? d->confirmButton() : d->cancelButton())->click();
      Pump();
      return true;
    }
    return false;
  }
  std::vector<std::string> Methods() const {
    std::vector<std::string> out;
    for (const auto& c : fake_.calls()) out.push_back(c.method);
    return out;
  }

  // Declaration order is part of the set-up: store_ comes before prefs_, which loads from it, and
  // logLines_ before log_, which writes to it. Members go in reverse, so root_ and setup_ would be
  // the first to be destroyed.
  FakeChannelHost fake_;
  FakeConnection connection_;
  std::shared_ptr<util::MemoryPrefStore> store_;
  std::unique_ptr<state::AppPrefs> prefs_;
  util::FakeUiClock clock_;
  std::vector<std::string> logLines_;
  util::Logger log_;
  std::unique_ptr<MappingForwards> forwards_;
  std::vector<util::LocalSubnet> detected_;
  std::vector<std::string> opened_;
  bool openOk_ = true;
  int prunes_ = 0;
  std::unique_ptr<kit::ShotSetup> setup_;
  std::unique_ptr<QWidget> root_;
};

}  // namespace velmora::settings
