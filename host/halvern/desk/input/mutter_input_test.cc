#include "host/halvern/desk/input/mutter_input.h"

#include <gtest/gtest.h>

namespace velmora::desk {
namespace {

TEST(KeysymForCodePoint, LatinOneAsItselfControlsAsKeysTheRestAsUnicode) {
  EXPECT_EQ(KeysymForCodePoint(U'a'), 0x61u);
  EXPECT_EQ(KeysymForCodePoint(U'\u00e9'), 0xe9u);
  EXPECT_EQ(KeysymForCodePoint(U'\n'), 0xff0du);
  EXPECT_EQ(KeysymForCodePoint(U'\t'), 0xff09u);
  EXPECT_EQ(KeysymForCodePoint(U'\u20ac'), 0x010020acu);
  EXPECT_EQ(KeysymForCodePoint(U'\x7f'), 0x0100007fu);
}

}  // namespace
}  // namespace velmora::desk
