/*
 * Answers every harness query with false, so AssertInTest always ends in Fatal with its message.
 */
#include "util/testenv/testenv.h"

#include "base/check.h"
#include "types/lazy/lazy.h"

namespace halvern::testenv {

bool InTest() {
  static lazy::SyncValue<bool> in_test;
  return in_test.Get([] { return false; });
}

bool InSynctestBubble() { return false; }

void AssertInTest() {
  if (!InTest()) Fatal("func called outside of test binary");
}

}  // namespace halvern::testenv
