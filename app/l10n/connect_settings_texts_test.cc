// The texts of the connect tab, the settings and the network features in the
// cases their screens hit at the edges (the arguments those screens pass and
// the English a user then reads), and the forms around their arguments that
// differ by locale.
#include <gtest/gtest.h>

#include <functional>

#include "app/l10n/l10n_test_util.h"

namespace velmora::l10n {
namespace connect_settings_texts_test {
namespace {

using TextOf = std::function<QString(const AppLocalizations&)>;
// Wraps a call such as uptimeHours(1, 0) in a lambda, so that a table row can hold it and run it
// later on any locale's object. The comma is harmless because it stands inside the call's own
// parentheses. The lambda captures nothing, so arguments must be literals or constants, not local
// variables.
#define CONNECT_TEXT(call) [](const AppLocalizations& l) { return l.call; }

// The caller splits the time before it asks for a text: 25 hours 3 minutes is one day and one
// hour, so uptimeDays(1, 1) gives "1d 1h" and the 3 minutes are never passed. For the TUN notice
// only the exact string "on" selects the enabled text; "ON" and the empty string both take the
// other branch. The error " {port} " keeps its blanks and braces, which leaves two blanks after
// the colon.
TEST(ConnectSettingsTextsTest, EnglishAtTheEdges) {
  const struct {
    const char* what;
    TextOf text;
    const char* expected;
  } kCases[] = {
      {"30 minutes connected", CONNECT_TEXT(uptimeMinutes(30)), "30m"},
      {"exactly 60 minutes", CONNECT_TEXT(uptimeHours(1, 0)), "1h 0m"},
      {"61 minutes", CONNECT_TEXT(uptimeHours(1, 1)), "1h 1m"},
      {"exactly 24 hours", CONNECT_TEXT(uptimeDays(1, 0)), "1d 0h"},
      {"25 hours 3 minutes drops the minutes", CONNECT_TEXT(uptimeDays(1, 1)), "1d 1h"},
      {"two routes", CONNECT_TEXT(heroDetailRoutesMany(2)), "Sharing 2 routes"},
      {"one unread message", CONNECT_TEXT(quickActionFilesUnread(1)), "1 unread message"},
      {"two unread messages", CONNECT_TEXT(quickActionFilesUnread(2)), "2 unread messages"},
      {"one public tunnel", CONNECT_TEXT(quickActionPublicAccessActive(1)), "1 active"},
      {"five public tunnels", CONNECT_TEXT(quickActionPublicAccessActive(5)), "5 active"},
      {"none of three devices online", CONNECT_TEXT(quickActionDevicesOnline(0, 3)), "0 online · 3 total"},
      {"TUN switched on", CONNECT_TEXT(useSystemTunChangeReconnect("on")),
       "TUN enabled. Takes effect on the next Velmora launch."},
      {"TUN switched off", CONNECT_TEXT(useSystemTunChangeReconnect("off")),
       "TUN disabled. Takes effect on the next Velmora launch."},
      {"TUN state of any other text", CONNECT_TEXT(useSystemTunChangeReconnect("ON")),
       "TUN disabled. Takes effect on the next Velmora launch."},
      {"TUN state empty", CONNECT_TEXT(useSystemTunChangeReconnect("")),
       "TUN disabled. Takes effect on the next Velmora launch."},
      {"mapping without a label quotes host and port", CONNECT_TEXT(portMappingDeleteConfirm("nas:5000")),
       "Remove \"nas:5000\"?"},
      {"tunnel limit passed 15", CONNECT_TEXT(publicAccessErrorTunnelLimitReached(15)),
       "You have reached the maximum number of tunnels (15). Please delete an existing one first."},
      {"tunnel limit passed 3", CONNECT_TEXT(publicAccessErrorTunnelLimitReached(3)),
       "You have reached the maximum number of tunnels (15). Please delete an existing one first."},
      {"one stale entry removed", CONNECT_TEXT(portMappingStalePruned(1)), "Removed 1 stale entry"},
      {"stale entries offered", CONNECT_TEXT(portMappingCleanUpStale(12)), "Clean up 12 stale"},
      {"a port in five digits is not grouped", CONNECT_TEXT(publicAccessLocalPortLabel(65535)), "Port 65535"},
      {"an argument is inserted as it is", CONNECT_TEXT(portMappingReactivateFailed(" {port} ")),
       "Couldn't reactivate:  {port} "},
  };
  // One English object serves all rows, since no call here changes it.
  const auto en = LocalizationsFor("en");
  for (const auto& c : kCases) EXPECT_EQ(c.text(*en).toStdString(), c.expected) << c.what;
}

// Whatever the locale, the single route is the text itself, and the tunnel
// limit is the 15 written into the text, whatever number is passed.
TEST(ConnectSettingsTextsTest, RouteAndLimitInEveryLocale) {
  // The text for 15 serves as the reference. Finding "15" in it proves little alone, as the
  // argument could have supplied it; the loop settles that, because a text using its argument
  // would differ for 14 or 16. Equality alone would not do either, as it would also hold for a
  // text without a number.
  for (const QString& tag : AllTableLocales()) {
    const auto l = LocalizationsFor(tag);
    EXPECT_EQ(l->heroDetailRoutesOne("192.168.1.0/24").toStdString(), "192.168.1.0/24") << qPrintable(tag);
    const QString limit = l->publicAccessErrorTunnelLimitReached(15);
    EXPECT_TRUE(limit.contains("15")) << qPrintable(tag);
    for (int passed : {0, 1, 14, 16, 100}) {
      EXPECT_EQ(l->publicAccessErrorTunnelLimitReached(passed), limit) << qPrintable(tag) << " passed " << passed;
    }
  }
}

// A mapping's name stands inside the locale's own quotation marks; de, ja
// and ko put the quoted name first.
TEST(ConnectSettingsTextsTest, MappingNameInTheLocalesQuotes) {
  for (const QString& tag : AllTableLocales()) {
    const QString quoted = Quoted(tag, "nas:5000");
    const QString text = LocalizationsFor(tag)->portMappingDeleteConfirm("nas:5000");
    EXPECT_TRUE(text.contains(quoted)) << qPrintable(tag) << ": " << qPrintable(text);
    // Compares two truth values, so it fails both ways: when de, ja or ko stops starting with the
    // quoted name, and when another locale begins to.
    EXPECT_EQ(text.startsWith(quoted), tag == "de" || tag == "ja" || tag == "ko") << qPrintable(tag);
  }
}

// Of two numbers, the first stays first in every locale.
TEST(ConnectSettingsTextsTest, NumbersKeepTheirOrder) {
  const TextOf kPairs[] = {
      CONNECT_TEXT(uptimeDays(3, 5)),
      CONNECT_TEXT(uptimeHours(3, 5)),
      CONNECT_TEXT(quickActionDevicesOnline(3, 5)),
  };
  for (const QString& tag : AllTableLocales()) {
    const auto l = LocalizationsFor(tag);
    for (const TextOf& text : kPairs) {
      const QString s = text(*l);
      // Guards the next comparison against a missing first number. A missing second number needs
      // no guard: its index is -1, and no index found for the first is below that.
      EXPECT_GE(s.indexOf('3'), 0) << qPrintable(tag) << ": " << qPrintable(s);
      EXPECT_LT(s.indexOf('3'), s.indexOf('5')) << qPrintable(tag) << ": " << qPrintable(s);
    }
  }
}

// French is the one locale where actionConnect is not the same text as connectTitle, so its
// wording is pinned here.
TEST(ConnectSettingsTextsTest, WordsALocaleWritesItsOwnWay) {
  const struct {
    const char* locale;
    TextOf text;
    const char* expected;
  } kCases[] = {
      {"de", CONNECT_TEXT(pillExit()), "Exit"},
      {"de", CONNECT_TEXT(pillRelay()), "Relay"},
      {"de", CONNECT_TEXT(publicAccessAddSubdomainHint()), "mein-dienst"},
      {"es", CONNECT_TEXT(publicAccessAddSubdomainHint()), "mi-servicio"},
      {"fr", CONNECT_TEXT(publicAccessAddSubdomainHint()), "mon-service"},
      {"pt-BR", CONNECT_TEXT(publicAccessAddSubdomainHint()), "meu-servico"},
      {"fr", CONNECT_TEXT(actionConnect()), "Connecter"},
  };
  for (const auto& c : kCases) {
    // The object made for the row lives until the end of this statement, long enough for the text
    // to be read and converted.
    EXPECT_EQ(c.text(*LocalizationsFor(c.locale)).toStdString(), c.expected) << c.locale;
  }
}

// Switching the language switches the toolkit's own labels too.
TEST(ConnectSettingsTextsTest, SwitchingTheLanguageSwitchesTheToolkitLabels) {
  // actionDismiss belongs in this list because de and ja both show the toolkit's close label for
  // it.
  const TextOf kToolkitKeys[] = {
      CONNECT_TEXT(actionCancel()), CONNECT_TEXT(actionClose()),   CONNECT_TEXT(actionDelete()),
      CONNECT_TEXT(actionCopy()),   CONNECT_TEXT(actionRefresh()), CONNECT_TEXT(actionDismiss()),
  };
  // Both objects are made before any text is read. The German one must therefore still answer in
  // German after the Japanese one exists, although the toolkit's translator is installed for the
  // whole application.
  const auto de = LocalizationsFor("de");
  const auto ja = LocalizationsFor("ja");
  for (const TextOf& text : kToolkitKeys) EXPECT_NE(text(*de), text(*ja)) << qPrintable(text(*de));
}

#undef CONNECT_TEXT

}  // namespace
}  // namespace connect_settings_texts_test
}  // namespace velmora::l10n
