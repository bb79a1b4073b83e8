// Screenshots of the viewer at both window sizes, in both themes and in
// English and Chinese: the letterboxed video, a reconnect countdown, the
// error panel, the key bar with sticky keys lit, a cursor shape and the
// fallback arrow. The video is a source of seven colour bars.
#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QMenu>
#include <QPainter>
#include <QVBoxLayout>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/ui/desk/desk_stats_panel.h"
#include "app/ui/desk/desk_test_util.h"
#include "app/ui/desk/desk_transfers.h"
#include "app/ui/kit/screenshot_test_util.h"
#include "host/texture/texture_registry.h"
#include "host/texture/texture_source.h"

namespace velmora::desk {
namespace {

using bridge::testing::FakeReply;
using kit::Brightness;
using namespace std::chrono_literals;

constexpr QRgb kBars[] = {0xFFFFFFFF, 0xFFFFFF00, 0xFF00FFFF, 0xFF00FF00, 0xFFFF00FF, 0xFFFF0000, 0xFF0000FF};

class BarsSource final : public texture::TextureSource {
 public:
  BarsSource() {
    auto image = std::make_shared<QImage>(1920, 1080, QImage::Format_RGB32);
    QPainter p(image.get());
    for (int i = 0; i < 7; ++i) p.fillRect(QRect(i * 1920 / 7, 0, 1920 / 7 + 1, 1080), QColor::fromRgb(kBars[i]));
    image_ = std::move(image);
  }
  std::shared_ptr<const QImage> copyPixelBuffer() override { return image_; }
  void setDisplaySize(QSize) override {}

 private:
  std::shared_ptr<const QImage> image_;
};

// A black-edged white arrow of 32 × 32, its tip at (2, 2).
QImage ShapeImage() {
  QImage image(32, 32, QImage::Format_ARGB32);
  image.fill(Qt::transparent);
  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(QPen(Qt::black, 2));
  p.setBrush(QColor(255, 140, 0));
  p.drawPolygon(QPolygonF({QPointF(2, 2), QPointF(2, 28), QPointF(9, 21), QPointF(14, 30), QPointF(18, 28),
                           QPointF(13, 19), QPointF(23, 19)}));
  return image;
}

bool Near(QRgb a, QRgb b, int tolerance) {
  return std::abs(qRed(a) - qRed(b)) <= tolerance && std::abs(qGreen(a) - qGreen(b)) <= tolerance &&
         std::abs(qBlue(a) - qBlue(b)) <= tolerance;
}

struct DeskShotsTest : test::DeskPageFixture {
  std::shared_ptr<texture::ManualTextureRegistry> registry = texture::ManualTextureRegistry::New();
  std::shared_ptr<BarsSource> bars = std::make_shared<BarsSource>();
  int64_t texture = 0;
  std::vector<QSize> sizes = {QSize(1000, 680), QSize(640, 480)};
  kit::ShotName lastShot;

  DeskShotsTest() {
    textures = registry;
    texture = registry->registerTexture(bars);
    registry->runPending();
  }
  ~DeskShotsTest() override { registry->unregisterTexture(texture); }

  void ScriptSession() {
    fake.Script("deskStreamConnect",
                {FakeReply::Text(util::DumpJson({{"ok", true}, {"sessionId", 1}, {"textureId", texture},
                                                 {"width", 1920}, {"height", 1080}, {"platform", "linux"}}))});
  }

  // Each state set up on a fresh page, shot in every size, theme and language.
  void ShootAll(const QString& state, const std::function<void(DeskStreamPage&)>& setUp,
                const std::function<void(const QImage&, DeskStreamPage&)>& check = {}) {
    for (QSize size : sizes) {
      for (Brightness b : {Brightness::kLight, Brightness::kDark}) {
        for (const QString& lang : {QStringLiteral("en"), QStringLiteral("zh")}) {
          SCOPED_TRACE(state.toStdString() + " " + lang.toStdString());
          kit::ShotSetup setup(b, lang);
          QWidget root;
          setup.Install(&root);
          auto* col = new QVBoxLayout(&root);
          col->setContentsMargins(0, 0, 0, 0);
          DeskStreamPage* p = Make("linux", &root);
          col->addWidget(p);
          root.resize(size);
          root.setAttribute(Qt::WA_DontShowOnScreen);
          root.show();
          Run();
          setUp(*p);
          Run();
          lastShot = {"desk", state, size.width(), size.height(), b, lang};
          const QImage shot = kit::TakeShot(root, lastShot);
          if (check) check(shot, *p);
        }
      }
    }
  }
};

TEST_F(DeskShotsTest, LetterboxedVideo) {
  ScriptSession();
  ShootAll("video", [](DeskStreamPage&) {}, [](const QImage& shot, DeskStreamPage& p) {
    const QPoint body = p.videoArea()->mapTo(p.window(), QPoint(0, 0));
    EXPECT_EQ(shot.pixel(body + QPoint(4, 4)), 0xFF000000u);  // the bar above the picture
    const QRectF shown = *p.shownVideoRect();
    const QPoint centre = body + shown.center().toPoint();
    EXPECT_TRUE(Near(shot.pixel(centre), kBars[3], 6)) << std::hex << shot.pixel(centre);
  });
}

TEST_F(DeskShotsTest, ReconnectCountdown) {
  fake.Script("deskStreamConnect", {FakeReply::Text(R"({"ok":false,"error":"connection refused"})")});
  ShootAll("reconnecting", [this](DeskStreamPage& p) {
    Advance(2s);
    Advance(4s);  // the third attempt, 8 s away
    Advance(3s);
    EXPECT_EQ(p.state()._reconnectAttempts, 3);
    EXPECT_TRUE(p.countdownButton()->isVisibleTo(&p));
  });
}

TEST_F(DeskShotsTest, ErrorPanel) {
  fake.Script("deskStreamConnect", {FakeReply::Text(R"({"ok":false,"error":"connection refused"})")});
  ShootAll("error", [this](DeskStreamPage& p) {
    for (int s : {2, 4, 8, 16, 30, 30, 30, 30}) Advance(std::chrono::seconds(s));
    EXPECT_TRUE(p.errorPanel()->isVisibleTo(&p));
  });
}

TEST_F(DeskShotsTest, KeyBarWithStickyKeys) {
  ScriptSession();
  ShootAll("keybar", [](DeskStreamPage& p) {
    p._toggleKeyBar();
    p._toggleSticky(kUsageLeftCtrl);
    p._toggleSticky(kUsageLeftShift);
  }, [](const QImage&, DeskStreamPage& p) { EXPECT_TRUE(p.keyBar()->isVisibleTo(&p)); });
}

TEST_F(DeskShotsTest, CursorShapeAndFallbackArrow) {
  ScriptSession();
  const auto shape = [this](bool visible) {
    return [this, visible](DeskStreamPage& p) {
      util::Json e = {{"type", "cursor"}, {"session", 1}, {"ok", true}, {"have", true}, {"visible", visible},
                      {"id", 21},         {"w", 32},      {"h", 32},    {"hotX", 2},    {"hotY", 2},
                      {"data", test::PngBase64(ShapeImage())}};
      ASSERT_TRUE(fake.Emit(test::kToken, util::DumpJson(e)));
      Run();
      const QRectF shown = *p.shownVideoRect();
      p._handleEnter({0, PointerKind::kMouse, shown.center(), shown.center(), 0});
    };
  };
  ShootAll("cursor", shape(true), [](const QImage& shot, DeskStreamPage& p) {
    const QPoint at = p.videoArea()->mapTo(p.window(), p.shownVideoRect()->center().toPoint());
    EXPECT_TRUE(Near(shot.pixel(at + QPoint(4, 10)), 0xFFFF8C00, 40)) << std::hex << shot.pixel(at + QPoint(4, 10));
  });
  ShootAll("arrow", shape(false), [](const QImage& shot, DeskStreamPage& p) {
    const QPoint at = p.videoArea()->mapTo(p.window(), p.shownVideoRect()->center().toPoint());
    EXPECT_TRUE(Near(shot.pixel(at + QPoint(3, 8)), 0xFFFFFFFF, 12)) << std::hex << shot.pixel(at + QPoint(3, 8));
  });
}

// The viewer's panels and menus, at the sizes a desk window opens with.
struct DeskPanelShotsTest : DeskShotsTest {
  DeskPanelShotsTest() { sizes = {QSize(1000, 680), QSize(760, 620)}; }

  void ScriptHost(const std::string& platform) {
    fake.Script("deskStreamConnect",
                {FakeReply::Text(util::DumpJson({{"ok", true}, {"sessionId", 1}, {"textureId", texture},
                                                 {"width", 1920}, {"height", 1080}, {"platform", platform},
                                                 {"hostSvc", true}, {"audioSupported", true}, {"fileRecv", true},
                                                 {"fileRecvDir", "C:\\Users\\ada\\Downloads"}}))});
  }
};

TEST_F(DeskPanelShotsTest, TransfersCard) {
  ScriptHost("windows");
  const int64_t mib = 1024 * 1024;
  fake.Script("deskFileTransfersPoll",
              {FakeReply::Text(util::DumpJson(
                  {{"transfers",
                    {{{"id", "a"}, {"name", "holiday-video.mkv"}, {"status", "running"}, {"totalBytes", 64 * mib},
                      {"sentBytes", 12 * mib}, {"speedBps", 5 * mib}},
                     {{"id", "b"}, {"name", "notes.txt"}, {"status", "failed"}, {"error", "Access is denied."}},
                     {{"id", "c"}, {"name", "photos"}, {"isDir", true}, {"status", "done"}, {"filesTotal", 4},
                      {"filesDone", 4}}}}}))});
  ShootAll("transfers", [this](DeskStreamPage&) { Advance(std::chrono::milliseconds(500)); },
           [](const QImage& shot, DeskStreamPage& p) {
             FileTransfersCard* card = p.transfersCard();
             ASSERT_TRUE(card->isVisibleTo(&p));
             const QRect r = kit::RectIn(*p.window(), *card);
             EXPECT_EQ(r.left(), 12);
             // The failed row's status is red on the dark card.
             const QRect status = kit::RectIn(*p.window(), *card->rows()[1]->status());
             bool red = false;
             for (int x = status.left(); x <= status.right(); ++x) {
               red = red || Near(shot.pixel(x, status.center().y()), kTransferFailed, 60);
             }
             EXPECT_TRUE(red);
           });
}

TEST_F(DeskPanelShotsTest, StatsPanel) {
  ScriptHost("windows");
  fake.Script("deskStreamStats", {FakeReply::Text(util::DumpJson({{"ok", true},
                                                                  {"width", 1920},
                                                                  {"height", 1080},
                                                                  {"captureSource", "dxgi"},
                                                                  {"hdr", true},
                                                                  {"transport", "udprelay"},
                                                                  {"node", "region fra-1"},
                                                                  {"fps", 59.9},
                                                                  {"bitrate", 9500},
                                                                  {"targetBitrate", 10000000},
                                                                  {"rtt", 23},
                                                                  {"uptime", 3725},
                                                                  {"loss", 3},
                                                                  {"missed", 1}}))});
  ShootAll("stats", [this](DeskStreamPage& p) {
    Advance(std::chrono::seconds(1));
    ASSERT_TRUE(ChooseMenuEntry(TitleActionOf(p, "deskActionMore"), "stats"));
  }, [](const QImage& shot, DeskStreamPage& p) {
    ASSERT_TRUE(p.statsPanel()->isVisibleTo(&p));
    // The bitrate near its target is orange.
    const QRect bitrate = kit::RectIn(*p.window(), *p.statsPanel()->lineLabels()[4]);
    bool orange = false;
    for (int x = bitrate.left(); x <= bitrate.right(); ++x) {
      orange = orange || Near(shot.pixel(x, bitrate.center().y()), kStatsAccent, 60);
    }
    EXPECT_TRUE(orange);
  });
}

TEST_F(DeskPanelShotsTest, MoreMenu) {
  ScriptHost("windows");
  ShootAll("more-menu", [this](DeskStreamPage& p) { ASSERT_NE(OpenMenu(TitleActionOf(p, "deskActionMore")), nullptr); },
           [this](const QImage& shot, DeskStreamPage& p) {
             QMenu* menu = nullptr;
             for (QMenu* m : p.findChildren<QMenu*>()) {
               if (m->isVisible()) menu = m;
             }
             ASSERT_NE(menu, nullptr);
             // The menu is a window of its own: drawn into the page's picture where it opened.
             QImage composed = shot;
             QPainter painter(&composed);
             painter.drawImage(p.window()->mapFromGlobal(menu->pos()), menu->grab().toImage());
             painter.end();
             EXPECT_TRUE(composed.save(QDir(kit::ShotsDir()).filePath(kit::ShotFileName(lastShot))));
             menu->hide();
             Run();
           });
}

TEST_F(DeskPanelShotsTest, FullScreenToolbar) {
  ScriptHost("darwin");
  ShootAll("fullscreen-toolbar", [this](DeskStreamPage& p) {
    window.fullScreen = true;
    p.onWindowEnterFullScreen();
    p._armToolbar();
    Advance(std::chrono::milliseconds(260));
    // The bar slides in on Qt's own clock; the guard is 3 s, it needs 180 ms.
    QElapsedTimer guard;
    guard.start();
    while (p.titleBar()->y() != 0 && guard.elapsed() < 3000) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    EXPECT_EQ(p.titleBar()->y(), 0) << "after " << guard.elapsed() << " ms";
  }, [](const QImage&, DeskStreamPage& p) {
    EXPECT_TRUE(p.state()._toolbarVisible);
    EXPECT_EQ(p.titleBar()->parentWidget(), p.videoArea()->parentWidget());
  });
}

}  // namespace
}  // namespace velmora::desk
