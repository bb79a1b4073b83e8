// File: util/testenv/testenv.h
//
// Whether the process runs under the engine's own test harness. The engine
// is never built into such a harness here: test programs link the engine as
// a library, so `InTest` is false and code guarded by `AssertInTest` never
// runs.
#pragma once

namespace halvern::testenv {

// Always false in this system (computed once).
bool InTest();
// False when not InTest.
bool InSynctestBubble();
// Aborts with "func called outside of test binary" unless InTest.
void AssertInTest();

}  // namespace halvern::testenv
