// The devices texts in the cases where the screens combine them or pass edge
// values.
#include <gtest/gtest.h>

#include "app/l10n/l10n_test_util.h"

namespace velmora::l10n::locale_patterns {
namespace devices_texts_test {

using L = const AppLocalizations&;

// Walks a table of rows; each row calls one or more accessors in a lambda and names the exact
// string wanted. An empty second argument to detailPingOk must leave no trailing separator:
// "Reachable · 12.3 ms", while passing detailPingVia("devnet") adds " · via devnet". To cover
// another case, add a row.
TEST(DevicesTextsTest, EdgeCases) {
  const struct {
    // Goes only into the failure message. It need not be unique: "ping with path" stands for both
    // en and ja, and the tag printed beside it tells them apart.
    const char* what;
    const char* tag;
    // A plain function pointer, so the lambdas in the rows cannot capture anything and must return
    // exactly QString. Rows that join texts, such as "23h · " plus a warning, do so inside the
    // lambda.
    QString (*text)(L);
    QString want;
  } kCases[] = {
      // The counts have no singular form.
      {"one online", "en", [](L l) { return l.peersOnlineCount(1, 0); }, "1 online · 0 offline"},
      {"one offline", "en", [](L l) { return l.peersOnlineCount(0, 1); }, "0 online · 1 offline"},
      {"large counts", "de", [](L l) { return l.peersOnlineCount(1000, 2000); }, "1000 online · 2000 offline"},
      {"ping without path", "en", [](L l) { return l.detailPingOk("12.3", ""); }, "Reachable · 12.3 ms"},
      {"ping with path", "en", [](L l) { return l.detailPingOk("12.3", l.detailPingVia("devnet")); },
       "Reachable · 12.3 ms · via devnet"},
      {"ping with path", "ja", [](L l) { return l.detailPingOk("12.3", l.detailPingVia("devnet")); },
       "到達可能 · 12.3 ms · devnet 経由"},
      // Names and paths go in unchanged, empty ones too.
      {"empty host name", "en", [](L l) { return l.removePeerDialogTitle(""); }, "Remove ?"},
      {"host name with punctuation", "en", [](L l) { return l.removePeerDialogTitle("a \"b\" {c} %1 100%?"); },
       "Remove a \"b\" {c} %1 100%??"},
      {"empty names", "en", [](L l) { return l.deviceShareRevokeConfirmBody("", ""); }, " will lose access to ."},
      {"file name with quotes", "fr", [](L l) { return l.detailRdpFileDescription("«nas».rdp"); },
       "Enregistré sous «nas».rdp. Ne fonctionne que lorsque Velmora est en cours d’exécution."},
      // The key row: remaining time, " · " and a warning, until 7 days remain.
      {"23h59m left", "en", [](L l) { return "23h · " + l.detailKeyExpiryUrgentWarning(); },
       "23h · expires in <24h"},
      {"24h left", "en", [](L l) { return "1d · " + l.detailKeyExpirySoonWarning(); }, "1d · expires soon"},
      {"7 days left", "en", [](L l) { return l.detailKeyExpiry("2027-01-31"); }, "Key expires 2027-01-31"},
      {"expired", "en", [](L l) { return l.detailKeyExpiryExpired(l.daysAgo(3)); }, "Key expired (3d ago)"},
      {"expired", "ko", [](L l) { return l.detailKeyExpiryExpired(l.daysAgo(3)); }, "3일 전 키 만료됨"},
      {"remote desktop entry", "en", [](L l) { return l.detailOpenRemoteDesktop("Remote control"); },
       "Open Remote control"},
      {"exit node in use", "en", [](L l) { return l.peersUsingExitNode("nas"); }, "Using nas as exit node"},
      {"exit node conflict", "en", [](L l) { return l.exitNodeUseConflictsAdvertise("nas"); },
       "This device is advertising itself as an exit node. Turn that off in Settings before using nas as the "
       "exit node."},
      {"advertise conflict", "en", [](L l) { return l.exitNodeAdvertiseConflictsUse("nas"); },
       "You're routing through nas as the exit node. Clear that first in the Devices page before advertising "
       "this device as one."},
      {"pt without region", "pt", [](L l) { return l.peersOnline(); }, "On-line"},
      {"ping in every locale", "zh-Hant", [](L l) { return l.menuPing(); }, "Ping"},
  };
  // EXPECT_EQ does not stop the loop, so one run reports every row that differs.
  for (const auto& c : kCases) {
    // Both sides become UTF-8 std::string so that a mismatch prints as readable text.
    EXPECT_EQ(c.text(*LocalizationsFor(c.tag)).toStdString(), c.want.toStdString()) << c.what << " in " << c.tag;
  }
}

}  // namespace devices_texts_test
}  // namespace velmora::l10n::locale_patterns
