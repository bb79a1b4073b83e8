// How the texts of remote desktop differ between locales, as data: where an
// argument leads, the quotation marks, the English kept, the keys and locales
// that repeat another's text, and the terms every locale keeps.
#include <gtest/gtest.h>

#include "app/l10n/texts_test_util.h"

namespace velmora::l10n {
namespace {

using testutil::AllBut;
using testutil::AllLocales;
using testutil::Contains;
using testutil::IsEnglish;
using testutil::Leads;
using testutil::Repeats;

TEST(RemoteDesktopPatternsTest, ArgumentPosition) {
  testutil::ExpectRows({
      {"the peer that cannot be viewed", Leads(VELMORA_TEXT(deskStreamErrorTitle("Studio")), "Studio"),
       {"de", "ja", "ko"}},
      {"the viewer to disconnect", Leads(VELMORA_TEXT(deskHostKickConfirm("Studio")), "Studio"), {"de", "ja", "ko"}},
      {"the peer told to power off", Leads(VELMORA_TEXT(deskStreamPowerConfirmBody("Studio", "X")), "Studio"),
       {"de", "ja", "ko"}},
      {"the peer of the guide", Leads(VELMORA_TEXT(rdpGuideTitle("Studio")), "Studio"), {"ja", "ko"}},
      {"the peer of a new file", Leads(VELMORA_TEXT(rdpExportedFresh("Studio")), "Studio"), {"ja", "ko"}},
      {"the peer of a patched file", Leads(VELMORA_TEXT(rdpExportedPatched("Studio")), "Studio"), {"ja", "ko"}},
      {"the folder of dragged files", Leads(VELMORA_TEXT(deskStreamDragOutSaved("Desk")), "Desk"), {"ja", "ko"}},
      {"the seconds to reconnect", Leads(VELMORA_TEXT(deskStreamReconnectIn(42)), "42"), {"ja", "ko", "zh-Hant"}},
      {"the skipped entries", Leads(VELMORA_TEXT(deskFileSkipped(42)), "42"), AllBut({"zh", "zh-Hant"})},
      {"the one viewer", Leads(VELMORA_TEXT(deskHostBannerOne("Studio")), "Studio"), AllLocales()},
      {"the number of viewers", Leads(VELMORA_TEXT(deskHostBannerMany(42)), "42"), AllLocales()},
      {"the quoted action", Leads(VELMORA_TEXT(deskStreamPowerNeedsServiceBody("X")), "X"), AllLocales()},
      {"the viewers in the tray", Leads(VELMORA_TEXT(deskHostViewersMenu(42)), "42"), {}},
      {"the attempt", Leads(VELMORA_TEXT(deskStreamReconnecting(42)), "42"), {}},
  });
}

// How each locale writes the number of seconds and of the attempt.
TEST(RemoteDesktopPatternsTest, NumbersWithTheirUnits) {
  testutil::ExpectRows({
      {"a blank before the unit s", Contains(VELMORA_TEXT(deskStreamReconnectIn(42)), "42 s"),
       {"de", "es", "fr", "pt-BR"}},
      {"zh reconnects now, then the seconds", Contains(VELMORA_TEXT(deskStreamReconnectIn(42)), " · 42 秒"), {"zh"}},
      {"the attempt as an ordinal", Contains(VELMORA_TEXT(deskStreamReconnecting(42)), "42 回目"), {"ja"}},
      {"the attempt as an ordinal", Contains(VELMORA_TEXT(deskStreamReconnecting(42)), "42번째"), {"ko"}},
      {"the number of the attempt", Contains(VELMORA_TEXT(deskStreamReconnecting(42)), "第 42 次"),
       {"zh", "zh-Hant"}},
  });
}

TEST(RemoteDesktopPatternsTest, QuotationMarks) {
  const testutil::QuoteMarks kMarks = {
      {"en", {"\"", "\""}}, {"de", {"„", "“"}},       {"es", {"«", "»"}},
      {"fr", {"« ", " »"}}, {"ja", {"「", "」"}},      {"ko", {"\"", "\""}},
      {"pt-BR", {"“", "”"}}, {"zh", {"「", "」"}},     {"zh-Hant", {"「", "」"}},
  };
  testutil::ExpectQuoted("the power action", VELMORA_TEXT(deskStreamPowerConfirmBody("Studio", "Neu")), "Neu",
                         kMarks);
  testutil::ExpectQuoted("the saved connection", VELMORA_TEXT(rdpBookmarkReused("Studio")), "Studio", kMarks);
}

TEST(RemoteDesktopPatternsTest, EnglishKept) {
  const std::set<QString> kEnglishInSix = AllBut({"zh", "zh-Hant"});
  const std::set<QString> kTranslatedEverywhere = {"en"};
  testutil::ExpectRows({
      {"rdpGuideIntro", IsEnglish(VELMORA_TEXT(rdpGuideIntro())), kEnglishInSix},
      {"rdpGuideStepEdition", IsEnglish(VELMORA_TEXT(rdpGuideStepEdition())), kEnglishInSix},
      {"rdpGuideStepEnable", IsEnglish(VELMORA_TEXT(rdpGuideStepEnable())), kEnglishInSix},
      {"rdpGuideStepNetwork", IsEnglish(VELMORA_TEXT(rdpGuideStepNetwork())), kEnglishInSix},
      {"rdpGuideStepCredentials", IsEnglish(VELMORA_TEXT(rdpGuideStepCredentials())), kEnglishInSix},
      {"rdpGuideCaveat", IsEnglish(VELMORA_TEXT(rdpGuideCaveat())), kEnglishInSix},
      {"rdpBookmarkHintBody", IsEnglish(VELMORA_TEXT(rdpBookmarkHintBody())), kEnglishInSix},
      {"rdpBookmarkHintCaveat", IsEnglish(VELMORA_TEXT(rdpBookmarkHintCaveat())), kEnglishInSix},
      {"rdpImportBodyMac", IsEnglish(VELMORA_TEXT(rdpImportBodyMac())), kEnglishInSix},
      {"rdpGuideTitle", IsEnglish(VELMORA_TEXT(rdpGuideTitle("Studio"))), kTranslatedEverywhere},
      {"rdpBookmarkHintTitle", IsEnglish(VELMORA_TEXT(rdpBookmarkHintTitle())), kTranslatedEverywhere},
      {"rdpBookmarkHintCopyAddress", IsEnglish(VELMORA_TEXT(rdpBookmarkHintCopyAddress())), kTranslatedEverywhere},
      {"rdpImportTitleMac", IsEnglish(VELMORA_TEXT(rdpImportTitleMac())), kTranslatedEverywhere},
      {"rdpImportButtonMac", IsEnglish(VELMORA_TEXT(rdpImportButtonMac())), kTranslatedEverywhere},
      {"rdpImportCaveat", IsEnglish(VELMORA_TEXT(rdpImportCaveat())), kTranslatedEverywhere},
      {"rdpImportRevealButton", IsEnglish(VELMORA_TEXT(rdpImportRevealButton())), kTranslatedEverywhere},
      {"rdpRevealFileTooltip", IsEnglish(VELMORA_TEXT(rdpRevealFileTooltip())), kTranslatedEverywhere},
      {"deskQualityBest", IsEnglish(VELMORA_TEXT(deskQualityBest())), kEnglishInSix},
      {"deskStreamKeyEsc", IsEnglish(VELMORA_TEXT(deskStreamKeyEsc())), AllBut({"fr"})},
      {"deskStreamAudioMenu", IsEnglish(VELMORA_TEXT(deskStreamAudioMenu())), {"en", "de", "es", "fr"}},
      {"deskStreamZoom", IsEnglish(VELMORA_TEXT(deskStreamZoom())), {"en", "de", "es", "fr", "pt-BR"}},
      {"deskStreamSwapAuto", IsEnglish(VELMORA_TEXT(deskStreamSwapAuto())), {"en", "fr"}},
  });
  EXPECT_EQ(testutil::TextsOf("fr").deskStreamKeyEsc().toStdString(), "Échap");
}

TEST(RemoteDesktopPatternsTest, KeysRepeatingAnother) {
  testutil::ExpectRows({
      {"deskStreamSwapOn repeats lockScreenHostPrivacyConfirm",
       Repeats(VELMORA_TEXT(deskStreamSwapOn()), VELMORA_TEXT(lockScreenHostPrivacyConfirm())), {"zh", "zh-Hant"}},
      {"deskStreamSwapOff reads as the close label", Repeats(VELMORA_TEXT(deskStreamSwapOff()), VELMORA_TEXT(actionClose())),
       {"zh", "zh-Hant"}},
  });
}

TEST(RemoteDesktopPatternsTest, KeysRepeatingTheTerminalAndMessagesTexts) {
  testutil::ExpectOtherAreaRows({
      {"deskStreamDragOutSaved repeats chatSavedTo", VELMORA_TEXT(deskStreamDragOutSaved("~/Desk")), "chatSavedTo",
       {"~/Desk"}, AllBut({"zh", "zh-Hant"})},
  });
}

TEST(RemoteDesktopPatternsTest, KeysRepeatingTheShellAndDevicesTexts) {
  testutil::ExpectOtherAreaRows({
      {"deskStreamPowerLogout repeats accountSignOutButton", VELMORA_TEXT(deskStreamPowerLogout()),
       "accountSignOutButton", {}, AllBut({"zh"})},
      {"deskFileQueued repeats deviceShareStatusPending", VELMORA_TEXT(deskFileQueued()), "deviceShareStatusPending",
       {}, {"fr", "ko"}},
      {"deskStreamPowerShutdown repeats trayMenuQuit", VELMORA_TEXT(deskStreamPowerShutdown()), "trayMenuQuit", {},
       {"ko"}},
  });
}

TEST(RemoteDesktopPatternsTest, LocalesRepeatingAnother) {
  testutil::ExpectShared({
      {"deskQualityBalanced", VELMORA_TEXT(deskQualityBalanced()), "es", "pt-BR"},
      {"deskQualitySpeed", VELMORA_TEXT(deskQualitySpeed()), "es", "pt-BR"},
      {"deskStreamPowerLock", VELMORA_TEXT(deskStreamPowerLock()), "es", "pt-BR"},
      {"deskStreamPowerReboot", VELMORA_TEXT(deskStreamPowerReboot()), "es", "pt-BR"},
      {"deskStreamTextInput", VELMORA_TEXT(deskStreamTextInput()), "es", "pt-BR"},
      {"deskFileCanceled", VELMORA_TEXT(deskFileCanceled()), "es", "pt-BR"},
      {"deskStreamSwapAuto", VELMORA_TEXT(deskStreamSwapAuto()), "es", "pt-BR"},
      {"deskFileCanceled", VELMORA_TEXT(deskFileCanceled()), "zh-Hant", "zh"},
      {"deskFileDone", VELMORA_TEXT(deskFileDone()), "zh-Hant", "zh"},
      {"deskStreamPowerMenu", VELMORA_TEXT(deskStreamPowerMenu()), "ja", "zh-Hant"},
      {"deskStreamSwapAuto", VELMORA_TEXT(deskStreamSwapAuto()), "ja", "zh-Hant"},
  });
}

TEST(RemoteDesktopPatternsTest, TermsKept) {
  testutil::ExpectRows({
      {"RDP entry", Contains(VELMORA_TEXT(remoteControlRdp()), "RDP"), AllLocales()},
      {"RDP guide", Contains(VELMORA_TEXT(rdpGuideTitle("Studio")), "RDP"), AllLocales()},
      {".rdp created", Contains(VELMORA_TEXT(rdpExportedFresh("Studio")), ".rdp"), AllLocales()},
      {".rdp patched", Contains(VELMORA_TEXT(rdpExportedPatched("Studio")), ".rdp"), AllLocales()},
      {".rdp shown", Contains(VELMORA_TEXT(rdpRevealFileTooltip()), ".rdp"), AllLocales()},
      {"Windows App shown", Contains(VELMORA_TEXT(rdpRevealFileTooltip()), "Windows App"), AllLocales()},
      {"Windows App import", Contains(VELMORA_TEXT(rdpImportButtonMac()), "Windows App"), AllLocales()},
      {"Windows App save", Contains(VELMORA_TEXT(rdpImportTitleMac()), "Windows App"), AllLocales()},
      {"Windows App opened", Contains(VELMORA_TEXT(rdpBookmarkReused("Studio")), "Windows App"), AllLocales()},
      {"Windows edition", Contains(VELMORA_TEXT(rdpGuideStepEdition()), "Windows"), AllLocales()},
      {"loopback address", Contains(VELMORA_TEXT(desktopSystemProxyHintActive(1080)), "127.0.0.1:1080"),
       AllLocales()},
      {"Cmd/Ctrl", Contains(VELMORA_TEXT(deskStreamSwapCmdCtrl()), "Cmd/Ctrl"), AllBut({"de", "zh", "zh-Hant"})},
      {"Cmd/Strg", Contains(VELMORA_TEXT(deskStreamSwapCmdCtrl()), "Cmd/Strg"), {"de"}},
      {"the command key", Contains(VELMORA_TEXT(deskStreamSwapCmdCtrl()), "⌘"), {"zh", "zh-Hant"}},
      {"product in the screenshot folder", Contains(VELMORA_TEXT(deskStreamScreenshotSaved()), "Velmora"),
       AllLocales()},
      {"product of the hosting card", Contains(VELMORA_TEXT(deskStreamHostSubtitle()), "Velmora"), AllLocales()},
      {"product running", Contains(VELMORA_TEXT(rdpImportCaveat()), "Velmora"), AllLocales()},
      {"product keeps the address", Contains(VELMORA_TEXT(rdpBookmarkHintCaveat()), "Velmora"), AllLocales()},
      {"product stores no password", Contains(VELMORA_TEXT(rdpGuideStepCredentials()), "Velmora"), AllLocales()},
  });
}

}  // namespace
}  // namespace velmora::l10n
