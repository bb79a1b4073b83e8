// The viewer page's cost per video frame against a bare TextureWidget on
// the same source: 1080p frames announced at 60 per second into a 1000×680
// page (offscreen), each repainted. Prints ratio=<page / bare time per
// frame>; the goal is at most 1.2.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QPainter>

#include <functional>
#include <memory>

#include "app/bridge/halvern/halvern.h"
#include "app/bridge/halvern/testing/fake_channel_host.h"
#include "app/bridge/halvern/testing/scenarios.h"
#include "app/state/app_prefs.h"
#include "app/ui/desk/desk_stream_page.h"
#include "app/util/fake_ui_clock.h"
#include "app/util/pref_store.h"
#include "host/texture/texture_registry.h"
#include "host/texture/texture_source.h"
#include "host/texture/texture_widget.h"
#include "ratio_reporter.h"

namespace {

using namespace velmora;

// Two 1080p pictures taken in turn, as a decoder hands them out.
class FrameSource final : public texture::TextureSource {
 public:
  // Both pictures are painted up front, so the timed loop pays nothing for making them. The yellow
  // square sits at x = 0 in one and x = 200 in the other.
  FrameSource() {
    for (int i = 0; i < 2; ++i) {
      auto image = std::make_shared<QImage>(1920, 1080, QImage::Format_RGB32);
      image->fill(i == 0 ? 0xFF203040 : 0xFF405060);
      QPainter(image.get()).fillRect(200 * i, 100, 300, 300, Qt::yellow);
      frames_[i] = std::move(image);
    }
  }
  // Hands out a shared pointer, not a copy of the pixels, and alternates 0, 1, 0, 1, so two calls
  // in a row give different images.
  std::shared_ptr<const QImage> copyPixelBuffer() override { return frames_[next_++ % 2]; }
  void setDisplaySize(QSize) override {}

 private:
  std::shared_ptr<const QImage> frames_[2];
  int next_ = 0;
};

// Member order matters: id is initialised by registering source with registry, so both must be
// declared before it.
struct Bed {
  std::shared_ptr<texture::ManualTextureRegistry> registry = texture::ManualTextureRegistry::New();
  std::shared_ptr<FrameSource> source = std::make_shared<FrameSource>();
  int64_t id = registry->registerTexture(source);
};

// Each frame repaints what a new picture dirties: the picture's widget
// within the window.
void Paint(benchmark::State& state, QWidget& window, const std::function<QWidget*()>& picture, Bed& bed) {
  // Lets show() lay the widget out and mark it visible without putting a window on a screen.
  window.setAttribute(Qt::WA_DontShowOnScreen);
  window.resize(1000, 680);
  window.show();
  for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
  // Looked up only after the events have run, since layout must be settled before its position is
  // read below.
  QWidget* shown = picture();
  if (shown == nullptr) {
    state.SkipWithError("no picture");
    return;
  }
  // For the bare widget, picture and window are the same, so this is the full 1000x680. For the
  // page it is only the picture's rectangle, in window coordinates.
  const QRegion dirty(QRect(shown->mapTo(&window, QPoint(0, 0)), shown->size()));
  QImage target(window.size(), QImage::Format_RGB32);
  for (auto _ : state) {
    // The announcement is delivered by runPending on this thread, so each iteration handles one
    // new picture and then paints it, with no event loop in the timing.
    bed.registry->textureFrameAvailable(bed.id);
    bed.registry->runPending();
    // Passing the region's own top left as the target offset keeps the picture at its window
    // position in the target.
    window.render(&target, dirty.boundingRect().topLeft(), dirty);
  }
}

void BM_BareTextureWidget(benchmark::State& state) {
  Bed bed;
  texture::TextureWidget widget(bed.registry, bed.id);
  Paint(state, widget, [&widget] { return &widget; }, bed);
}

void BM_DeskStreamPage(benchmark::State& state) {
  Bed bed;
  bridge::testing::FakeChannelHost fake;
  fake.Open(5);
  bridge::Halvern::Attach(fake.host(), "");
  bridge::testing::DeskSession(fake);
  // Scripted before the page exists, so its connect request finds the answer. The textureId is the
  // bed's, which makes the page draw the same source as the bare widget.
  fake.Script("deskStreamConnect",
              {bridge::testing::FakeReply::Text(
                  "{\"ok\":true,\"sessionId\":1,\"textureId\":" + std::to_string(bed.id) +
                  ",\"width\":1920,\"height\":1080,\"platform\":\"linux\"}")});
  util::FakeUiClock clock;
  auto store = std::make_shared<util::MemoryPrefStore>();
  auto prefs = state::AppPrefs::load(store);
  // Window operations that do nothing; the size matches the one Paint gives the page.
  struct NoWindow final : desk::WindowOps {
    bool isFullScreen() const override { return false; }
    bool isMaximized() const override { return false; }
    bool setFullScreen(bool) override { return false; }
    void minimize() override {}
    void toggleMaximized() override {}
    void startMove() override {}
    void startResize(Qt::Edges) override {}
    QSize outerSize() const override { return {1000, 680}; }
    QPoint position() const override { return {}; }
    void resize(QSize) override {}
    void move(QPoint) override {}
    void setPreventClose(bool) override {}
    void close() override {}
  } window;
  {
    // The inner scope destroys the page before the bridge is detached below.
    desk::DeskStreamPage page({bridge::Halvern::instance(5), clock, *prefs, store, window, nullptr, bed.registry},
                              {"nodeb", "nodeb", "linux", 5}, {}, {});
    // Replies and Qt events are run in turn because handling one can queue the other; the page
    // needs several such steps to get from connecting to showing a picture.
    for (int i = 0; i < 10; ++i) {
      fake.RunPending();
      QCoreApplication::processEvents();
    }
    Paint(state, page, [&page] { return static_cast<QWidget*>(page.picture()); }, bed);
  }
  bridge::Halvern::Attach(nullptr, "");
}

// MinTime also becomes part of the benchmark's name, as "/min_time:1.000", and main looks the
// results up by that full name. Change both together.
BENCHMARK(BM_BareTextureWidget)->MinTime(1.0);
BENCHMARK(BM_DeskStreamPage)->MinTime(1.0);

}  // namespace

int main(int argc, char** argv) {
  // Must come before QApplication, which picks its platform plugin when constructed.
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  return halvern::bench::RunAndPrintRatio(argc, argv, "BM_DeskStreamPage/min_time:1.000", "BM_BareTextureWidget/min_time:1.000");
}
