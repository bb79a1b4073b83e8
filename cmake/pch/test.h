// The standard library, foundation and test framework headers, precompiled once for every
// test program (cmake/Pch.cmake).
#pragma GCC system_header

#include "std.h"
#include "base.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
