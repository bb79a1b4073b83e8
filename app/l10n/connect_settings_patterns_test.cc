// How the texts of the connect tab, the settings and the network features
// differ between locales, as data: where an argument leads, the quotation
// marks, the English kept, the keys and locales that repeat another's text,
// and the terms every locale keeps.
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

// Each row pairs a check built from VELMORA_TEXT with the locales it is listed for, and an empty
// set lists none. The count of unread messages is listed for every locale but ja and ko, en among
// them, since English writes "2 unread messages". The count of shared routes is not listed for en,
// where "Sharing 2 routes" opens with a word. The mapping's name counts as leading together with
// its opening quotation mark, because in de, ja and ko the text starts with the mark and not with
// the n of nas:5000.
TEST(ConnectSettingsPatternsTest, ArgumentPosition) {
  testutil::ExpectRows({
      {"the mapping's quoted name", Leads(VELMORA_TEXT(portMappingDeleteConfirm("nas:5000")), "nas:5000"),
       {"de", "ja", "ko"}},
      {"the number of shared routes", Leads(VELMORA_TEXT(heroDetailRoutesMany(7)), "7"), {"de", "fr"}},
      {"the number of pruned entries", Leads(VELMORA_TEXT(portMappingStalePruned(7)), "7"), {"de", "fr", "pt-BR"}},
      {"the number of online devices", Leads(VELMORA_TEXT(quickActionDevicesOnline(4, 9)), "4"),
       AllBut({"ja", "ko"})},
      {"the number of unread messages", Leads(VELMORA_TEXT(quickActionFilesUnread(7)), "7"), AllBut({"ja", "ko"})},
      {"the number of stale entries", Leads(VELMORA_TEXT(portMappingCleanUpStale(7)), "7"), {}},
      {"the public domain", Leads(VELMORA_TEXT(publicAccessDeleteConfirmBody("a.example")), "a.example"), {}},
      {"the local port", Leads(VELMORA_TEXT(publicAccessLocalPortLabel(7)), "7"), {}},
      {"the reactivation error", Leads(VELMORA_TEXT(portMappingReactivateFailed("E")), "E"), {}},
  });
}

// Two numbers keep the English order in every locale.
TEST(ConnectSettingsPatternsTest, NumbersKeepTheirOrder) {
  // The entries hold calls, not texts: each is run later on one locale's object, so three entries
  // serve every locale. The arguments are two different single digits, which lets a plain search
  // for the character tell the first number from the second.
  const testutil::TextOf kPairs[] = {
      VELMORA_TEXT(uptimeDays(3, 5)),
      VELMORA_TEXT(uptimeHours(3, 5)),
      VELMORA_TEXT(quickActionDevicesOnline(3, 5)),
  };
  for (const auto& text : kPairs) {
    for (const QString& name : testutil::TableTags()) {
      // For uptimeDays(3, 5) a locale that writes like English gives "3d 5h", where '3' is at
      // index 0 and '5' at index 3, so the order holds.
      const QString s = text(testutil::TextsOf(name));
      EXPECT_LT(s.indexOf('3'), s.indexOf('5')) << qPrintable(name) << ": " << qPrintable(s);
      // indexOf gives -1 for a character that is not there, and -1 is less than any real position.
      // A text that dropped its first number would therefore pass the comparison above, and this
      // check is what catches it.
      EXPECT_GE(s.indexOf('3'), 0) << qPrintable(name) << ": " << qPrintable(s);
    }
  }
}

// Quotation marks belong to the translated text and are not added by the caller, who passes the
// bare name. A new locale needs its own pair here.
TEST(ConnectSettingsPatternsTest, QuotationMarks) {
  // The French marks include their inner blank, so that character has to match the one in the text
  // exactly: a plain space and a no-break space are different to a comparison. The closing mark of
  // de is the same character as the opening mark of pt-BR, which is why the pairs can't be told
  // apart by one mark alone. zh and zh-Hant differ here, so the Traditional text can't be left to
  // the Simplified class.
  const testutil::QuoteMarks kMarks = {
      {"en", {"\"", "\""}}, {"de", {"„", "“"}},       {"es", {"«", "»"}},
      {"fr", {"« ", " »"}}, {"ja", {"「", "」"}},      {"ko", {"\"", "\""}},
      {"pt-BR", {"“", "”"}}, {"zh", {"\"", "\""}},    {"zh-Hant", {"「", "」"}},
  };
  // The argument has the host:port form that stands in for a mapping without a label, so the marks
  // are checked around a name that itself contains punctuation.
  testutil::ExpectQuoted("the mapping's name", VELMORA_TEXT(portMappingDeleteConfirm("nas:5000")), "nas:5000",
                         kMarks);
}

// The sets here include en, whose text is trivially its own English. A locale is listed whether it
// has no translation or its own word happens to be spelled the same, as with "Port 8080" in de and
// fr; the check sees only the resulting text. Giving a listed locale a wording of its own means
// taking its tag out of the row.
TEST(ConnectSettingsPatternsTest, EnglishKept) {
  // Of the nine locales with quotation marks listed above, leaving out zh and zh-Hant keeps en and
  // six others: de, es, fr, ja, ko and pt-BR. The six in the name are those others.
  const std::set<QString> kEnglishInSix = AllBut({"zh", "zh-Hant"});
  testutil::ExpectRows({
      {"sectionFileSharingSubtitle", IsEnglish(VELMORA_TEXT(sectionFileSharingSubtitle())), kEnglishInSix},
      {"sectionShareLocalNetworkSubtitle", IsEnglish(VELMORA_TEXT(sectionShareLocalNetworkSubtitle())),
       kEnglishInSix},
      {"publicAccessIntroBody", IsEnglish(VELMORA_TEXT(publicAccessIntroBody())), kEnglishInSix},
      {"publicAccessLocalPortLabel", IsEnglish(VELMORA_TEXT(publicAccessLocalPortLabel(8080))), {"en", "de", "fr"}},
      {"pillDirect", IsEnglish(VELMORA_TEXT(pillDirect())), {"en", "fr"}},
      {"portMappingStatusInactive", IsEnglish(VELMORA_TEXT(portMappingStatusInactive())), {"en", "de"}},
      {"heroDetailRelay", IsEnglish(VELMORA_TEXT(heroDetailRelay())), {"en", "de"}},
      {"portMappingKindRdp", IsEnglish(VELMORA_TEXT(portMappingKindRdp())), AllLocales()},
      {"publicAccessAddPortHint", IsEnglish(VELMORA_TEXT(publicAccessAddPortHint())), AllLocales()},
      {"publicAccessAddSubdomainHint", IsEnglish(VELMORA_TEXT(publicAccessAddSubdomainHint())),
       {"en", "ja", "ko", "zh", "zh-Hant"}},
  });
  // These four are the locales missing from the publicAccessAddSubdomainHint row above, so the row
  // and these lines together cover de, es, fr, pt-BR and the five that show the English. The hints
  // use only unaccented lower-case letters and a hyphen, which is why the Portuguese one is
  // written without its cedilla.
  EXPECT_EQ(testutil::TextsOf("de").publicAccessAddSubdomainHint().toStdString(), "mein-dienst");
  EXPECT_EQ(testutil::TextsOf("es").publicAccessAddSubdomainHint().toStdString(), "mi-servicio");
  EXPECT_EQ(testutil::TextsOf("fr").publicAccessAddSubdomainHint().toStdString(), "mon-service");
  EXPECT_EQ(testutil::TextsOf("pt-BR").publicAccessAddSubdomainHint().toStdString(), "meu-servico");
}

// The rows have to agree with each other, because equality carries over. In fr
// publicAccessNotConnectedAction equals actionConnect, but actionConnect differs from
// connectTitle, so fr must also be missing from the row that compares
// publicAccessNotConnectedAction with connectTitle. In the same way, es lists both actionRemove
// and actionClear under the delete label, so those two read alike there. When one text changes,
// look for every row that names its key on either side.
TEST(ConnectSettingsPatternsTest, KeysRepeatingAnother) {
  testutil::ExpectRows({
      {"navConnect repeats connectTitle", Repeats(VELMORA_TEXT(navConnect()), VELMORA_TEXT(connectTitle())),
       AllLocales()},
      {"actionConnect repeats connectTitle", Repeats(VELMORA_TEXT(actionConnect()), VELMORA_TEXT(connectTitle())),
       AllBut({"fr"})},
      {"publicAccessNotConnectedAction repeats connectTitle",
       Repeats(VELMORA_TEXT(publicAccessNotConnectedAction()), VELMORA_TEXT(connectTitle())),
       AllBut({"fr", "zh", "zh-Hant"})},
      {"publicAccessNotConnectedAction repeats actionConnect",
       Repeats(VELMORA_TEXT(publicAccessNotConnectedAction()), VELMORA_TEXT(actionConnect())),
       AllBut({"zh", "zh-Hant"})},
      {"sectionAbout repeats exploreHelpTitle", Repeats(VELMORA_TEXT(sectionAbout()), VELMORA_TEXT(exploreHelpTitle())),
       AllBut({"ja"})},
      {"portMappingStatusActive repeats publicAccessStateRunning",
       Repeats(VELMORA_TEXT(portMappingStatusActive()), VELMORA_TEXT(publicAccessStateRunning())),
       AllBut({"zh-Hant"})},
      {"portMappingStatusInactive repeats stateDisconnected",
       Repeats(VELMORA_TEXT(portMappingStatusInactive()), VELMORA_TEXT(stateDisconnected())), {"zh", "zh-Hant"}},
      {"bigCopyStopped repeats stateDisconnected",
       Repeats(VELMORA_TEXT(bigCopyStopped()), VELMORA_TEXT(stateDisconnected())), {"ja", "zh", "zh-Hant"}},
      {"bigCopyRunning repeats stateConnected",
       Repeats(VELMORA_TEXT(bigCopyRunning()), VELMORA_TEXT(stateConnected())), {"zh", "zh-Hant"}},
      {"portMappingStatusFailed repeats stateError",
       Repeats(VELMORA_TEXT(portMappingStatusFailed()), VELMORA_TEXT(stateError())), {"es"}},
      {"heroDetailRelay repeats pillRelay", Repeats(VELMORA_TEXT(heroDetailRelay()), VELMORA_TEXT(pillRelay())),
       {"de", "ja", "ko"}},
      {"actionTryAgain repeats actionRetry", Repeats(VELMORA_TEXT(actionTryAgain()), VELMORA_TEXT(actionRetry())),
       AllBut({"en", "de", "es"})},
      {"portMappingStatusGaveUp repeats deskStreamSwapOff",
       Repeats(VELMORA_TEXT(portMappingStatusGaveUp()), VELMORA_TEXT(deskStreamSwapOff())), {"es", "fr", "pt-BR"}},
      {"publicAccessEmptyAction repeats publicAccessAddTitle",
       Repeats(VELMORA_TEXT(publicAccessEmptyAction()), VELMORA_TEXT(publicAccessAddTitle())), {"zh", "zh-Hant"}},
      {"actionOpenFile repeats lockScreenHostPrivacyConfirm",
       Repeats(VELMORA_TEXT(actionOpenFile()), VELMORA_TEXT(lockScreenHostPrivacyConfirm())), {"zh-Hant"}},
      {"actionDismiss repeats actionGotIt", Repeats(VELMORA_TEXT(actionDismiss()), VELMORA_TEXT(actionGotIt())),
       {"zh", "zh-Hant"}},
      // Keys that show the toolkit's label of another action.
      {"actionDismiss shows the close label", Repeats(VELMORA_TEXT(actionDismiss()), VELMORA_TEXT(actionClose())),
       {"de", "fr", "ja", "ko"}},
      {"actionGotIt shows the OK label", Repeats(VELMORA_TEXT(actionGotIt()), VELMORA_TEXT(actionOk())),
       {"ja", "ko"}},
      {"actionRemove shows the delete label", Repeats(VELMORA_TEXT(actionRemove()), VELMORA_TEXT(actionDelete())),
       {"es", "fr", "ja", "ko"}},
      {"actionClear shows the delete label", Repeats(VELMORA_TEXT(actionClear()), VELMORA_TEXT(actionDelete())),
       {"es"}},
  });
}

// The second key is given as a string, not as a call. The compiler checks the name inside
// VELMORA_TEXT but not this one, so renaming such a key means editing the string by hand.
TEST(ConnectSettingsPatternsTest, KeysRepeatingTheTerminalAndMessagesTexts) {
  testutil::ExpectOtherAreaRows({
      {"portMappingStatusFailed repeats chatPreviewFailed", VELMORA_TEXT(portMappingStatusFailed()),
       "chatPreviewFailed", {}, {"ja", "ko", "zh", "zh-Hant"}},
  });
}

// These sets fit those of the rows within the connect tab. portMappingStatusInactive repeats
// peersOffline outside the two Chinese locales and stateDisconnected inside them, so each locale
// takes it from one or the other. In zh, portMappingStatusActive still equals
// publicAccessStateRunning, yet both differ from deviceShareStatusActive, which is why zh is left
// out of both rows here.
TEST(ConnectSettingsPatternsTest, KeysRepeatingTheShellAndDevicesTexts) {
  testutil::ExpectOtherAreaRows({
      {"bigCopyError repeats errorTitleUnknown", VELMORA_TEXT(bigCopyError()), "errorTitleUnknown", {},
       AllBut({"zh", "zh-Hant"})},
      {"portMappingStatusActive repeats deviceShareStatusActive", VELMORA_TEXT(portMappingStatusActive()),
       "deviceShareStatusActive", {}, AllBut({"zh", "zh-Hant"})},
      {"publicAccessStateRunning repeats deviceShareStatusActive", VELMORA_TEXT(publicAccessStateRunning()),
       "deviceShareStatusActive", {}, AllBut({"zh", "zh-Hant"})},
      {"portMappingStatusInactive repeats peersOffline", VELMORA_TEXT(portMappingStatusInactive()), "peersOffline",
       {}, AllBut({"zh", "zh-Hant"})},
      {"stateDisconnected repeats loggedOut", VELMORA_TEXT(stateDisconnected()), "loggedOut", {},
       {"en", "de", "es", "fr", "pt-BR"}},
      {"stateConnected repeats accountSignedInBadge", VELMORA_TEXT(stateConnected()), "accountSignedInBadge", {},
       {"es", "fr", "pt-BR"}},
      {"featuresTitle repeats navFeatures", VELMORA_TEXT(featuresTitle()), "navFeatures", {}, {"zh-Hant"}},
  });
}

// Each row names one key and two locales whose texts for it are equal. For zh-Hant and zh that can
// come from the class fallback or from the same text written twice, and the comparison can't tell
// which. Rows combine: pillExit is equal in zh-Hant and zh and in ja and zh, so all three match.
// Where a text takes two numbers the row passes different ones, 2 and 3, so that a swap in one of
// the locales would show.
TEST(ConnectSettingsPatternsTest, LocalesRepeatingAnother) {
  testutil::ExpectShared({
      {"portMappingKindRdp", VELMORA_TEXT(portMappingKindRdp()), "zh-Hant", "zh"},
      {"portMappingStatusGaveUp", VELMORA_TEXT(portMappingStatusGaveUp()), "zh-Hant", "zh"},
      {"sectionAccess", VELMORA_TEXT(sectionAccess()), "zh-Hant", "zh"},
      {"actionGotIt", VELMORA_TEXT(actionGotIt()), "zh-Hant", "zh"},
      {"actionClear", VELMORA_TEXT(actionClear()), "zh-Hant", "zh"},
      {"actionRemove", VELMORA_TEXT(actionRemove()), "zh-Hant", "zh"},
      {"publicAccessAddPortHint", VELMORA_TEXT(publicAccessAddPortHint()), "zh-Hant", "zh"},
      {"publicAccessAddSubdomainHint", VELMORA_TEXT(publicAccessAddSubdomainHint()), "zh-Hant", "zh"},
      {"pillExit", VELMORA_TEXT(pillExit()), "zh-Hant", "zh"},
      {"stateUnknown", VELMORA_TEXT(stateUnknown()), "zh-Hant", "zh"},
      {"pillExit", VELMORA_TEXT(pillExit()), "ja", "zh"},
      {"actionSave", VELMORA_TEXT(actionSave()), "ja", "zh"},
      {"actionOpenFile", VELMORA_TEXT(actionOpenFile()), "es", "pt-BR"},
      {"stateConnecting", VELMORA_TEXT(stateConnecting()), "es", "pt-BR"},
      {"sectionMeshExec", VELMORA_TEXT(sectionMeshExec()), "es", "pt-BR"},
      {"actionDisconnect", VELMORA_TEXT(actionDisconnect()), "es", "pt-BR"},
      {"connectTitle", VELMORA_TEXT(connectTitle()), "es", "pt-BR"},
      {"uptimeDays", VELMORA_TEXT(uptimeDays(2, 3)), "es", "pt-BR"},
      {"uptimeHours", VELMORA_TEXT(uptimeHours(2, 3)), "es", "pt-BR"},
      {"uptimeMinutes", VELMORA_TEXT(uptimeMinutes(2)), "es", "pt-BR"},
      {"uptimeHours", VELMORA_TEXT(uptimeHours(2, 3)), "fr", "pt-BR"},
      {"uptimeMinutes", VELMORA_TEXT(uptimeMinutes(2)), "fr", "pt-BR"},
      {"stateError", VELMORA_TEXT(stateError()), "es", "en"},
      {"portMappingStatusFailed", VELMORA_TEXT(portMappingStatusFailed()), "zh-Hant", "ja"},
  });
}

// Arguments are chosen so that they can't supply the term looked for. The tunnel limit is called
// with 0, so a "15" in the result can only come from the text itself. The two port rows are
// independent as well: 65535 contains no digit 1, so the highest port can't satisfy the row for
// the lowest. useSystemTunChangeReconnect is called with "on" in one row and "off" in another
// because it chooses between two texts.
TEST(ConnectSettingsPatternsTest, TermsKept) {
  testutil::ExpectRows({
      {"TUN in the switch", Contains(VELMORA_TEXT(useSystemTunTitle()), "TUN"), AllLocales()},
      {"TUN in the notice", Contains(VELMORA_TEXT(useSystemTunChangeReconnect("on")), "TUN"), AllLocales()},
      {"RDP badge", Contains(VELMORA_TEXT(portMappingKindRdp()), "RDP"), AllLocales()},
      {"tunnel limit", Contains(VELMORA_TEXT(publicAccessErrorTunnelLimitReached(0)), "15"), AllLocales()},
      {"port hint", Contains(VELMORA_TEXT(publicAccessAddPortHint()), "8080"), AllLocales()},
      {"lowest port", Contains(VELMORA_TEXT(portMappingPeerPortRange()), "1"), AllLocales()},
      {"highest port", Contains(VELMORA_TEXT(portMappingPeerPortRange()), "65535"), AllLocales()},
      {"longest prefix", Contains(VELMORA_TEXT(publicAccessAddSubdomainHelper()), "32"), AllLocales()},
      {"Exit in German", Contains(VELMORA_TEXT(pillExit()), "Exit"), {"de"}},
      {"Relay in German", Contains(VELMORA_TEXT(pillRelay()), "Relay"), {"de"}},
      {"product in the help hint", Contains(VELMORA_TEXT(exploreHelpHint()), "Velmora"), AllLocales()},
      {"product at login", Contains(VELMORA_TEXT(launchOnStartupSubtitle()), "Velmora"), AllLocales()},
      {"product in the approval hint", Contains(VELMORA_TEXT(launchOnStartupRequiresApproval()), "Velmora"),
       AllLocales()},
      {"product in the TUN notice", Contains(VELMORA_TEXT(useSystemTunChangeReconnect("off")), "velmora"),
       AllLocales()},
      {"product in the offline error", Contains(VELMORA_TEXT(publicAccessErrorIpUnavailable()), "velmora"),
       AllLocales()},
      {"product in the banner", Contains(VELMORA_TEXT(publicAccessNotConnectedTitle()), "Velmora"), AllLocales()},
  });
}

}  // namespace
}  // namespace velmora::l10n
