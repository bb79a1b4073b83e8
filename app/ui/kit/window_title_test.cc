// File: app/ui/kit/window_title_test.cc
#include "app/ui/kit/window_title.h"

#include <gtest/gtest.h>

namespace velmora::kit {
namespace {

const QString kEllipsis = QString(QChar(0x2026));

// Each case holds a title, a limit and the exact result. For 36 units and a limit of 24, the head
// is 12 and the tail 24 - 1 - 12 = 11. With an even limit the head is one unit longer than the
// tail; with 31 both are 15.
TEST(ShortWindowTitleTest, KeepsHeadAndTailAroundOneEllipsis) {
  const QString title36 = "abcdefghijklmnopqrstuvwxyz0123456789";
  const QString title32 = title36.left(32);
  const QString cjk36 = QString("远程桌面").repeated(9);
  const struct {
    QString title;
    int max;
    QString want;
  } cases[] = {
      {title36, 32, title36.left(16) + kEllipsis + title36.right(15)},
      {title36, 24, title36.left(12) + kEllipsis + title36.right(11)},
      {title36, 7, title36.left(3) + kEllipsis + title36.right(3)},
      {title36, 6, title36.left(3) + kEllipsis + title36.right(2)},
      {title36, 5, title36},  // too short a limit to cut sensibly
      {title36, 0, title36},
      {title32, 32, title32},
      {title32, 31, title32.left(15) + kEllipsis + title32.right(15)},
      {"", 32, ""},
      // Counted in UTF-16 code units, so CJK titles count one per character.
      {cjk36, 32, cjk36.left(16) + kEllipsis + cjk36.right(15)},
  };
  for (const auto& c : cases) {
    const QString got = shortWindowTitle(c.title, c.max);
    EXPECT_EQ(got, c.want) << c.title.toStdString() << " max " << c.max;
    // A cut title must fill its limit exactly, ellipsis included. Cases returned unchanged are
    // skipped, since title36 at limit 5 stays 36 long.
    if (c.title.size() > c.max && c.max >= 6) {
      EXPECT_EQ(got.size(), c.max);
    }
  }
}

TEST(ShortWindowTitleTest, DefaultLimitIs32) {
  // 40 letters and a suffix of 17 make 57 units, so the default limit has something to cut.
  const QString name = QString("x").repeated(40) + " — Remote Desktop";
  EXPECT_EQ(shortWindowTitle(name), shortWindowTitle(name, 32));
  EXPECT_EQ(shortWindowTitle(name).size(), 32);
}

}  // namespace
}  // namespace velmora::kit
