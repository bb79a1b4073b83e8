#include "qvnet/qvnet.h"

#include "gtest/gtest.h"

namespace halvern::qvnet {
namespace {
TEST(QvnetPlaceholder, Builds) { Server s; }
}  // namespace
}  // namespace halvern::qvnet
