// Patterns across locales that the text tables follow, as tables of keys:
// each text table adds its rows.
#include <gtest/gtest.h>

#include <span>

#include "app/l10n/l10n_test_util.h"

namespace velmora::l10n {
namespace {

// The locales of a space-separated list; pt goes with pt-BR, whose texts it has.
std::vector<QString> LocaleList(const char* list) {
  // The order of the list is kept and repeated tags stay repeated. Most tests hand these tags to
  // KeyText, which dereferences the parsed tag and the looked-up texts, so a row may name only
  // locales that the lookup knows.
  std::vector<QString> locales;
  // Skipping empty parts makes "" an empty list, which the rows of kEnglishIn with no locales rely
  // on; otherwise the split would yield one empty tag. Doubled spaces do no harm for the same
  // reason.
  for (const QString& tag : QString(list).split(u' ', Qt::SkipEmptyParts)) {
    locales.push_back(tag);
    // "en pt-BR" becomes en, pt-BR, pt. The English test walks AllTableLocales, which includes pt,
    // so without this line a row naming pt-BR would expect pt to differ from English.
    if (tag == u"pt-BR") locales.push_back("pt");
  }
  return locales;
}

// Sample arguments: ints 37, texts their param's name.
QStringList Args(std::string_view key) {
  // An unknown key gives an empty list and no failure here, because the KeyText call that follows
  // reports the missing key itself. A key with an int and then a text param called "name" gets
  // "37", "name".
  const KeyAccessor* accessor = FindKey(key);
  return accessor ? SampleArgs(*accessor, 37) : QStringList{};
}

// The places are not exclusive. kNotFirst is just the negation of kFirst, so it also holds for a
// text that ends with the argument or leaves it out, and a text that is the argument alone is both
// first and last. kBetween is the strict one: the argument must be there, with text on both sides.
enum class At { kFirst, kNotFirst, kLast, kBetween };

// One claim about a key in some locales. Word order differs between languages, so a key usually
// has several rows that divide the locales among them. The key must take at least one param:
// without one the argument would be an empty string, which every text starts and ends with.
struct ArgumentPosition {
  const char* key;
  const char* locales;
  At at;  // where the first argument stands
};

// A locale that no row of a key names is not checked, as with chatConversationsCount, which is
// claimed for ko alone. filesDeleteTitle is covered in full: three locales put the name first and
// six put it inside the sentence, and with pt that makes ten checks. A translation that moves the
// argument means moving its locale to another row of the same key.
constexpr ArgumentPosition kArgumentPositions[] = {
    // Remote files
    {"filesTitle", "ja ko zh zh-Hant", At::kFirst},
    {"filesTitle", "en de es fr pt-BR", At::kLast},
    {"filesDeleteTitle", "de ja ko", At::kFirst},
    {"filesDeleteTitle", "en es fr pt-BR zh zh-Hant", At::kBetween},
    {"filesUploadedTo", "de", At::kBetween},
    {"filesUploadedTo", "ja ko", At::kFirst},
    {"filesUploadedTo", "en es fr pt-BR zh zh-Hant", At::kLast},
    {"filesDownloadedName", "de es fr ja ko pt-BR", At::kFirst},
    {"filesDownloadedName", "en zh zh-Hant", At::kLast},
    // Terminal and messages
    {"chatSavedTo", "ja ko", At::kFirst},
    {"chatSavedTo", "en de es fr pt-BR zh zh-Hant", At::kNotFirst},
    {"chatBroadcastSent", "ja ko", At::kFirst},
    {"chatBroadcastSent", "en de es fr pt-BR zh zh-Hant", At::kNotFirst},
    {"meshExecGuideDownloadAction", "de ja ko", At::kFirst},
    {"meshExecGuideDownloadAction", "en es fr pt-BR zh zh-Hant", At::kNotFirst},
    {"sendCodeCooldown", "ja ko zh zh-Hant", At::kFirst},
    {"sendCodeCooldown", "en de es fr pt-BR", At::kNotFirst},
    {"meshExecGuideBody", "ja ko zh zh-Hant", At::kFirst},
    {"meshExecGuideBody", "en de es fr pt-BR", At::kNotFirst},
    {"chatRetentionPruned", "de fr pt-BR", At::kFirst},
    {"chatRetentionPruned", "en es ja ko zh zh-Hant", At::kNotFirst},
    {"chatConversationsCount", "ko", At::kBetween},
    {"chatPendingFiles", "ko zh", At::kBetween},
    {"chatPendingFiles", "en de es fr ja pt-BR zh-Hant", At::kFirst},
    // Connect tab, settings and network features
    {"uptimeDays", "en de es fr ja ko pt-BR zh zh-Hant", At::kFirst},
    {"uptimeHours", "en de es fr ja ko pt-BR zh zh-Hant", At::kFirst},
    {"uptimeMinutes", "en de es fr ja ko pt-BR zh zh-Hant", At::kFirst},
    {"heroDetailRoutesMany", "de fr", At::kFirst},
    {"heroDetailRoutesMany", "en es ja ko pt-BR zh zh-Hant", At::kNotFirst},
    {"quickActionDevicesOnline", "en de es fr pt-BR zh zh-Hant", At::kFirst},
    {"quickActionDevicesOnline", "ja ko", At::kNotFirst},
    {"quickActionFilesUnread", "en de es fr pt-BR zh zh-Hant", At::kFirst},
    {"quickActionFilesUnread", "ja ko", At::kNotFirst},
    {"portMappingStalePruned", "de fr pt-BR", At::kFirst},
    {"portMappingStalePruned", "en es ja ko zh zh-Hant", At::kNotFirst},
    {"portMappingCleanUpStale", "en de es fr ja ko pt-BR zh zh-Hant", At::kNotFirst},
    {"portMappingReactivateFailed", "en de es fr ja ko pt-BR zh zh-Hant", At::kLast},
    {"publicAccessLocalPortLabel", "en de es fr ja ko pt-BR zh zh-Hant", At::kLast},
    {"publicAccessDeleteConfirmBody", "en de es fr ja ko pt-BR zh zh-Hant", At::kBetween},
    // Remote desktop
    {"deskStreamErrorTitle", "de ja ko", At::kFirst},
    {"deskStreamErrorTitle", "en es fr pt-BR zh zh-Hant", At::kLast},
    {"deskHostKickConfirm", "de ja ko", At::kFirst},
    {"deskHostKickConfirm", "en es fr pt-BR zh zh-Hant", At::kBetween},
    {"deskStreamPowerConfirmBody", "de ja ko", At::kFirst},
    {"deskStreamPowerConfirmBody", "en es fr pt-BR zh zh-Hant", At::kBetween},
    {"rdpGuideTitle", "ja ko", At::kFirst},
    {"rdpGuideTitle", "en de es fr pt-BR zh zh-Hant", At::kNotFirst},
    {"rdpExportedFresh", "ja ko", At::kFirst},
    {"rdpExportedFresh", "en de es fr pt-BR zh zh-Hant", At::kNotFirst},
    {"rdpExportedPatched", "ja ko", At::kFirst},
    {"rdpExportedPatched", "en de es fr pt-BR zh zh-Hant", At::kNotFirst},
    {"deskStreamDragOutSaved", "ja ko", At::kFirst},
    {"deskStreamDragOutSaved", "en de es fr pt-BR zh zh-Hant", At::kNotFirst},
    {"deskStreamReconnectIn", "ja ko zh-Hant", At::kFirst},
    {"deskStreamReconnectIn", "en de es fr pt-BR zh", At::kNotFirst},
    {"deskStreamReconnecting", "en de es fr ja ko pt-BR zh zh-Hant", At::kNotFirst},
    {"deskFileSkipped", "en de es fr ja ko pt-BR", At::kFirst},
    {"deskFileSkipped", "zh zh-Hant", At::kNotFirst},
    {"deskHostBannerOne", "en de es fr ja ko pt-BR zh zh-Hant", At::kFirst},
    {"deskHostBannerMany", "en de es fr ja ko pt-BR zh zh-Hant", At::kFirst},
    {"deskHostViewersMenu", "en de es fr ja ko pt-BR zh zh-Hant", At::kNotFirst},
};

TEST(LocalePatternsTest, ArgumentPositions) {
  for (const ArgumentPosition& row : kArgumentPositions) {
    // The arguments depend on the key alone, so one list serves every locale of the row.
    const QStringList args = Args(row.key);
    for (const QString& locale : LocaleList(row.locales)) {
      const QString text = KeyText(locale, row.key, args);
      // Only the first param is located; later ones are filled in but their place is not checked.
      // value(0) gives an empty string for an empty list, where indexing would be out of bounds.
      const QString& arg = args.value(0);
      const bool first = text.startsWith(arg), last = text.endsWith(arg);
      // For filesDeleteTitle in en, which is kBetween, the last branch applies: the text may
      // neither start nor end with the argument and must contain it. The contains() check matters
      // there, since a text without the argument would pass the two negations.
      const bool ok = row.at == At::kFirst      ? first
                      : row.at == At::kNotFirst ? !first
                      : row.at == At::kLast     ? last
                                                : !first && !last && text.contains(arg);
      EXPECT_TRUE(ok) << row.key << " in " << locale.toStdString() << ": " << text.toStdString();
    }
  }
}

// A text that refers the reader to another label by quoting it. The pair ties the two together, so
// that rewording the label in a locale without rewording the sentence that quotes it fails the
// test.
struct Quoting {
  const char* key;
  const char* quotedKey;  // parameterless; its text in the same locale is quoted
};

// A key belongs here when its text quotes the label in every locale, since the rows cannot leave a
// locale out.
constexpr Quoting kQuotings[] = {
    {"filesMeshFsUnavailable", "fileSharingTitle"},
    {"filesOnlyHiddenHint", "filesMenuShowHidden"},
};

// Runs over all the table locales and pt. QuoteMarks looks the tag up with at(), which throws for
// a tag it does not hold, so a new table locale needs its marks there first.
TEST(LocalePatternsTest, EachLocaleQuotesInItsOwnMarks) {
  for (const Quoting& row : kQuotings) {
    for (const QString& locale : AllTableLocales()) {
      const QString text = KeyText(locale, row.key, Args(row.key));
      // In de the sentence must contain „, the German label and “ as one unbroken piece. In fr the
      // marks bring their own no-break spaces, so a label set off by ordinary spaces does not
      // match.
      const QString quoted = Quoted(locale, KeyText(locale, row.quotedKey, {}));
      EXPECT_TRUE(text.contains(quoted)) << row.key << " in " << locale.toStdString() << ": " << text.toStdString();
    }
  }
}

// A claim about all locales at once: those listed must equal the English text and those not listed
// must differ from it. Unlike an ArgumentPosition row, it leaves no locale unchecked.
struct EnglishIn {
  const char* key;
  const char* locales;  // these show the English text; every other locale its own
};

// An empty list says that every locale has its own wording. When a locale gets a translation of a
// text it used to show in English, its tag has to leave the row, or the test fails just as it does
// for a translation that is lost.
constexpr EnglishIn kEnglishIn[] = {
    {"chatConversationsCount", "fr"},
    {"sshTerminalTab", "de es fr pt-BR"},
    // Connect tab, settings and network features
    {"sectionFileSharingSubtitle", ""},
    {"sectionShareLocalNetworkSubtitle", ""},
    {"publicAccessIntroBody", ""},
    {"publicAccessLocalPortLabel", "de fr"},
    {"pillDirect", "fr"},
    {"portMappingStatusInactive", "de"},
    {"heroDetailRelay", "de"},
    {"portMappingKindRdp", "de es fr ja ko pt-BR zh zh-Hant"},
    {"publicAccessAddPortHint", "de es fr ja ko pt-BR zh zh-Hant"},
    {"publicAccessAddSubdomainHint", "ja ko zh zh-Hant"},
    // Remote desktop
    {"rdpGuideIntro", "de es fr ja ko pt-BR"},
    {"rdpGuideStepEdition", "de es fr ja ko pt-BR"},
    {"rdpGuideStepEnable", "de es fr ja ko pt-BR"},
    {"rdpGuideStepNetwork", "de es fr ja ko pt-BR"},
    {"rdpGuideStepCredentials", "de es fr ja ko pt-BR"},
    {"rdpGuideCaveat", "de es fr ja ko pt-BR"},
    {"rdpBookmarkHintBody", "de es fr ja ko pt-BR"},
    {"rdpBookmarkHintCaveat", "de es fr ja ko pt-BR"},
    {"rdpImportBodyMac", "de es fr ja ko pt-BR"},
    {"rdpGuideTitle", ""},
    {"rdpBookmarkHintTitle", ""},
    {"rdpBookmarkHintCopyAddress", ""},
    {"rdpImportTitleMac", ""},
    {"rdpImportButtonMac", ""},
    {"rdpImportCaveat", ""},
    {"rdpImportRevealButton", ""},
    {"rdpRevealFileTooltip", ""},
    {"deskQualityBest", "de es fr ja ko pt-BR"},
    {"deskStreamKeyEsc", "de es ja ko pt-BR zh zh-Hant"},
    {"deskStreamAudioMenu", "de es fr"},
    {"deskStreamZoom", "de es fr pt-BR"},
    {"deskStreamSwapAuto", "fr"},
};

// For pillDirect, listed with fr, the French text must equal the English one, while de, es, ja,
// ko, pt-BR, pt, zh and zh-Hant must each differ.
TEST(LocalePatternsTest, EnglishTextWhereALocaleKeepsIt) {
  for (const EnglishIn& row : kEnglishIn) {
    const QStringList args = Args(row.key);
    // Both sides get the same arguments, so a difference comes from the wording and not from the
    // values filled in.
    const QString english = KeyText("en", row.key, args);
    const std::vector<QString> same = LocaleList(row.locales);
    for (const QString& locale : AllTableLocales()) {
      if (locale == u"en") continue;
      const bool expectSame = std::find(same.begin(), same.end(), locale) != same.end();
      // Compares two truth values, so one line catches both an unexpected match and an unexpected
      // difference. The failure message names the key and the locale but does not show the texts.
      EXPECT_EQ(KeyText(locale, row.key, args) == english, expectSame)
          << row.key << " in " << locale.toStdString();
    }
  }
}

// Says that a text equals another one in the listed locales and nothing about the rest, which may
// or may not repeat it. A row whose `sameAs` is its own key must set `fromLocale` to another
// locale, or the text would be compared with itself.
struct Repeat {
  const char* key;
  const char* locales;
  const char* sameAs;      // the key whose text it shows, with the same arguments
  const char* fromLocale;  // in this locale; nullptr: in each of `locales`
};

// Rows share texts, so one edit can fail several of them. Rewording connectTitle in es alone
// breaks the rows of navConnect, actionConnect and publicAccessNotConnectedAction, which repeat it
// within es, and its own row, which compares es with pt-BR.
constexpr Repeat kRepeats[] = {
    // Remote files
    {"filesPickDrive", "de fr ja ko zh-Hant", "filesTooltipPickDrive", nullptr},
    {"filesTooltipUp", "es", "filesButtonUpload", nullptr},
    // Terminal and messages
    {"chatDayToday", "zh-Hant", "chatDayToday", "zh"},
    {"chatFileReceived", "zh-Hant", "chatFileReceived", "zh"},
    {"chatFileWaiting", "zh-Hant", "chatFileWaiting", "zh"},
    {"chatRetention7", "zh-Hant", "chatRetention7", "zh"},
    {"chatRetention30", "zh-Hant", "chatRetention30", "zh"},
    {"chatRetention90", "zh-Hant", "chatRetention90", "zh"},
    {"chatFileSent", "es", "chatFileSent", "pt-BR"},
    {"sshConnecting", "es", "sshConnecting", "pt-BR"},
    {"sshReconnecting", "es", "sshReconnecting", "pt-BR"},
    {"chatSend", "es pt-BR", "filesButtonUpload", "pt-BR"},
    // Connect tab, settings and network features
    {"navConnect", "en de es fr ja ko pt-BR zh zh-Hant", "connectTitle", nullptr},
    {"actionConnect", "en de es ja ko pt-BR zh zh-Hant", "connectTitle", nullptr},
    {"publicAccessNotConnectedAction", "en de es ja ko pt-BR", "connectTitle", nullptr},
    {"publicAccessNotConnectedAction", "fr", "actionConnect", nullptr},
    {"sectionAbout", "en de es fr ko pt-BR zh zh-Hant", "exploreHelpTitle", nullptr},
    {"portMappingStatusActive", "zh", "publicAccessStateRunning", nullptr},
    {"portMappingStatusInactive", "zh zh-Hant", "stateDisconnected", nullptr},
    {"bigCopyStopped", "ja zh zh-Hant", "stateDisconnected", nullptr},
    {"bigCopyRunning", "zh zh-Hant", "stateConnected", nullptr},
    {"portMappingStatusFailed", "es", "stateError", nullptr},
    {"heroDetailRelay", "de ja ko", "pillRelay", nullptr},
    {"actionTryAgain", "fr ja ko pt-BR zh zh-Hant", "actionRetry", nullptr},
    {"portMappingStatusGaveUp", "es fr pt-BR", "deskStreamSwapOff", nullptr},
    {"publicAccessEmptyAction", "zh zh-Hant", "publicAccessAddTitle", nullptr},
    {"actionOpenFile", "zh-Hant", "lockScreenHostPrivacyConfirm", nullptr},
    {"actionDismiss", "zh zh-Hant", "actionGotIt", nullptr},
    {"actionDismiss", "de fr ja ko", "actionClose", nullptr},
    {"actionGotIt", "ja ko", "actionOk", nullptr},
    {"actionRemove", "es fr ja ko", "actionDelete", nullptr},
    {"actionClear", "es", "actionDelete", nullptr},
    {"portMappingKindRdp", "zh-Hant", "portMappingKindRdp", "zh"},
    {"portMappingStatusGaveUp", "zh-Hant", "portMappingStatusGaveUp", "zh"},
    {"sectionAccess", "zh-Hant", "sectionAccess", "zh"},
    {"actionGotIt", "zh-Hant", "actionGotIt", "zh"},
    {"actionClear", "zh-Hant", "actionClear", "zh"},
    {"actionRemove", "zh-Hant", "actionRemove", "zh"},
    {"publicAccessAddPortHint", "zh-Hant", "publicAccessAddPortHint", "zh"},
    {"publicAccessAddSubdomainHint", "zh-Hant", "publicAccessAddSubdomainHint", "zh"},
    {"pillExit", "ja zh-Hant", "pillExit", "zh"},
    {"stateUnknown", "zh-Hant", "stateUnknown", "zh"},
    {"actionSave", "ja", "actionSave", "zh"},
    {"actionOpenFile", "es", "actionOpenFile", "pt-BR"},
    {"stateConnecting", "es", "stateConnecting", "pt-BR"},
    {"sectionMeshExec", "es", "sectionMeshExec", "pt-BR"},
    {"actionDisconnect", "es", "actionDisconnect", "pt-BR"},
    {"connectTitle", "es", "connectTitle", "pt-BR"},
    {"uptimeDays", "es", "uptimeDays", "pt-BR"},
    {"uptimeHours", "es fr", "uptimeHours", "pt-BR"},
    {"uptimeMinutes", "es fr", "uptimeMinutes", "pt-BR"},
    {"stateError", "es", "stateError", "en"},
    // Remote desktop
    {"deskStreamSwapOn", "zh zh-Hant", "lockScreenHostPrivacyConfirm", nullptr},
    {"deskStreamSwapOff", "zh zh-Hant", "actionClose", nullptr},
    {"deskQualityBalanced", "es", "deskQualityBalanced", "pt-BR"},
    {"deskQualitySpeed", "es", "deskQualitySpeed", "pt-BR"},
    {"deskStreamPowerLock", "es", "deskStreamPowerLock", "pt-BR"},
    {"deskStreamPowerReboot", "es", "deskStreamPowerReboot", "pt-BR"},
    {"deskStreamTextInput", "es", "deskStreamTextInput", "pt-BR"},
    {"deskFileCanceled", "es", "deskFileCanceled", "pt-BR"},
    {"deskStreamSwapAuto", "es", "deskStreamSwapAuto", "pt-BR"},
    {"deskFileCanceled", "zh-Hant", "deskFileCanceled", "zh"},
    {"deskFileDone", "zh-Hant", "deskFileDone", "zh"},
    {"deskStreamPowerMenu", "ja", "deskStreamPowerMenu", "zh-Hant"},
    {"deskStreamSwapAuto", "ja", "deskStreamSwapAuto", "zh-Hant"},
};

// Repeats of a key that another text table holds.
constexpr Repeat kRepeatsAcrossTables[] = {
    {"filesDeleteTitle", "es fr ja ko", "removePeerDialogTitle", nullptr},
    {"chatSend", "ja zh", "detailSectionSent", nullptr},
    {"chatRetentionForever", "de ja ko zh zh-Hant", "deviceShareDurationPermanent", nullptr},
    // Connect tab, settings and network features
    {"bigCopyError", "en de es fr ja ko pt-BR", "errorTitleUnknown", nullptr},
    {"portMappingStatusActive", "en de es fr ja ko pt-BR", "deviceShareStatusActive", nullptr},
    {"publicAccessStateRunning", "en de es fr ja ko pt-BR", "deviceShareStatusActive", nullptr},
    {"portMappingStatusInactive", "en de es fr ja ko pt-BR", "peersOffline", nullptr},
    {"stateDisconnected", "en de es fr pt-BR", "loggedOut", nullptr},
    {"stateConnected", "es fr pt-BR", "accountSignedInBadge", nullptr},
    {"portMappingStatusFailed", "ja ko", "chatPreviewFailed", nullptr},
    {"portMappingStatusFailed", "zh-Hant", "chatPreviewFailed", "ja"},
    {"featuresTitle", "zh-Hant", "navFeatures", nullptr},
    // Remote desktop
    {"deskStreamPowerLogout", "en de es fr ja ko pt-BR zh-Hant", "accountSignOutButton", nullptr},
    {"deskStreamDragOutSaved", "en de es fr ja ko pt-BR", "chatSavedTo", nullptr},
    {"deskFileQueued", "fr ko", "deviceShareStatusPending", nullptr},
    {"deskStreamPowerShutdown", "ko", "trayMenuQuit", nullptr},
};

// Takes a span so that both tables, which differ in length, go through the same loop. A mismatch
// does not stop it, so one run lists every row that no longer holds.
void ExpectRepeats(std::span<const Repeat> rows) {
  for (const Repeat& row : rows) {
    // Sampled from `key` and given to both texts. Params with different names therefore still
    // compare equal, but `sameAs` must take the same kinds of params in the same order.
    const QStringList args = Args(row.key);
    for (const QString& locale : LocaleList(row.locales)) {
      const QString text = KeyText(locale, row.key, args);
      // chatSend with "es pt-BR" and fromLocale pt-BR compares the text in es, pt-BR and pt with
      // filesButtonUpload in pt-BR each time. With nullptr, as for navConnect, each locale is
      // compared with its own connectTitle.
      const QString repeated = KeyText(row.fromLocale ? QString(row.fromLocale) : locale, row.sameAs, args);
      EXPECT_EQ(text, repeated) << row.key << " in " << locale.toStdString() << " vs " << row.sameAs;
    }
  }
}

TEST(LocalePatternsTest, KeysThatRepeatAnotherText) {
  ExpectRepeats(kRepeats);
}

// Needs no table names, because FindKey searches a single list that holds the keys of all the text
// tables.
TEST(LocalePatternsTest, KeysThatRepeatATextOfAnotherTable) {
  ExpectRepeats(kRepeatsAcrossTables);
}

// One term for each row; a key that must keep two, such as filesNoDrivesReachable with "Windows"
// and "Velmora", has two rows.
struct Verbatim {
  const char* key;
  const char* term;  // in every locale's text, in any case
};

// Some terms are limits or examples written into the sentences, such as "16" or "65535". If such a
// number changes, every locale's text and the row here must change together. The int arguments are
// 37, which contains none of the numbers listed, so an inserted argument cannot satisfy a row by
// chance.
constexpr Verbatim kVerbatims[] = {
    // Remote files
    {"filesPickDriveHint", "Windows"},
    {"filesNoDrivesReachable", "Windows"},
    {"filesNoDrivesReachable", "Velmora"},
    {"filesMeshFsUnavailable", "Velmora →"},
    // Terminal and messages
    {"sshTerminalLimit", "16"},
    {"sshPersistentSessionRequired", "Velmora"},
    {"meshExecGuideStepInstall", "Velmora"},
    // Connect tab, settings and network features
    {"useSystemTunTitle", "TUN"},
    {"useSystemTunChangeReconnect", "TUN"},
    {"portMappingKindRdp", "RDP"},
    {"publicAccessErrorTunnelLimitReached", "15"},
    {"publicAccessAddPortHint", "8080"},
    {"portMappingPeerPortRange", "65535"},
    {"publicAccessAddSubdomainHelper", "32"},
    {"exploreHelpHint", "Velmora"},
    {"launchOnStartupSubtitle", "Velmora"},
    {"launchOnStartupEnabled", "Velmora"},
    {"launchOnStartupDisabled", "Velmora"},
    {"launchOnStartupRequiresApproval", "Velmora"},
    {"useSystemTunSubtitle", "velmora"},
    {"publicAccessNotConnectedTitle", "Velmora"},
    {"publicAccessErrorIpUnavailable", "velmora"},
    // Remote desktop
    {"remoteControlRdp", "RDP"},
    {"rdpGuideTitle", "RDP"},
    {"rdpExportedFresh", ".rdp"},
    {"rdpExportedPatched", ".rdp"},
    {"rdpRevealFileTooltip", ".rdp"},
    {"rdpRevealFileTooltip", "Remmina"},
    {"rdpImportButtonMac", "Remmina"},
    {"rdpImportTitleMac", "Remmina"},
    {"rdpBookmarkReused", "Remmina"},
    {"rdpGuideStepEdition", "Windows"},
    {"desktopSystemProxyHintActive", "127.0.0.1:"},
    {"deskStreamScreenshotSaved", "Downloads/Velmora"},
    {"deskStreamHostSubtitle", "Velmora"},
    {"rdpImportCaveat", "Velmora"},
    {"rdpBookmarkHintCaveat", "Velmora"},
    {"rdpGuideStepCredentials", "Velmora"},
};

// English is checked like the others, so a term dropped from the source text fails too, and pt is
// included, which makes ten checks for a row.
TEST(LocalePatternsTest, TermsEveryLocaleWritesAlike) {
  for (const Verbatim& row : kVerbatims) {
    for (const QString& locale : AllTableLocales()) {
      const QString text = KeyText(locale, row.key, Args(row.key));
      // The term may stand anywhere in the text, also within a longer word, and "velmora" is found
      // in "Velmora" too. It is decoded as UTF-8 because one term contains an arrow.
      EXPECT_TRUE(text.contains(QString::fromUtf8(row.term), Qt::CaseInsensitive))
          << row.key << " in " << locale.toStdString() << ": " << text.toStdString();
    }
  }
}

}  // namespace
}  // namespace velmora::l10n
