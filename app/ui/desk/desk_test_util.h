// File: app/ui/desk/desk_test_util.h
//
// For the viewer's tests: a page on a FakeChannelHost engine with the
// scripted desk session, a fake clock, in-memory preferences and a fake
// window; helpers that run the GUI thread and read back what the page sent.
#pragma once

#include <gtest/gtest.h>

#include <QBuffer>
#include <QCoreApplication>
#include <QImage>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "app/bridge/halvern/halvern.h"
#include "app/bridge/halvern/testing/fake_channel_host.h"
#include "app/bridge/halvern/testing/scenarios.h"
#include "app/state/app_prefs.h"
#include "app/ui/desk/desk_stream_page.h"
#include "app/util/fake_ui_clock.h"
#include "app/util/json_strict.h"
#include "app/util/pref_store.h"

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
