/*
 * Runs the renderer together with a real TextureWidget and with threads that overlap. The first
 * test follows a picture from Submit through the pooled image to the widget's pixels and compares
 * them with ffmpeg's own rendering of the same frame. The second lets decoding, reading and
 * teardown run at once. Both use a ManualTextureRegistry, whose posted work has to be run
 * explicitly.
 */
#include <gtest/gtest.h>

#include <QColor>
#include <QDir>
#include <QImage>
#include <atomic>
#include <cstdio>
#include <thread>

#include "host/halvern/desk/render/clip_test_util.h"
#include "host/halvern/desk/render/session_renderer.h"
#include "host/texture/texture_widget.h"
#include "build_paths.h"

namespace velmora::desk {
namespace {

using texture::ManualTextureRegistry;

// The mean colour of the 9×9 block around (x, y).
QColor Mean(const QImage& image, int x, int y) {
  // Averages 81 pixels, which evens out compression noise and small scaling differences. The point
  // must lie at least 4 pixels inside the image on every side.
  int r = 0, g = 0, b = 0, n = 0;
  for (int dy = -4; dy <= 4; ++dy) {
    for (int dx = -4; dx <= 4; ++dx, ++n) {
      const QColor c(image.pixel(x + dx, y + dy));
      r += c.red();
      g += c.green();
      b += c.blue();
    }
  }
  return QColor(r / n, g / n, b / n);
}

// ffmpeg's own picture of the clip's second frame at `size`.
QImage ReferenceFrame(const std::string& source, QSize size) {
  hosttest::TempDir dir("render-ref");
  const std::string out = (dir / "ref.png").string();
  // The single quotes keep the shell away from the parentheses, and the backslash keeps ffmpeg
  // from reading the comma as a filter separator. n counts from 0, so eq(n,1) picks the second
  // frame.
  const std::string cmd = "ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i " + source +
                          " -vf 'select=eq(n\\,1),scale=" + std::to_string(size.width()) + ":" +
                          std::to_string(size.height()) + "' -frames:v 1 " + out;
  // A null image tells the caller that ffmpeg failed.
  if (std::system(cmd.c_str()) != 0) return {};
  return QImage(QString::fromStdString(out));
}

std::shared_ptr<SessionRenderer> StartedRenderer(const std::shared_ptr<ManualTextureRegistry>& registry) {
  auto r = SessionRenderer::New(registry, 0, 1, std::make_shared<halvern::qvtime::StdClock>(),
                                halvern::logger::Logf());
  // Start blocks until the queued registration has run, so the registry's queue has to be pumped
  // meanwhile.
  EXPECT_TRUE(WhilePumping({registry}, [&] { return r->Start(1280, 720, "h264"); }));
  return r;
}

TEST(RenderWidgetTest, ShowsADecodedPictureAtTheWidgetsSize) {
  const std::string source = "testsrc2=size=1280x720:rate=30";
  const std::vector<Bytes> clip = MakeClip(source, 2, false);
  ASSERT_EQ(clip.size(), 2u);
  auto registry = ManualTextureRegistry::New();
  auto renderer = StartedRenderer(registry);
  texture::TextureWidget widget(registry, renderer->texture_id());
  widget.resize(800, 600);

  bool produced = false;
  // No display size is known yet, so this picture is converted at its own 1280×720.
  ASSERT_FALSE(renderer->Submit(clip[0], &produced));
  widget.grab();  // the first paint tells the renderer its size
  ASSERT_FALSE(renderer->Submit(clip[1], &produced));
  ASSERT_TRUE(produced);
  registry->runPending();
  // 1280×720 scaled by min(800/1280, 600/720) = 0.625 is 800×450.
  EXPECT_EQ(renderer->copyPixelBuffer()->size(), QSize(800, 450));

  const QImage shot = widget.grab().toImage();
  const QDir dir(VELMORA_RENDER_SHOT_DIR);
  ASSERT_TRUE(dir.mkpath("."));
  const QString path = dir.filePath("texture_widget_testsrc2.png");
  EXPECT_TRUE(shot.save(path));
  std::printf("screenshot: %s\n", qPrintable(path));

  // The 450 rows are centred in 600, leaving 75 black rows above and below; row 40 lies in the
  // upper bar.
  EXPECT_EQ(QColor(shot.pixel(400, 40)), QColor(Qt::black));  // letterbox bar
  const QImage reference = ReferenceFrame(source, QSize(800, 450));
  ASSERT_FALSE(reference.isNull());
  // Widget row 300 less the 75-row bar is picture row 225, so both samples show the same spot.
  const QColor got = Mean(shot, 400, 300), want = Mean(reference, 400, 225);
  std::printf("centre %s, ffmpeg %s\n", qPrintable(got.name()), qPrintable(want.name()));
  EXPECT_LE(std::abs(got.red() - want.red()), 10);
  EXPECT_LE(std::abs(got.green() - want.green()), 10);
  EXPECT_LE(std::abs(got.blue() - want.blue()), 10);
  // Right of the centre lies testsrc2's blue bar.
  const QColor bar = Mean(shot, 466, 300);
  // Allows for compression and scaling error; pure blue would give 0 for red plus green and 255
  // for blue.
  EXPECT_LE(bar.red() + bar.green(), 16) << qPrintable(bar.name());
  EXPECT_GE(bar.blue(), 240) << qPrintable(bar.name());
}

// One task decodes 1080p while the GUI side keeps reading pictures and a
// third tears the session down midway.
TEST(RenderWidgetTest, DecodeReadAndTeardownOverlap) {
  const std::vector<Bytes> clip = MakeClip("testsrc2=size=1920x1080:rate=30", 24, false, "-g 12");
  ASSERT_EQ(clip.size(), 24u);
  auto registry = ManualTextureRegistry::New();
  auto renderer = StartedRenderer(registry);
  std::atomic<int> decoded{0};
  std::atomic<bool> done{false};
  std::thread decoder([&] {
    for (const Bytes& f : clip) {
      bool produced = false;
      // Submit must stay free of errors after Teardown too, where it returns early and leaves
      // produced false.
      EXPECT_FALSE(renderer->Submit(f, &produced));
      if (produced) ++decoded;
    }
    done = true;
  });
  std::thread reader([&] {
    uint64_t sum = 0;
    while (!done) {
      // The returned shared_ptr keeps this image alive even if a newer one is published or the
      // pool is cleared meanwhile.
      if (auto img = renderer->copyPixelBuffer()) sum += img->pixel(img->width() / 2, img->height() / 2);
      // Writes the display size while the decode thread reads it, so both sides contend for mu_.
      renderer->setDisplaySize(QSize(960 + int(sum % 2) * 320, 540));
    }
    std::printf("reader checksum %llu\n", static_cast<unsigned long long>(sum));
  });
  std::thread closer([&] {
    while (decoded < 6 && !done) std::this_thread::yield();
    // Reached after six pictures, or once decoding has ended, so a decoder that produces too few
    // cannot leave this thread spinning.
    renderer->Teardown();
  });
  decoder.join();
  reader.join();
  closer.join();
  std::printf("decoded %d of %zu before teardown\n", decoded.load(), clip.size());
  EXPECT_GE(decoded.load(), 6);
  // Fewer than 24 shows that teardown landed while frames were still being submitted.
  EXPECT_LT(decoded.load(), 24);
  EXPECT_FALSE(renderer->copyPixelBuffer());
  // Teardown only posts the unregistration, so the queue must run before the registry is empty.
  registry->runPending();
  EXPECT_EQ(registry->size(), 0u);
}

}  // namespace
}  // namespace velmora::desk
