#include "host/halvern/accessibility.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QSettings>
#include <QString>

#include <filesystem>
#include <memory>
#include <set>
#include <string>

#include "base/basetest/temp_dir.h"
#include "host/halvern/x11_accessibility.h"
#include "host/testing/xvfb_display.h"

namespace velmora::core {
namespace {

using velmora::hosttest::ScopedDisplay;
using velmora::hosttest::XvfbDisplay;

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
  ScopedDisplay display(":65000");  // no server there
  EXPECT_FALSE(DisplayHasXTest());
}

// The real check and flags: an X server of its own and settings in a
// directory of the test's, so the user's display and settings stay untouched.
class DesktopAccessibility : public ::testing::Test {
 protected:
  void SetUp() override {
    QCoreApplication::setOrganizationName("Velmora");
    QCoreApplication::setApplicationName("accessibility-test");
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, QString::fromStdString(settings_dir_));
  }

  // The stored flag as a fresh reader of the settings sees it.
  bool StoredFlag() { return QSettings().value(kRequestedAccessibilityKey, false).toBool(); }
  AccessibilityRequest Request() {
    std::unique_ptr<FlagStore> flags = NewQSettingsFlagStore();  // each call reads the settings afresh
    return RequestAccessibilityPostEventAccess(DisplayHasXTest, *flags);
  }

  int argc_ = 1;
  char arg0_[16] = "accessibility";
  char* argv_[2] = {arg0_, nullptr};
  QCoreApplication app_{argc_, argv_};
  const halvern::basetest::TempDir tmp_{"velmora-accessibility"};
  const std::string settings_dir_ = tmp_.str();
};

TEST_F(DesktopAccessibility, GrantedWhenTheDisplayHasXTestAndTheFlagUntouched) {
  std::string why;
  auto server = XvfbDisplay::Start({}, &why);
  if (!server) GTEST_SKIP() << why;
  ScopedDisplay display(server->display());
  EXPECT_TRUE(DisplayHasXTest());
  for (int i = 0; i < 2; i++) {
    AccessibilityRequest r = Request();
    EXPECT_TRUE(r.granted);
    EXPECT_FALSE(r.requested);
  }
  EXPECT_FALSE(StoredFlag());
}

TEST_F(DesktopAccessibility, RefusedWithoutXTestAndAskedOnlyOnce) {
  std::string why;
  auto server = XvfbDisplay::Start({"-extension", "XTEST"}, &why);
  if (!server) GTEST_SKIP() << why;
  ScopedDisplay display(server->display());
  EXPECT_FALSE(DisplayHasXTest());
  AccessibilityRequest r = Request();
  EXPECT_FALSE(r.granted);
  EXPECT_TRUE(r.requested);
  EXPECT_TRUE(StoredFlag());
  for (int i = 0; i < 2; i++) {
    r = Request();
    EXPECT_FALSE(r.granted);
    EXPECT_FALSE(r.requested);
  }
}

}  // namespace
}  // namespace velmora::core
