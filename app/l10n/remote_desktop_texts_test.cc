// The texts of the remote desktop viewer, the screen-hosting card and the
// RDP launcher in the cases their screens hit at the edges.
#include <gtest/gtest.h>

#include "app/l10n/texts_test_util.h"

namespace velmora::l10n {
namespace {

using testutil::TableTags;
using testutil::TextOf;
using testutil::TextsOf;

TEST(RemoteDesktopTextsTest, EnglishAtTheEdges) {
  const struct {
    const char* what;
    TextOf text;
    const char* expected;
  } kCases[] = {
      {"one viewer", VELMORA_TEXT(deskHostBannerOne("Ana's iPad")), "Ana's iPad is viewing your screen"},
      {"two viewers", VELMORA_TEXT(deskHostBannerMany(2)), "2 devices are viewing your screen"},
      {"tray submenu of two viewers", VELMORA_TEXT(deskHostViewersMenu(2)), "Viewing your screen (2)"},
      {"reconnect time passed", VELMORA_TEXT(deskStreamReconnectIn(0)), "Reconnect in 0s"},
      {"reconnect time capped", VELMORA_TEXT(deskStreamReconnectIn(99)), "Reconnect in 99s"},
      {"first attempt", VELMORA_TEXT(deskStreamReconnecting(1)), "Reconnecting… (attempt 1)"},
      {"last attempt", VELMORA_TEXT(deskStreamReconnecting(8)), "Reconnecting… (attempt 8)"},
      {"three skipped", VELMORA_TEXT(deskFileSkipped(3)), "3 skipped"},
      {"primary display without a name", VELMORA_TEXT(deskStreamDisplayPrimary()), "Display 1"},
      {"other display without a name", VELMORA_TEXT(deskStreamDisplay()), "Display"},
      {"power confirmation quotes the entry's text",
       VELMORA_TEXT(deskStreamPowerConfirmBody("Studio PC", l.deskStreamPowerReboot())),
       "Tell Studio PC to \"Restart\"? This will end the current session."},
      {"power notice quotes the entry's text",
       VELMORA_TEXT(deskStreamPowerNeedsServiceBody(l.deskStreamPowerShutdown())),
       "\"Shut down\" requires the lock-screen service to be installed on the host. Install it from the host's "
       "Settings."},
      {"saved connection", VELMORA_TEXT(rdpBookmarkReused("Studio")),
       "Opening Windows App — using your saved connection \"Studio\", so no password prompt."},
      {"proxy port not grouped", VELMORA_TEXT(desktopSystemProxyHintActive(10800)),
       "Listening on 127.0.0.1:10800"},
      {"a peer's possessive", VELMORA_TEXT(rdpExportedPatched("nas")),
       "Updated the address in nas's .rdp file — your other settings were kept."},
  };
  const AppLocalizations& en = TextsOf("en");
  for (const auto& c : kCases) EXPECT_EQ(c.text(en).toStdString(), c.expected) << c.what;
}

TEST(RemoteDesktopTextsTest, GermanKeepsTheEnglishTermsAndGuide) {
  const AppLocalizations& de = TextsOf("de");
  const AppLocalizations& en = TextsOf("en");
  EXPECT_EQ(de.deskQualityBest().toStdString(), "Ultra HD");
  EXPECT_EQ(de.deskStreamKeyEsc().toStdString(), "Esc");
  EXPECT_EQ(de.rdpGuideIntro(), en.rdpGuideIntro());
}

// Every power entry's own text comes back inside the confirmation, in every
// locale.
TEST(RemoteDesktopTextsTest, PowerConfirmationRepeatsTheEntryText) {
  const TextOf kEntries[] = {
      VELMORA_TEXT(deskStreamPowerShutdown()), VELMORA_TEXT(deskStreamPowerReboot()),
      VELMORA_TEXT(deskStreamPowerLock()), VELMORA_TEXT(deskStreamPowerLogout()),
  };
  for (const QString& name : TableTags()) {
    const AppLocalizations& l = TextsOf(name);
    for (const TextOf& entry : kEntries) {
      const QString body = l.deskStreamPowerConfirmBody("Studio PC", entry(l));
      EXPECT_TRUE(body.contains(entry(l))) << qPrintable(name) << ": " << qPrintable(body);
      EXPECT_TRUE(body.contains("Studio PC")) << qPrintable(name);
    }
  }
}

}  // namespace
}  // namespace velmora::l10n
