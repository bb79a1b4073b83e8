/*
 * Checks that a ShareView follows later changes to its record, while AsStruct gives an independent
 * copy.
 */
#include "drive/share.h"

#include <gtest/gtest.h>

namespace halvern::drive {
namespace {

TEST(ShareViewTest, SharesTheRecordAndCopiesOnRequest) {
  auto s = std::make_shared<Share>(Share{"docs", "/home/a/docs", "a", {1, 2, 3}});
  // The null entry is not skipped: it counts in Len and yields an invalid view.
  std::vector<std::shared_ptr<Share>> list = {s, nullptr};
  const auto shares = views::SliceOfViews<ShareView>(std::move(list));
  ASSERT_EQ(shares.Len(), 2u);
  const ShareView v = shares.At(0);
  EXPECT_EQ(v.Name(), "docs");
  EXPECT_TRUE(v.BookmarkData().Equal(std::vector<uint8_t>{1, 2, 3}));
  EXPECT_FALSE(shares.At(1).Valid());

  s->Name = "renamed";  // a view shows the same record
  EXPECT_EQ(v.Name(), "renamed");

  std::shared_ptr<Share> copy = v.AsStruct();
  // Writing to the copy must leave the first byte of s at 1.
  copy->BookmarkData[0] = 9;
  EXPECT_EQ(s->BookmarkData[0], 1);
  EXPECT_EQ(ShareView().AsStruct(), nullptr);
  EXPECT_EQ(*View(s).AsStruct(), *s);
}

}  // namespace
}  // namespace halvern::drive
