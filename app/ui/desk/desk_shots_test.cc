// Screenshots of the viewer at both window sizes, in both themes and in
// English and Chinese: the letterboxed video, a reconnect countdown, the
// error panel, the key bar with sticky keys lit, a cursor shape and the
// fallback arrow. The video is a source of seven colour bars.
#include <gtest/gtest.h>

#include <QPainter>
#include <QVBoxLayout>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "app/ui/desk/desk_test_util.h"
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
    for (QSize size : {QSize(1000, 680), QSize(640, 480)}) {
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
          const QImage shot = kit::TakeShot(root, {"desk", state, size.width(), size.height(), b, lang});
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

}  // namespace
}  // namespace velmora::desk
