// The texts of the remote desktop viewer, the screen-hosting card and the
// RDP launcher in the cases their screens hit at the edges, and the forms
// around their arguments that differ by locale.
#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "app/l10n/l10n_test_util.h"

namespace velmora::l10n {
namespace remote_desktop_texts_test {
namespace {

using TextOf = std::function<QString(const AppLocalizations&)>;
#define DESK_TEXT(call) [](const AppLocalizations& l) { return l.call; }

TEST(RemoteDesktopTextsTest, EnglishAtTheEdges) {
  const struct {
    const char* what;
    TextOf text;
    const char* expected;
  } kCases[] = {
      {"one viewer", DESK_TEXT(deskHostBannerOne("Ana's iPad")), "Ana's iPad is viewing your screen"},
      {"two viewers", DESK_TEXT(deskHostBannerMany(2)), "2 devices are viewing your screen"},
      {"tray submenu of two viewers", DESK_TEXT(deskHostViewersMenu(2)), "Viewing your screen (2)"},
      {"reconnect time passed", DESK_TEXT(deskStreamReconnectIn(0)), "Reconnect in 0s"},
      {"reconnect time capped", DESK_TEXT(deskStreamReconnectIn(99)), "Reconnect in 99s"},
      {"first attempt", DESK_TEXT(deskStreamReconnecting(1)), "Reconnecting… (attempt 1)"},
      {"last attempt", DESK_TEXT(deskStreamReconnecting(8)), "Reconnecting… (attempt 8)"},
      {"three skipped", DESK_TEXT(deskFileSkipped(3)), "3 skipped"},
      {"primary display without a name", DESK_TEXT(deskStreamDisplayPrimary()), "Display 1"},
      {"other display without a name", DESK_TEXT(deskStreamDisplay()), "Display"},
      {"power confirmation quotes the entry's text",
       DESK_TEXT(deskStreamPowerConfirmBody("Studio PC", l.deskStreamPowerReboot())),
       "Tell Studio PC to \"Restart\"? This will end the current session."},
      {"power notice quotes the entry's text", DESK_TEXT(deskStreamPowerNeedsServiceBody(l.deskStreamPowerShutdown())),
       "\"Shut down\" requires the lock-screen service to be installed on the host. Install it from the host's "
       "Settings."},
      {"saved connection", DESK_TEXT(rdpBookmarkReused("Studio")),
       "Opening Remmina — using your saved connection \"Studio\", so no password prompt."},
      {"proxy port not grouped", DESK_TEXT(desktopSystemProxyHintActive(10800)), "Listening on 127.0.0.1:10800"},
      {"a peer's possessive", DESK_TEXT(rdpExportedPatched("nas")),
       "Updated the address in nas's .rdp file — your other settings were kept."},
  };
  const auto en = LocalizationsFor("en");
  for (const auto& c : kCases) EXPECT_EQ(c.text(*en).toStdString(), c.expected) << c.what;
}

TEST(RemoteDesktopTextsTest, GermanKeepsTheEnglishTermsAndGuide) {
  const auto de = LocalizationsFor("de");
  EXPECT_EQ(de->deskQualityBest().toStdString(), "Ultra HD");
  EXPECT_EQ(de->deskStreamKeyEsc().toStdString(), "Esc");
  EXPECT_EQ(de->rdpGuideIntro(), LocalizationsFor("en")->rdpGuideIntro());
}

// Every power entry's own text comes back inside the confirmation, in the
// locale's own quotation marks, and so does the saved connection's name.
TEST(RemoteDesktopTextsTest, QuotedInTheLocalesMarks) {
  const TextOf kEntries[] = {
      DESK_TEXT(deskStreamPowerShutdown()),
      DESK_TEXT(deskStreamPowerReboot()),
      DESK_TEXT(deskStreamPowerLock()),
      DESK_TEXT(deskStreamPowerLogout()),
  };
  for (const QString& tag : AllTableLocales()) {
    const auto l = LocalizationsFor(tag);
    // Here Simplified Chinese quotes in corner brackets, as Traditional does.
    const auto& [open, close] = QuoteMarks(tag == "zh" ? QString("zh-Hant") : tag);
    for (const TextOf& entry : kEntries) {
      const QString body = l->deskStreamPowerConfirmBody("Studio PC", entry(*l));
      EXPECT_TRUE(body.contains(open + entry(*l) + close)) << qPrintable(tag) << ": " << qPrintable(body);
      EXPECT_TRUE(body.contains("Studio PC")) << qPrintable(tag);
    }
    const QString reused = l->rdpBookmarkReused("Studio");
    EXPECT_TRUE(reused.contains(open + "Studio" + close)) << qPrintable(tag) << ": " << qPrintable(reused);
  }
}

// How each locale writes the seconds to the next attempt, the attempt, and
// the command key.
TEST(RemoteDesktopTextsTest, FormsAroundNumbersAndKeys) {
  const struct {
    TextOf text;
    const char* piece;
    std::set<QString> locales;  // exactly these contain the piece
  } kRows[] = {
      {DESK_TEXT(deskStreamReconnectIn(42)), "42 s", {"de", "es", "fr", "pt-BR", "pt"}},
      {DESK_TEXT(deskStreamReconnectIn(42)), " · 42 秒", {"zh"}},
      {DESK_TEXT(deskStreamReconnecting(42)), "42 回目", {"ja"}},
      {DESK_TEXT(deskStreamReconnecting(42)), "42번째", {"ko"}},
      {DESK_TEXT(deskStreamReconnecting(42)), "第 42 次", {"zh", "zh-Hant"}},
      {DESK_TEXT(deskStreamSwapCmdCtrl()), "Cmd/Ctrl", {"en", "es", "fr", "ja", "ko", "pt-BR", "pt"}},
      {DESK_TEXT(deskStreamSwapCmdCtrl()), "Cmd/Strg", {"de"}},
      {DESK_TEXT(deskStreamSwapCmdCtrl()), "⌘", {"zh", "zh-Hant"}},
      {DESK_TEXT(deskStreamKeyEsc()), "Échap", {"fr"}},
  };
  for (const auto& row : kRows) {
    for (const QString& tag : AllTableLocales()) {
      const QString text = row.text(*LocalizationsFor(tag));
      EXPECT_EQ(text.contains(QString::fromUtf8(row.piece)), row.locales.count(tag) == 1)
          << row.piece << " in " << qPrintable(tag) << ": " << qPrintable(text);
    }
  }
}

#undef DESK_TEXT

}  // namespace
}  // namespace remote_desktop_texts_test
}  // namespace velmora::l10n
