// Every shown text speaks of this desktop: none names a macOS or Windows
// place (Finder, System Settings, Windows App) or macOS itself, except the
// texts that describe such a peer.
#include <gtest/gtest.h>

#include <set>
#include <string_view>

#include "app/l10n/l10n_test_util.h"

namespace velmora::l10n {
namespace {

// Texts that describe a macOS or Windows peer and may name it. None does
// today; a key joins only when its text is about the peer, not this device.
const std::set<std::string_view> kPeerTexts = {};

TEST(LinuxWordingTest, NoTextSendsALinuxUserToAnotherSystem) {
  constexpr std::string_view kForeign[] = {"Finder", "System Settings", "macOS", "Windows App"};
  for (const char* tag : kTableLocales) {
    const std::unique_ptr<AppLocalizations> l = LocalizationsFor(tag);
    ASSERT_TRUE(l);
    for (const KeyAccessor& accessor : KeyAccessors()) {
      if (kPeerTexts.contains(accessor.key)) continue;
      const std::string text = accessor.call(*l, SampleArgs(accessor, 2)).toStdString();
      for (const std::string_view word : kForeign) {
        EXPECT_EQ(text.find(word), std::string::npos) << accessor.key << " in " << tag << ": " << text;
      }
    }
  }
}

}  // namespace
}  // namespace velmora::l10n
