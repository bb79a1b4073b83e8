#include "host/halvern/desk/input/key_table.h"

#include <gtest/gtest.h>

namespace velmora::desk {
namespace {

TEST(KeyTableTest, MapsExactlyTheTableAndRoundTripsMacCodes) {
  int mapped = 0;
  for (int usage = 0; usage <= 0xFFFF; ++usage) {
    const auto evdev = EvdevForUsage(static_cast<uint16_t>(usage));
    const auto mac = VirtualKeyForUsage(static_cast<uint16_t>(usage));
    ASSERT_EQ(evdev.has_value(), mac.has_value()) << usage;
    if (!evdev) continue;
    ++mapped;
    EXPECT_EQ(UsageForVirtualKey(*mac), usage) << usage;
  }
  EXPECT_EQ(mapped, 83);
}

TEST(KeyTableTest, KnownKeys) {
  struct Case {
    uint16_t usage;
    std::optional<uint16_t> x_keycode;
  };
  const Case cases[] = {
      {0x04, 38},  {0x1D, 52},  {0x27, 19},  {0x28, 36},  {0x39, 66},         {0x45, 96},
      {0x52, 111}, {0xE3, 133}, {0xE7, 134}, {0x32, {}},  {0x54, {}},         {0x46, {}},
      {0x63, {}},  {0x64, {}},  {0x00, {}},  {0xFFFF, {}},
  };
  for (const Case& c : cases) {
    const auto evdev = EvdevForUsage(c.usage);
    ASSERT_EQ(evdev.has_value(), c.x_keycode.has_value()) << c.usage;
    if (evdev) {
      EXPECT_EQ(*evdev + kEvdevToXKeycode, *c.x_keycode) << c.usage;
    }
  }
  EXPECT_EQ(VirtualKeyForUsage(0x04), 0);
  EXPECT_EQ(VirtualKeyForUsage(0x39), 57);
  EXPECT_EQ(UsageForVirtualKey(0), 0x04);
  EXPECT_FALSE(UsageForVirtualKey(0x7F).has_value());
}

}  // namespace
}  // namespace velmora::desk
