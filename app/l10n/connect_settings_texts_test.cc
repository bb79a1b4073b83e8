// The texts of the connect tab, the settings and the network features in the
// cases their screens hit at the edges: the arguments those screens pass and
// the English a user then reads.
#include <gtest/gtest.h>

#include "app/l10n/texts_test_util.h"

namespace velmora::l10n {
namespace {

using testutil::TableTags;
using testutil::TextOf;
using testutil::TextsOf;

TEST(ConnectSettingsTextsTest, EnglishAtTheEdges) {
  const struct {
    const char* what;
    TextOf text;
    const char* expected;
  } kCases[] = {
      {"30 minutes connected", VELMORA_TEXT(uptimeMinutes(30)), "30m"},
      {"exactly 60 minutes", VELMORA_TEXT(uptimeHours(1, 0)), "1h 0m"},
      {"61 minutes", VELMORA_TEXT(uptimeHours(1, 1)), "1h 1m"},
      {"exactly 24 hours", VELMORA_TEXT(uptimeDays(1, 0)), "1d 0h"},
      {"25 hours 3 minutes drops the minutes", VELMORA_TEXT(uptimeDays(1, 1)), "1d 1h"},
      {"two routes", VELMORA_TEXT(heroDetailRoutesMany(2)), "Sharing 2 routes"},
      {"one unread message", VELMORA_TEXT(quickActionFilesUnread(1)), "1 unread message"},
      {"two unread messages", VELMORA_TEXT(quickActionFilesUnread(2)), "2 unread messages"},
      {"one public tunnel", VELMORA_TEXT(quickActionPublicAccessActive(1)), "1 active"},
      {"five public tunnels", VELMORA_TEXT(quickActionPublicAccessActive(5)), "5 active"},
      {"none of three devices online", VELMORA_TEXT(quickActionDevicesOnline(0, 3)),
       "0 online · 3 total"},
      {"TUN switched on", VELMORA_TEXT(useSystemTunChangeReconnect("on")),
       "TUN enabled. Takes effect on the next velmora launch."},
      {"TUN switched off", VELMORA_TEXT(useSystemTunChangeReconnect("off")),
       "TUN disabled. Takes effect on the next velmora launch."},
      {"TUN state of any other text", VELMORA_TEXT(useSystemTunChangeReconnect("ON")),
       "TUN disabled. Takes effect on the next velmora launch."},
      {"TUN state empty", VELMORA_TEXT(useSystemTunChangeReconnect("")),
       "TUN disabled. Takes effect on the next velmora launch."},
      {"mapping without a label quotes host and port",
       VELMORA_TEXT(portMappingDeleteConfirm("nas:5000")), "Remove \"nas:5000\"?"},
      {"tunnel limit passed 15", VELMORA_TEXT(publicAccessErrorTunnelLimitReached(15)),
       "You have reached the maximum number of tunnels (15). Please delete an existing one first."},
      {"tunnel limit passed 3", VELMORA_TEXT(publicAccessErrorTunnelLimitReached(3)),
       "You have reached the maximum number of tunnels (15). Please delete an existing one first."},
      {"one stale entry removed", VELMORA_TEXT(portMappingStalePruned(1)), "Removed 1 stale entry"},
      {"stale entries offered", VELMORA_TEXT(portMappingCleanUpStale(12)), "Clean up 12 stale"},
      {"a port in four digits is not grouped", VELMORA_TEXT(publicAccessLocalPortLabel(65535)),
       "Port 65535"},
      {"an argument is inserted as it is", VELMORA_TEXT(portMappingReactivateFailed(" {port} ")),
       "Couldn't reactivate:  {port} "},
  };
  const AppLocalizations& en = TextsOf("en");
  for (const auto& c : kCases) EXPECT_EQ(c.text(en).toStdString(), c.expected) << c.what;
}

// Whatever locale is chosen, the single route and the tunnel limit read the
// same: the route is the text, the limit is written into every text.
TEST(ConnectSettingsTextsTest, RouteAndLimitInEveryLocale) {
  for (const QString& name : TableTags()) {
    const AppLocalizations& l = TextsOf(name);
    EXPECT_EQ(l.heroDetailRoutesOne("192.168.1.0/24").toStdString(), "192.168.1.0/24") << qPrintable(name);
    const QString limit = l.publicAccessErrorTunnelLimitReached(15);
    EXPECT_TRUE(limit.contains("15")) << qPrintable(name);
    for (int passed : {0, 1, 14, 16, 100}) {
      EXPECT_EQ(l.publicAccessErrorTunnelLimitReached(passed), limit) << qPrintable(name) << " passed " << passed;
    }
  }
}

// The one form of the unread count is written with the digit, never built
// from its argument, except in es; a count of 1 reads the same either way.
TEST(ConnectSettingsTextsTest, UnreadOneFormAndOtherForm) {
  for (const QString& name : TableTags()) {
    const AppLocalizations& l = TextsOf(name);
    EXPECT_TRUE(l.quickActionFilesUnread(1).contains("1")) << qPrintable(name);
    EXPECT_TRUE(l.quickActionFilesUnread(7).contains("7")) << qPrintable(name);
    EXPECT_FALSE(l.quickActionFilesUnread(7).contains("1")) << qPrintable(name);
  }
}

// Switching the language switches every text of the area, the toolkit's own
// labels among them: no key of it reads the same in de and ja.
TEST(ConnectSettingsTextsTest, SwitchingTheLanguageSwitchesTheToolkitLabels) {
  const TextOf kToolkitKeys[] = {
      VELMORA_TEXT(actionCancel()), VELMORA_TEXT(actionClose()),
      VELMORA_TEXT(actionDelete()), VELMORA_TEXT(actionCopy()),
      VELMORA_TEXT(actionRefresh()), VELMORA_TEXT(actionDismiss()),
  };
  for (const TextOf& text : kToolkitKeys) {
    EXPECT_NE(text(TextsOf("de")), text(TextsOf("ja"))) << qPrintable(text(TextsOf("de")));
  }
}

}  // namespace
}  // namespace velmora::l10n
