// The application shell, sign-in and account texts in the cases where their
// callers combine them or pass edge values.
#include <gtest/gtest.h>

#include "app/l10n/l10n_test_util.h"

namespace velmora::l10n::locale_patterns {
namespace shell_account_texts_test {

using L = const AppLocalizations&;

TEST(ShellAccountTextsTest, EdgeCases) {
  const struct {
    const char* what;
    const char* tag;
    QString (*text)(L);
    QString want;
  } kCases[] = {
      // No blank between number and unit in English.
      {"zero minutes", "en", [](L l) { return l.minutesAgo(0); }, "0m ago"},
      {"one hour", "en", [](L l) { return l.hoursAgo(1); }, "1h ago"},
      {"last day before the date", "en", [](L l) { return l.daysAgo(29); }, "29d ago"},
      {"zero minutes", "ja", [](L l) { return l.minutesAgo(0); }, "0分前"},
      {"zero minutes", "zh-Hant", [](L l) { return l.minutesAgo(0); }, "0 分鐘前"},
      {"zero minutes", "de", [](L l) { return l.minutesAgo(0); }, "vor 0 Min."},
      {"pt without region", "pt", [](L l) { return l.daysAgo(3); }, "há 3 d"},
      {"just now", "en", [](L l) { return l.justNow(); }, "just now"},
      // The tray tooltip: the state word alone, or followed by the address.
      {"tray without address", "en", [](L l) { return l.trayTooltip("Connected"); }, "Velmora — Connected"},
      {"tray with address", "en", [](L l) { return l.trayTooltip("Connected") + l.trayTooltipIp("100.64.0.7"); },
       "Velmora — Connected (100.64.0.7)"},
      {"tray with address", "zh", [](L l) { return l.trayTooltip("已连接") + l.trayTooltipIp("100.64.0.7"); },
       "Velmora — 已连接（100.64.0.7）"},
      // The theme's follow-system choice shows the language picker's text.
      {"follow system", "en", [](L l) { return l.languageFollowSystem(); }, "Follow system"},
      {"app version", "en", [](L l) { return l.aboutVersion("1.0.2"); }, "Version 1.0.2"},
      {"manifest without a version", "en", [](L l) { return l.updateNewVersion(""); }, "New version "},
      // Ids are plain digits, never grouped by the locale.
      {"large guest id", "en", [](L l) { return l.loginSignedInAsGuest(1234567); },
       "Signed in as guest (id=1234567)"},
      {"large guest id", "de", [](L l) { return l.loginSignedInAsGuest(1234567); },
       "Als Gast angemeldet (id=1234567)"},
      {"copied", "en", [](L l) { return l.copiedWhat("IPv4"); }, "Copied IPv4"},
      {"copied", "de", [](L l) { return l.copiedWhat("IPv4"); }, "IPv4 kopiert"},
      // Arguments go in as they are, placeholders of other formats included.
      {"odd e-mail", "en", [](L l) { return l.loginSignedInAs("%1 {email} <a@b>"); },
       "Signed in as %1 {email} <a@b>"},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(c.text(*LocalizationsFor(c.tag)).toStdString(), c.want.toStdString()) << c.what << " in " << c.tag;
  }
}

}  // namespace shell_account_texts_test
}  // namespace velmora::l10n::locale_patterns
