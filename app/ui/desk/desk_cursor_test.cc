// The remote cursor through the engine's cursor events: which shapes are
// kept, the cache limit, and what the overlay is given to draw.
#include "app/ui/desk/desk_cursor.h"

#include <gtest/gtest.h>

#include <QImage>

#include <string>

#include "app/ui/desk/desk_test_util.h"

namespace velmora::desk {
namespace {

QImage Arrowish(int w, int h) {
  QImage image(w, h, QImage::Format_ARGB32);
  image.fill(Qt::transparent);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x <= y * w / h; ++x) image.setPixel(x, y, qRgba(255, 255 - (x * 7) % 256, 255, 255));
  }
  return image;
}

QImage Solid(int w, int h, QRgb rgba) {
  QImage image(w, h, QImage::Format_ARGB32);
  image.fill(rgba);
  return image;
}

struct DeskCursorTest : test::DeskPageFixture {
  void Shape(int64_t id, const std::string& data, int64_t session = 1, bool have = true, bool visible = true) {
    util::Json e = {{"type", "cursor"}, {"session", session}, {"ok", true}, {"have", have}, {"visible", visible},
                    {"id", id},         {"pw", 32},           {"ph", 32},   {"phx", 4},     {"phy", 4}};
    if (!data.empty()) e["data"] = data;
    ASSERT_TRUE(fake.Emit(test::kToken, util::DumpJson(e)));
    Run();
  }
};

TEST(DeskCursorShapesTest, FiltersAndTheSizeCap) {
  EXPECT_TRUE(decodeCursorShape(test::PngBase64(Arrowish(32, 32))));
  EXPECT_TRUE(decodeCursorShape(test::PngBase64(Arrowish(512, 512))));
  EXPECT_FALSE(decodeCursorShape(test::PngBase64(Arrowish(513, 513))));
  EXPECT_FALSE(decodeCursorShape(test::PngBase64(Solid(32, 32, qRgba(0, 0, 0, 0)))));  // fully transparent
  EXPECT_FALSE(decodeCursorShape(test::PngBase64(Solid(32, 32, qRgba(20, 200, 40, 255)))));  // one solid block
  EXPECT_FALSE(decodeCursorShape("iVBORw0KGgo="));  // a signature and nothing else
  EXPECT_FALSE(decodeCursorShape("not base64 at all"));

  // A block whose channels spread by 12 is still solid; by 13 it is a shape.
  QImage nearly = Solid(20, 20, qRgba(100, 100, 100, 255));
  nearly.setPixel(3, 3, qRgba(112, 100, 100, 255));
  EXPECT_TRUE(cursorBitmapIsDegenerateSolid(nearly));
  nearly.setPixel(3, 3, qRgba(113, 100, 100, 255));
  EXPECT_FALSE(cursorBitmapIsDegenerateSolid(nearly));
  // Opaque over less than 90% of the area is not a block.
  QImage partial = Solid(10, 10, qRgba(100, 100, 100, 255));
  for (int x = 0; x < 10; ++x) partial.setPixel(x, 0, qRgba(0, 0, 0, 0)), partial.setPixel(x, 1, qRgba(0, 0, 0, 0));
  EXPECT_FALSE(cursorBitmapIsDegenerateSolid(partial));
  EXPECT_FALSE(cursorImageHasVisiblePixels(QImage()));
}

TEST_F(DeskCursorTest, ShapesOfThisSessionAreCachedAndOthersIgnored) {
  Open();
  Shape(11, test::PngBase64(Arrowish(32, 32)), /*session=*/2);
  EXPECT_EQ(page->_cursorImage(), nullptr);
  EXPECT_EQ(page->state()._cursor.id, 7);  // still the session's first, whose image did not decode

  Shape(11, test::PngBase64(Arrowish(32, 32)));
  ASSERT_NE(page->_cursorImage(), nullptr);
  EXPECT_EQ(page->state()._cursorId, 11);
  EXPECT_EQ(page->_cursorDrawGeometry(), (CursorGeom{32, 32, 4, 4}));

  // A rejected shape keeps no image for its id: the overlay falls back to the arrow.
  Shape(12, test::PngBase64(Solid(32, 32, qRgba(9, 9, 9, 255))));
  EXPECT_EQ(page->state()._cursorId, 11);
  EXPECT_EQ(page->state()._cursorImages.count(12), 0u);

  // A cached id comes back without a decode or a fetch.
  const size_t fetches = Calls("deskStreamCursor");
  Shape(11, "");
  EXPECT_EQ(Calls("deskStreamCursor"), fetches);
  EXPECT_EQ(page->state()._cursorId, 11);

  page->_handleEnter({0, PointerKind::kMouse, {500, 300}, {500, 300}, 0});
  EXPECT_TRUE(page->state()._hideLocalCursor);
  Shape(0, "", 1, /*have=*/false);
  EXPECT_FALSE(page->state()._cursor.have);
  EXPECT_FALSE(page->state()._hideLocalCursor);
}

TEST_F(DeskCursorTest, TheThirtyThirdShapeEmptiesTheCache) {
  Open();
  for (int id = 1; id <= 33; ++id) {
    QImage image = Arrowish(16, 16);
    image.setPixel(15, 15, qRgba(id, 0, 0, 255));
    Shape(100 + id, test::PngBase64(image));
  }
  EXPECT_EQ(page->state()._cursorImages.size(), 1u);
  EXPECT_EQ(page->state()._cursorImages.count(133), 1u);
  EXPECT_EQ(page->state()._cursorGeoms.size(), 1u);
}

TEST_F(DeskCursorTest, AnUnknownIdWithoutDataIsFetched) {
  const std::string png = test::PngBase64(Arrowish(24, 24));
  fake.On("deskStreamCursor", [png](const bridge::testing::LoggedCall& c) {
    util::Json j = {{"ok", true}, {"have", true}, {"visible", true}, {"id", 77}, {"w", 24}, {"h", 24}};
    if (channel::Int64(c.arguments, "knownId") != 77) j["data"] = png;
    return bridge::testing::FakeReply::Text(util::DumpJson(j));
  });
  Open();
  EXPECT_EQ(page->state()._cursorId, 77);  // the first fetch of the session
  Shape(55, test::PngBase64(Arrowish(20, 20)));
  EXPECT_EQ(page->state()._cursorId, 55);
  const size_t fetches = Calls("deskStreamCursor");
  Shape(99, "");
  EXPECT_EQ(Calls("deskStreamCursor"), fetches + 1);
  EXPECT_EQ(channel::Int64(fake.CallsOf("deskStreamCursor").back().arguments, "knownId"), 55);
  EXPECT_EQ(page->state()._cursorId, 77);
}

}  // namespace
}  // namespace velmora::desk
