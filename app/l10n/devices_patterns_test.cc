// How each locale words and orders the texts of the devices pages: where an
// argument stands, which texts repeat another key or another locale, which
// keep the English text, and the terms every locale writes in Latin letters.
#include <gtest/gtest.h>

#include "app/l10n/l10n_test_util.h"

namespace velmora::l10n::locale_patterns {
namespace devices_patterns_test {

using L = const AppLocalizations&;
// Short names for the three places keep each row of the table below readable.
constexpr auto kFirst = ArgPlace::kFirst;
constexpr auto kMiddle = ArgPlace::kMiddle;
constexpr auto kLast = ArgPlace::kLast;

// A row gives the place that holds for most or all locales, then the locales that depart from it.
// One argument is marked at a time and the other gets an ordinary value, so texts with two
// arguments have two rows. An argument counts as being in the middle even when only punctuation or
// a unit follows it: removePeerDialogTitle ends in a question mark, and detailPingOk with an empty
// suffix still has its unit after the latency.
TEST(DevicesPatternsTest, ArgumentPlacePerLocale) {
  // Count arguments are integers and can't carry the string marker, so a marker number is passed
  // and its decimal digits are looked for in the text.
  const QString n = QString::number(kIntMarker);
  // In peersLastSeenShort only zh starts with the argument. zh-Hant keeps it last like the rest,
  // so for this key the Traditional class needs a text of its own and can't fall back to
  // Simplified.
  const PlaceRow kRows[] = {
      {"peersOnlineCount online", [](L l) { return l.peersOnlineCount(kIntMarker, 3); }, n, kFirst,
       {{"ja", kMiddle}, {"ko", kMiddle}}},
      {"peersOnlineCount offline", [](L l) { return l.peersOnlineCount(3, kIntMarker); }, n, kMiddle},
      {"peersUsingExitNode", [](L l) { return l.peersUsingExitNode(kArgMarker); }, kArgMarker, kMiddle,
       {{"de", kFirst}, {"fr", kFirst}, {"ja", kFirst}, {"ko", kFirst}}},
      {"peersLastSeenShort", [](L l) { return l.peersLastSeenShort(kArgMarker); }, kArgMarker, kLast,
       {{"zh", kFirst}}},
      {"detailOpenRemoteDesktop", [](L l) { return l.detailOpenRemoteDesktop(kArgMarker); }, kArgMarker, kLast,
       {{"de", kFirst}, {"ja", kFirst}, {"ko", kFirst}}},
      {"exitNodeSet", [](L l) { return l.exitNodeSet(kArgMarker); }, kArgMarker, kLast},
      {"exitNodeUseConflictsAdvertise", [](L l) { return l.exitNodeUseConflictsAdvertise(kArgMarker); }, kArgMarker,
       kMiddle},
      {"removePeerDialogTitle", [](L l) { return l.removePeerDialogTitle(kArgMarker); }, kArgMarker, kMiddle,
       {{"de", kFirst}, {"ja", kFirst}, {"ko", kFirst}}},
      {"wolConfirmTitle", [](L l) { return l.wolConfirmTitle(kArgMarker); }, kArgMarker, kMiddle,
       {{"de", kFirst}, {"ja", kFirst}, {"ko", kFirst}}},
      {"wolConfirmBody displayName", [](L l) { return l.wolConfirmBody(kArgMarker, "aa:bb"); }, kArgMarker, kMiddle,
       {{"ja", kFirst}, {"ko", kFirst}}},
      {"wolConfirmBody mac", [](L l) { return l.wolConfirmBody("nas", kArgMarker); }, kArgMarker, kMiddle},
      {"wolSent", [](L l) { return l.wolSent(kArgMarker); }, kArgMarker, kLast,
       {{"de", kMiddle}, {"ja", kMiddle}, {"zh", kMiddle}, {"zh-Hant", kMiddle}, {"ko", kFirst}}},
      {"deviceSharedBy", [](L l) { return l.deviceSharedBy(kArgMarker); }, kArgMarker, kLast,
       {{"ja", kFirst}, {"ko", kFirst}, {"zh", kMiddle}, {"zh-Hant", kMiddle}}},
      {"detailLastSeen", [](L l) { return l.detailLastSeen(kArgMarker); }, kArgMarker, kLast},
      {"detailKeyExpiry", [](L l) { return l.detailKeyExpiry(kArgMarker); }, kArgMarker, kLast},
      {"detailKeyExpiryExpired", [](L l) { return l.detailKeyExpiryExpired(kArgMarker); }, kArgMarker, kMiddle,
       {{"ko", kFirst}}},
      {"detailPingOk latency", [](L l) { return l.detailPingOk(kArgMarker, ""); }, kArgMarker, kMiddle},
      {"detailPingOk viaSuffix", [](L l) { return l.detailPingOk("1.5", kArgMarker); }, kArgMarker, kLast},
      {"detailPingFailed", [](L l) { return l.detailPingFailed(kArgMarker); }, kArgMarker, kLast},
      {"detailPingVia", [](L l) { return l.detailPingVia(kArgMarker); }, kArgMarker, kLast,
       {{"ja", kMiddle}, {"ko", kMiddle}}},
      {"detailRdpGenDescription", [](L l) { return l.detailRdpGenDescription(kArgMarker); }, kArgMarker, kMiddle},
      {"detailRdpFileDescription", [](L l) { return l.detailRdpFileDescription(kArgMarker); }, kArgMarker, kMiddle,
       {{"ja", kFirst}, {"ko", kFirst}}},
      {"detailCantOpenFileManager", [](L l) { return l.detailCantOpenFileManager(kArgMarker); }, kArgMarker, kLast},
      {"deviceShareDialogTitle", [](L l) { return l.deviceShareDialogTitle(kArgMarker); }, kArgMarker, kLast,
       {{"de", kFirst}, {"ja", kFirst}, {"ko", kFirst}}},
      {"deviceShareExpires", [](L l) { return l.deviceShareExpires(kArgMarker); }, kArgMarker, kLast,
       {{"ja", kFirst}, {"ko", kFirst}, {"zh", kFirst}, {"zh-Hant", kFirst}}},
      {"deviceShareRevokeConfirmBody email", [](L l) { return l.deviceShareRevokeConfirmBody(kArgMarker, "nas"); },
       kArgMarker, kFirst},
      {"deviceShareRevokeConfirmBody displayName",
       [](L l) { return l.deviceShareRevokeConfirmBody("a@b.c", kArgMarker); }, kArgMarker, kMiddle},
      {"deviceShareRevoked", [](L l) { return l.deviceShareRevoked(kArgMarker); }, kArgMarker, kLast,
       {{"de", kMiddle}, {"zh", kMiddle}, {"zh-Hant", kMiddle}, {"ja", kFirst}, {"ko", kFirst}}},
      {"deviceShareCreated", [](L l) { return l.deviceShareCreated(kArgMarker); }, kArgMarker, kLast,
       {{"de", kMiddle}, {"ja", kMiddle}, {"ko", kFirst}}},
      {"deviceShareOperationFailed", [](L l) { return l.deviceShareOperationFailed(kArgMarker); }, kArgMarker, kLast},
      {"exitNodeAdvertiseConflictsUse", [](L l) { return l.exitNodeAdvertiseConflictsUse(kArgMarker); }, kArgMarker,
       kMiddle},
      {"shareLocalNetworkUpdateFailed", [](L l) { return l.shareLocalNetworkUpdateFailed(kArgMarker); }, kArgMarker,
       kLast},
  };
  for (const PlaceRow& row : kRows) ExpectPlaces(row);
}

// Forms around the arguments that differ by locale: parentheses, the blank
// before a question mark, the unit of the ping time, and the order of two
// arguments, which no locale swaps.
TEST(DevicesPatternsTest, FormsAroundArguments) {
  // Maps each locale tag to its object. The loop goes through all of them, and the last part of
  // the test looks up ja and ko by tag.
  const auto& all = AllTableTexts();
  for (const auto& [tag, l] : all) {
    // Several checks below carry no message of their own; the trace adds the locale to any failure
    // among them.
    SCOPED_TRACE(tag.toStdString());
    // Full-width parentheses are different characters from the ASCII ones, so the search must use
    // the right pair: ja has "（aa:bb）", while ko, like the European locales, has "(aa:bb)".
    const bool fullWidthMac = tag == "ja" || tag == "zh" || tag == "zh-Hant";
    EXPECT_TRUE(l->wolConfirmBody("nas", "aa:bb").contains(fullWidthMac ? "（aa:bb）" : "(aa:bb)"));
    // The grouping differs from that of the MAC address. zh drops the parentheses here although it
    // uses full-width ones there, and ko drops them too, so the condition above can't be reused.
    const QString expired = l->detailKeyExpiryExpired("3d");
    if (tag == "ko" || tag == "zh") {
      // Both kinds are ruled out, since a search for one would not notice the other.
      EXPECT_FALSE(expired.contains("(") || expired.contains("（")) << expired.toStdString();
    } else {
      EXPECT_TRUE(expired.contains(tag == "ja" || tag == "zh-Hant" ? "（3d）" : "(3d)")) << expired.toStdString();
    }
    // ja is free to write either question mark.
    const QString remove = l->removePeerDialogTitle("nas");
    if (tag != "ja") {
      // Only the two Chinese locales end in the full-width question mark; ko ends in the ASCII
      // one.
      const bool chinese = tag == "zh" || tag == "zh-Hant";
      EXPECT_TRUE(remove.endsWith(chinese ? "？" : "?")) << remove.toStdString();
      // French puts a no-break space before the question mark, which keeps the mark from wrapping
      // onto a line of its own. The comparison works both ways: a French title with an ordinary
      // space fails, and so does another locale's title with the no-break one.
      EXPECT_EQ(remove.endsWith("\u00a0?"), tag == "fr") << remove.toStdString();
    }
    const bool ownUnit = tag == "zh" || tag == "zh-Hant";
    // The suffix is passed empty so that the unit is the end of the text. Outside Chinese that end
    // is "1.5 ms"; for zh and zh-Hant the check only requires that it is something else.
    EXPECT_EQ(l->detailPingOk("1.5", "").endsWith("1.5 ms"), !ownUnit);
    // The numbers 41 and 42 share their first digit, so the search has to be for the whole number.
    // Finding "41" can't match inside "42".
    EXPECT_LT(l->peersOnlineCount(41, 42).indexOf("41"), l->peersOnlineCount(41, 42).indexOf("42"));
    EXPECT_LT(l->wolConfirmBody("nas", "aa:bb").indexOf("nas"), l->wolConfirmBody("nas", "aa:bb").indexOf("aa:bb"));
    EXPECT_LT(l->deviceShareRevokeConfirmBody("a@b.c", "nas").indexOf("a@b.c"),
              l->deviceShareRevokeConfirmBody("a@b.c", "nas").indexOf("nas"));
  }
  // Both ja and ko write their word for online or offline before each count.
  for (const char* tag : {"ja", "ko"}) {
    // The words are read from the same object's peersOnline and peersOffline, not written out
    // here. Rewording either label in ja or ko therefore means changing peersOnlineCount along
    // with it.
    const AppLocalizations& l = *all.at(tag);
    EXPECT_TRUE(l.peersOnlineCount(4, 2).startsWith(l.peersOnline())) << tag;
    // Pins the blank between the word and its number: for (4, 2) the text must contain the offline
    // label, one blank and the 2.
    EXPECT_TRUE(l.peersOnlineCount(4, 2).contains(l.peersOffline() + " 2")) << tag;
  }
}

// A row holds two calls and the locales in which both give the same text. The two sides may take
// the same marker, as in the last-seen row, so that the whole wording around the argument is
// compared.
TEST(DevicesPatternsTest, RepeatsOfAnotherKey) {
  const Locales chinese = {"zh", "zh-Hant"};
  // The two kinds of pill row overlap on purpose. toUpper leaves ja, ko and Chinese text
  // unchanged, so those locales meet the row in capitals and also the one that compares the pill
  // with the plain heading. The last-seen row leaves out zh, whose short form puts the argument
  // first while detailLastSeen puts it last.
  const SameRow kRows[] = {
      {"detailExitNodeClear = exitNodeCleared", [](L l) { return l.detailExitNodeClear(); },
       [](L l) { return l.exitNodeCleared(); }, AllLocalesBut(chinese)},
      {"deviceSelfBadge = selfDetailTitle", [](L l) { return l.deviceSelfBadge(); },
       [](L l) { return l.selfDetailTitle(); }, AllLocalesBut(chinese)},
      // The pills are the group headings in capitals; scripts without
      // capitals show the heading itself.
      {"detailOnlinePill = peersOnline in capitals", [](L l) { return l.detailOnlinePill(); },
       [](L l) { return l.peersOnline().toUpper(); }, AllLocalesBut({})},
      {"detailOfflinePill = peersOffline in capitals", [](L l) { return l.detailOfflinePill(); },
       [](L l) { return l.peersOffline().toUpper(); }, AllLocalesBut({})},
      {"detailOnlinePill = peersOnline", [](L l) { return l.detailOnlinePill(); },
       [](L l) { return l.peersOnline(); }, {"ja", "ko", "zh", "zh-Hant"}},
      {"peersLastSeenShort = detailLastSeen", [](L l) { return l.peersLastSeenShort(kArgMarker); },
       [](L l) { return l.detailLastSeen(kArgMarker); }, {"ja", "ko", "zh-Hant"}},
      {"deviceSharePermanent = deviceShareDurationPermanent", [](L l) { return l.deviceSharePermanent(); },
       [](L l) { return l.deviceShareDurationPermanent(); }, {"ja"}},
  };
  for (const SameRow& row : kRows) ExpectSame(row);
}

// Equal texts can come from zh-Hant falling back to zh or from the same characters in both
// scripts; either satisfies the table. The final check for a difference matters because, if both
// tags led to the same texts, every row above it would pass without proving anything.
TEST(DevicesPatternsTest, TraditionalChineseRepeatsSimplified) {
  const AppLocalizations& zh = *AllTableTexts().at("zh");
  const AppLocalizations& hant = *AllTableTexts().at("zh-Hant");
  // deviceShareDialogTitle takes an argument and gets the same marker on both sides, so only the
  // wording can make the two differ.
  const std::pair<const char*, Text> kRepeated[] = {
      {"detailYes", [](L l) { return l.detailYes(); }},
      {"detailNo", [](L l) { return l.detailNo(); }},
      {"detailSectionReceived", [](L l) { return l.detailSectionReceived(); }},
      {"selfDetailProxy", [](L l) { return l.selfDetailProxy(); }},
      {"selfDetailProxyMode", [](L l) { return l.selfDetailProxyMode(); }},
      {"selfDetailRouting", [](L l) { return l.selfDetailRouting(); }},
      {"deviceShareStatusActive", [](L l) { return l.deviceShareStatusActive(); }},
      {"deviceShareDurationPermanent", [](L l) { return l.deviceShareDurationPermanent(); }},
      {"deviceShareDialogTitle", [](L l) { return l.deviceShareDialogTitle(kArgMarker); }},
      {"shareLocalNetworkCustomDialogHint", [](L l) { return l.shareLocalNetworkCustomDialogHint(); }},
  };
  for (const auto& [key, text] : kRepeated) EXPECT_EQ(text(hant).toStdString(), text(zh).toStdString()) << key;
  // Elsewhere the two scripts differ, as in the share dialog's other title.
  EXPECT_NE(hant.deviceShareAction().toStdString(), zh.deviceShareAction().toStdString());
}

// The sets leave out en itself, unlike the table for the connect tab, which lists it. That is why
// menuPing, the same everywhere, is written as all locales but en.
TEST(DevicesPatternsTest, EnglishTextInOtherLocales) {
  // Related rows have to move together. German keeps the English peersOnline, and the pill is that
  // heading in capitals, so detailOnlinePill is listed for de as well; the offline pair works the
  // same way. A German translation of either heading would change its pill and peersOnlineCount
  // too.
  const EnglishRow kRows[] = {
      {"detailRdpGenDescription", [](L l) { return l.detailRdpGenDescription(kArgMarker); }, kEnglishInSix},
      {"detailTags", [](L l) { return l.detailTags(); }, {"de", "pt-BR"}},
      {"detailSectionStatus", [](L l) { return l.detailSectionStatus(); }, {"de", "pt-BR"}},
      {"selfDetailProxy", [](L l) { return l.selfDetailProxy(); }, {"de", "es", "fr", "pt-BR"}},
      {"selfDetailRouting", [](L l) { return l.selfDetailRouting(); }, {"de"}},
      {"peersOnline", [](L l) { return l.peersOnline(); }, {"de"}},
      {"peersOffline", [](L l) { return l.peersOffline(); }, {"de"}},
      {"detailOnlinePill", [](L l) { return l.detailOnlinePill(); }, {"de"}},
      {"detailOfflinePill", [](L l) { return l.detailOfflinePill(); }, {"de"}},
      {"peersOnlineCount", [](L l) { return l.peersOnlineCount(4, 2); }, {"de"}},
      {"detailPingVia", [](L l) { return l.detailPingVia(kArgMarker); }, {"fr", "pt-BR"}},
      {"deviceShareDurationPermanent", [](L l) { return l.deviceShareDurationPermanent(); }, {"fr"}},
      {"detailNo", [](L l) { return l.detailNo(); }, {"es"}},
      {"menuPing", [](L l) { return l.menuPing(); }, AllLocalesBut({"en"})},
  };
  for (const EnglishRow& row : kRows) ExpectEnglishIn(row);
}

// Every term in a row's list is expected in each locale's text. These are abbreviations, formats,
// limits and the product's name, which a translation must carry over unchanged.
TEST(DevicesPatternsTest, TermsAndLimitsKeptInEveryLocale) {
  // Arguments are picked so as not to hide a missing term. detailRdpGenDescription gets plain
  // "nas", so its ".rdp" must come from the text. detailRdpFileDescription gets "nas.rdp", which
  // already contains the extension, and so only the product's name is looked for there.
  const KeepsRow kRows[] = {
      {"peersSearchHint", [](L l) { return l.peersSearchHint(); }, {"DNS", "IP"}},
      {"menuCopyIp", [](L l) { return l.menuCopyIp(); }, {"IP"}},
      {"menuCopyFqdn", [](L l) { return l.menuCopyFqdn(); }, {"DNS"}},
      {"shareLocalNetworkCustom", [](L l) { return l.shareLocalNetworkCustom(); }, {"CIDR"}},
      {"shareLocalNetworkCustomDialogTitle", [](L l) { return l.shareLocalNetworkCustomDialogTitle(); }, {"CIDR"}},
      {"shareLocalNetworkCustomDialogHint", [](L l) { return l.shareLocalNetworkCustomDialogHint(); },
       {"192.168.1.0/24"}},
      {"shareLocalNetworkCustomInvalid", [](L l) { return l.shareLocalNetworkCustomInvalid(); },
       {"CIDR", "A.B.C.D/N", "192.168.1.0/24"}},
      {"detailExportRdp", [](L l) { return l.detailExportRdp(); }, {".rdp"}},
      {"detailRdpGenDescription", [](L l) { return l.detailRdpGenDescription("nas"); }, {".rdp", "RDP", "Velmora"}},
      {"detailRdpFileDescription", [](L l) { return l.detailRdpFileDescription("nas.rdp"); }, {"Velmora"}},
      {"wolConfirmBody", [](L l) { return l.wolConfirmBody("nas", "aa:bb"); }, {"Wake-on-LAN"}},
      {"deviceShareWarning", [](L l) { return l.deviceShareWarning(); }, {"Velmora"}},
      {"deviceNameHelper", [](L l) { return l.deviceNameHelper(); }, {"63"}},
      {"deviceShareDuration24h", [](L l) { return l.deviceShareDuration24h(); }, {"24"}},
      {"detailKeyExpiryUrgentWarning", [](L l) { return l.detailKeyExpiryUrgentWarning(); }, {"24"}},
      {"menuPing", [](L l) { return l.menuPing(); }, {"Ping"}},
  };
  for (const KeepsRow& row : kRows) ExpectKept(row);
}

// The exit-node conflicts name a page by its label, in the locale's own
// quotation marks around that locale's own label. English names it plainly.
TEST(DevicesPatternsTest, QuotedPageLabels) {
  // The expected label is read from the same locale's navigation texts, so renaming a page in one
  // locale requires the same change inside its conflict messages.
  for (const auto& [tag, l] : AllTableTexts()) {
    if (tag == "en") continue;
    SCOPED_TRACE(tag.toStdString());
    // Which page is named depends on the direction of the conflict: the two messages about using
    // an exit node while advertising point to the settings, and the one about advertising while
    // using one points to the devices page.
    EXPECT_TRUE(l->exitNodeUseConflictsAdvertise("nas").contains(Quoted(tag, l->navSettings())));
    EXPECT_TRUE(l->exitNodeUseConflictsAdvertiseUnknown().contains(Quoted(tag, l->navSettings())));
    EXPECT_TRUE(l->exitNodeAdvertiseConflictsUse("nas").contains(Quoted(tag, l->navDevices())));
  }
}

}  // namespace devices_patterns_test
}  // namespace velmora::l10n::locale_patterns
