// File: app/ui/desk/desk_test_util.h
//
// For the viewer's tests: a page on a FakeChannelHost engine with the
// scripted desk session, a fake clock, in-memory preferences and a fake
// window; helpers that run the GUI thread and read back what the page sent.
#pragma once

#include <gtest/gtest.h>

#include <QBuffer>
#include <QCoreApplication>
#include <QFrame>
#include <QImage>
#include <QLabel>
#include <QPushButton>
#include <QMenu>
#include <QToolButton>
#include <QStringList>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "app/bridge/halvern/halvern.h"
#include "app/bridge/halvern/testing/fake_channel_host.h"
#include "app/bridge/halvern/testing/scenarios.h"
#include "app/state/app_prefs.h"
#include "app/ui/desk/desk_parts.h"
#include "app/ui/kit/notice_host.h"
#include "app/ui/desk/desk_stream_page.h"
#include "app/util/fake_ui_clock.h"
#include "app/util/json_strict.h"
#include "app/util/pref_store.h"

// Texts in failures as text, not as UTF-16 units.
inline void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }

namespace velmora::desk::test {

class FakeWindow final : public WindowOps {
 public:
  bool fullScreen = false, maximized = false, refuseFullScreen = false, preventClose = false;
  int closes = 0, moves = 0;
  std::vector<Qt::Edges> resizes;
  QSize size{1000, 680};
  QPoint pos{220, 110};

  bool isFullScreen() const override { return fullScreen; }
  bool isMaximized() const override { return maximized; }
  bool setFullScreen(bool on) override {
    if (refuseFullScreen) return false;
    fullScreen = on;
    return true;
  }
  void minimize() override {}
  void toggleMaximized() override { maximized = !maximized; }
  void startMove() override { moves++; }
  void startResize(Qt::Edges edges) override { resizes.push_back(edges); }
  QSize outerSize() const override { return size; }
  QPoint position() const override { return pos; }
  void resize(QSize s) override { size = s; }
  void move(QPoint p) override { pos = p; }
  void setPreventClose(bool on) override { preventClose = on; }
  void close() override { closes++; }
};

inline constexpr int64_t kToken = 5;

// A cursor shape as the engine sends it.
inline std::string PngBase64(const QImage& image) {
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "PNG");
  return bytes.toBase64().toStdString();
}

struct DeskPageFixture : ::testing::Test {
  bridge::testing::FakeChannelHost fake;
  util::FakeUiClock clock;
  std::shared_ptr<util::MemoryPrefStore> store = std::make_shared<util::MemoryPrefStore>();
  std::unique_ptr<state::AppPrefs> prefs = state::AppPrefs::load(store);
  FakeWindow window;
  std::function<util::Pending<std::optional<std::string>>()> relay = [] {
    return util::Pending<std::optional<std::string>>::Ready(std::optional<std::string>());
  };
  std::shared_ptr<texture::TextureRegistry> textures;
  LocalLocks locks;
  std::vector<std::tuple<QSizeF, QSizeF, int64_t>> fits;
  int systemClients = 0;
  // The desk window is the active one unless a test says otherwise.
  bool windowActive = true;
  // What the file picker answers.
  QStringList picked;
  QString downloads;
  std::vector<QString> revealed;
  std::unique_ptr<DeskStreamPage> page;

  DeskPageFixture() {
    fake.Open(kToken);
    bridge::Halvern::Attach(fake.host(), "");
    bridge::testing::DeskSession(fake);
  }
  ~DeskPageFixture() override {
    page.reset();
    Run();
    bridge::Halvern::Attach(nullptr, "");
  }

  DeskStreamPage& Open(const std::string& os = "linux", QSize size = {1000, 680}) {
    page.reset(Make(os, nullptr));
    page->resize(size);
    page->show();
    Run();
    return *page;
  }

  // A page under parent, which owns it (for a root that carries the texts).
  DeskStreamPage* Make(const std::string& os, QWidget* parent) {
    DeskStreamPageDeps deps{bridge::Halvern::instance(kToken), clock, *prefs, store, window, relay, textures,
                            [this] { return locks; }};
    deps.windowActive = [this] { return windowActive; };
    deps.pickFiles = [this](QWidget*) { return util::Pending<QStringList>::Ready(picked); };
    deps.downloadsDir = [this] { return downloads; };
    deps.reveal = [this](const QString& path) { revealed.push_back(path); };
    return new DeskStreamPage(
        deps, DeskPeer{"nodeb", "nodeb", os, kToken}, [this] { systemClients++; },
        [this](QSizeF content, QSizeF video, int64_t sid) { fits.emplace_back(content, video, sid); }, parent);
  }

  // Runs the GUI thread's work and the engine's replies until both are idle.
  void Run() {
    for (int i = 0; i < 12; ++i) {
      fake.RunPending();
      QCoreApplication::processEvents();
    }
  }
  void Advance(std::chrono::milliseconds by) {
    clock.Advance(by);
    Run();
  }

  // A button of the title bar by its name; nullptr when it is not shown.
  static QWidget* TitleActionOf(const DeskStreamPage& p, const QString& name) {
    for (QWidget* w : p.titleBar()->actions()) {
      if (w->objectName() == name) return w;
    }
    return nullptr;
  }
  QWidget* TitleAction(const QString& name) const { return TitleActionOf(*page, name); }
  std::vector<QString> TitleActionNames() const {
    std::vector<QString> names;
    for (QWidget* w : page->titleBar()->actions()) names.push_back(w->objectName());
    return names;
  }
  // Opens a bar menu; the menu shown, or nullptr.
  QMenu* OpenMenu(QWidget* button) {
    auto* b = qobject_cast<QToolButton*>(button);
    if (b == nullptr) return nullptr;
    b->click();
    for (QMenu* m : b->findChildren<QMenu*>()) {
      if (m->isVisible()) return m;
    }
    return nullptr;
  }
  // The values of a bar menu's entries that can be chosen, in order; the
  // menu is closed again.
  std::vector<QString> MenuValues(QWidget* button) {
    std::vector<QString> values;
    QMenu* menu = OpenMenu(button);
    if (menu == nullptr) return values;
    for (QAction* a : menu->actions()) {
      if (a->isEnabled() && a->data().isValid()) values.push_back(a->data().toString());
    }
    menu->hide();
    Run();
    return values;
  }
  // Chooses the entry of that value; false when the menu has none.
  bool ChooseMenuEntry(QWidget* button, const QString& value) {
    QMenu* menu = OpenMenu(button);
    if (menu == nullptr) return false;
    for (QAction* a : menu->actions()) {
      if (a->data().toString() == value) {
        a->trigger();
        Run();
        return true;
      }
    }
    menu->hide();
    Run();
    return false;
  }

  // The text of the notice on screen ("" for none) and its role
  // ("notice-info" or "notice-error").
  QString NoticeText() const {
    kit::NoticeHost* host = kit::NoticeHost::Of(page.get());
    QFrame* notice = host ? host->current() : nullptr;
    QLabel* label = notice ? notice->findChild<QLabel*>() : nullptr;
    return label ? label->text() : QString();
  }
  QString NoticeRole() const {
    kit::NoticeHost* host = kit::NoticeHost::Of(page.get());
    return host && host->current() ? host->current()->property("kitRole").toString() : QString();
  }
  QPushButton* NoticeAction() const {
    kit::NoticeHost* host = kit::NoticeHost::Of(page.get());
    return host && host->current() ? host->current()->findChild<QPushButton*>("kitNoticeAction") : nullptr;
  }
  void ClearNotice() {
    if (kit::NoticeHost* host = kit::NoticeHost::Of(page.get())) host->Clear();
  }

  size_t Calls(const std::string& method) const { return fake.CallsOf(method).size(); }

  // The "hid." input messages sent since the last call (control messages
  // such as the quality tier are left out).
  std::vector<util::Json> Sent() {
    std::vector<util::Json> out;
    const auto calls = fake.CallsOf("deskStreamSendInput");
    for (size_t i = seen_; i < calls.size(); ++i) {
      util::Json m = util::Json::parse(channel::Text(calls[i].arguments, "msgJSON"));
      if (m.value("t", "").rfind("hid.", 0) == 0) out.push_back(std::move(m));
    }
    seen_ = calls.size();
    return out;
  }

 private:
  size_t seen_ = 0;
};

}  // namespace velmora::desk::test
