/*
 * Runs the start-up step twice, then checks that the feature is registered and its hook is filled.
 */
#include "feature/portmapper/portmapper.h"

#include "feature/feature.h"
#include "gtest/gtest.h"
#include "net/portmapper/portmappertype/portmappertype.h"

namespace halvern::portmapper {
namespace {

TEST(PortMapperFeature, InitSetsTheHookOnce) {
  InitFeature();
  // The repeat must return without registering again.
  InitFeature();
  EXPECT_TRUE(feature::IsRegistered("portmapper"));
  EXPECT_TRUE(portmappertype::HookNewPortMapper.IsSet());
}

}  // namespace
}  // namespace halvern::portmapper
