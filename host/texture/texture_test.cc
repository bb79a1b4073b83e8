#include <gtest/gtest.h>

#include <QColor>
#include <QImage>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "host/texture/texture_registry.h"
#include "host/texture/texture_widget.h"

namespace velmora::texture {
namespace {

class StillSource final : public TextureSource {
 public:
  explicit StillSource(QImage image) : image_(std::make_shared<const QImage>(std::move(image))) {}
  std::shared_ptr<const QImage> copyPixelBuffer() override { return image_; }
  void setDisplaySize(QSize size) override {
    halvern::MutexLock l(mu_);
    told_.push_back(size);
  }
  std::vector<QSize> told() {
    halvern::MutexLock l(mu_);
    return told_;
  }

 private:
  const std::shared_ptr<const QImage> image_;
  halvern::Mutex mu_;
  std::vector<QSize> told_ HV_GUARDED_BY(mu_);
};

QImage Filled(QSize size, QColor colour) {
  QImage image(size, QImage::Format_RGB32);
  image.fill(colour);
  return image;
}

TEST(TextureRegistryTest, IdsAreNewAndAnnouncementsCoalescePerRepaint) {
  auto registry = ManualTextureRegistry::New();
  auto still = std::make_shared<StillSource>(QImage());
  const int64_t a = registry->registerTexture(still);
  const int64_t b = registry->registerTexture(still);
  EXPECT_GE(a, 1);
  EXPECT_NE(a, b);
  std::vector<int64_t> emitted;
  QObject::connect(registry.get(), &TextureRegistry::frameAvailable, [&](int64_t id) { emitted.push_back(id); });

  std::thread producer([&] {
    for (int i = 0; i < 50; ++i) registry->textureFrameAvailable(a);
    registry->textureFrameAvailable(b);
    registry->textureFrameAvailable(99);  // never registered
  });
  producer.join();
  registry->runPending();
  EXPECT_EQ(emitted, (std::vector<int64_t>{a, b}));

  registry->unregisterTexture(a);
  registry->textureFrameAvailable(a);
  registry->textureFrameAvailable(b);
  registry->runPending();
  EXPECT_EQ(emitted, (std::vector<int64_t>{a, b, b}));
  EXPECT_EQ(registry->size(), 1u);
  EXPECT_FALSE(registry->source(a));
  EXPECT_TRUE(registry->source(b));
  EXPECT_NE(registry->registerTexture(still), a);  // ids are not reused
  still.reset();
  EXPECT_FALSE(registry->source(b));  // the owner let go
}

TEST(TextureWidgetTest, DrawsLetterboxedAndTellsTheFittedSize) {
  auto registry = ManualTextureRegistry::New();
  auto source = std::make_shared<StillSource>(Filled(QSize(200, 100), QColor(0x20, 0xa0, 0x40)));
  const int64_t id = registry->registerTexture(source);
  TextureWidget widget(registry, id);
  widget.resize(400, 400);
  const QImage shot = widget.grab().toImage();
  EXPECT_EQ(QColor(shot.pixel(200, 200)), QColor(0x20, 0xa0, 0x40));
  EXPECT_EQ(QColor(shot.pixel(200, 20)), QColor(Qt::black));   // bar above
  EXPECT_EQ(QColor(shot.pixel(200, 380)), QColor(Qt::black));  // bar below
  ASSERT_FALSE(source->told().empty());
  EXPECT_EQ(source->told().back(), QSize(400, 200));
  EXPECT_EQ(TextureWidget::Fit(QSize(1280, 720), QRect(0, 0, 100, 300)), QRect(0, 122, 100, 56));
}

}  // namespace
}  // namespace velmora::texture
