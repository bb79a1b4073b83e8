// When the home page offers the line that joins the helper's group.
#include "app/window/window_tun_group.h"

#include "gtest/gtest.h"

namespace velmora::window {
namespace {

TEST(HelperGroupOffer, OnlyWhileNeededAndMissing) {
  const gid_t velmora = 990;
  const struct {
    bool systemTun;
    std::optional<gid_t> group;
    gid_t primary;
    std::vector<gid_t> supplementary;
    bool offer;
  } cases[] = {
      {true, velmora, 1000, {24, 27}, true},        // not a member
      {true, velmora, 1000, {24, velmora}, false},  // a member
      {true, velmora, velmora, {}, false},          // the primary group
      {false, velmora, 1000, {}, false},            // system-TUN mode off: no helper needed
      {true, std::nullopt, 1000, {}, false},        // no helper installed
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ShouldOfferHelperGroup(c.systemTun, c.group, c.primary, c.supplementary), c.offer)
        << c.systemTun << " " << c.group.value_or(0) << " " << c.primary;
  }
}

}  // namespace
}  // namespace velmora::window
