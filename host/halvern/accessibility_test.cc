#include "host/halvern/accessibility.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <set>

#include "host/halvern/x11_accessibility.h"

namespace velmora::core {
namespace {

class MapFlags final : public FlagStore {
 public:
  bool Get(const std::string& key) override {
    reads++;
    return set_.count(key) > 0;
  }
  void Set(const std::string& key) override { set_.insert(key); }
  int reads = 0;

 private:
  std::set<std::string> set_;
};

TEST(Accessibility, AsksOnceWhileEventsCannotBePosted) {
  MapFlags flags;
  auto cannot = [] { return false; };
  auto can = [] { return true; };
  AccessibilityRequest r = RequestAccessibilityPostEventAccess(can, flags);
  EXPECT_TRUE(r.granted);
  EXPECT_FALSE(r.requested);
  EXPECT_EQ(flags.reads, 0);  // granted: the flag is not touched

  r = RequestAccessibilityPostEventAccess(cannot, flags);
  EXPECT_FALSE(r.granted);
  EXPECT_TRUE(r.requested);
  for (int i = 0; i < 2; i++) {
    r = RequestAccessibilityPostEventAccess(cannot, flags);
    EXPECT_FALSE(r.granted);
    EXPECT_FALSE(r.requested);
  }
  EXPECT_TRUE(flags.Get(kRequestedAccessibilityKey));
}

TEST(Accessibility, NoDisplayNoXTest) {
  const char* old = getenv("DISPLAY");
  const std::string saved = old != nullptr ? old : "";
  setenv("DISPLAY", ":65000", 1);  // no server there
  EXPECT_FALSE(DisplayHasXTest());
  if (old != nullptr) {
    setenv("DISPLAY", saved.c_str(), 1);
  } else {
    unsetenv("DISPLAY");
  }
}

}  // namespace
}  // namespace velmora::core
