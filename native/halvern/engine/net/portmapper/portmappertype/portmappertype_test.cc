/*
 * Checks that the no-mapping wrapper keeps its cause findable and stays recognisable itself.
 */
#include "net/portmapper/portmappertype/portmappertype.h"

#include <gtest/gtest.h>

#include "base/sprintf.h"

namespace halvern::portmappertype {
namespace {

TEST(PortmapperTypeTest, NoMappingErrorWrapsItsCause) {
  Error err = MakeNoMappingError(ErrGatewayIPv6());
  EXPECT_EQ(err.Message(), "no NAT mapping available: skipping portmap; no IPv6 support for portmapping");
  EXPECT_TRUE(Is(err, ErrGatewayIPv6()));
  EXPECT_FALSE(Is(err, ErrGatewayRange()));
  // One more layer on the outside must not hide the marker, while a bare error value must not
  // count as one.
  EXPECT_TRUE(IsNoMappingError(Errorf("creating: %w", err)));
  EXPECT_FALSE(IsNoMappingError(ErrPortMappingDisabled()));
}

}  // namespace
}  // namespace halvern::portmappertype
