// The uptime text, the key-expiry urgency and the device-name dialog.
#include "app/ui/connect/connect_details.h"

#include <gtest/gtest.h>

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include <memory>

#include "app/l10n/localization_scope.h"
#include "app/l10n/window_localizations.h"
#include "app/ui/kit/notice_host.h"
#include "app/util/fake_ui_clock.h"
#include "app/util/pref_store.h"
#include "app/util/test_wait.h"

namespace velmora::connect {
namespace {

using std::chrono::days;
using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

// Asks for English by language alone, leaving the locale's other two parts empty. Callers pass the
// result on by reference and DetailsPanel keeps that reference, so the pointer has to outlive any
// widget built from it.
std::shared_ptr<const l10n::AppLocalizations> English() {
  return l10n::resolveLocalizations(l10n::AppLocale{QStringLiteral("en"), std::nullopt, std::nullopt});
}

// Covers both sides of the one-minute edge: 59 s is still "just now" and 61 s is "1m", the odd
// second dropped. From a day on the minutes go too, so 3 d 4 h 30 min reads "3d 4h".
TEST(UptimeLabelTest, Edges) {
  const auto t = English();
  EXPECT_EQ(uptimeLabel(seconds(0), *t), "just now");
  EXPECT_EQ(uptimeLabel(seconds(59), *t), "just now");
  EXPECT_EQ(uptimeLabel(seconds(61), *t), "1m");
  EXPECT_EQ(uptimeLabel(hours(2) + minutes(5), *t), "2h 5m");
  EXPECT_EQ(uptimeLabel(days(3) + hours(4) + minutes(30), *t), "3d 4h");
}

// Passes a fixed `now`, so the outcome doesn't hang on the wall clock. Whole units decide: 23 h 59
// min counts as 23 hours and is urgent, 6 days 23 h counts as 6 days and is soon, and exactly 7
// days is none. An expiry equal to `now` is urgent, not yet expired.
TEST(KeyExpiryUrgencyTest, Edges) {
  const QDateTime now(QDate(2026, 6, 1), QTime(12, 0), Qt::UTC);
  EXPECT_EQ(keyExpiryUrgency(now, now), KeyExpiryUrgency::urgent);
  EXPECT_EQ(keyExpiryUrgency(now.addSecs(23 * 3600 + 59 * 60), now), KeyExpiryUrgency::urgent);
  EXPECT_EQ(keyExpiryUrgency(now.addSecs(24 * 3600), now), KeyExpiryUrgency::soon);
  EXPECT_EQ(keyExpiryUrgency(now.addDays(6).addSecs(23 * 3600), now), KeyExpiryUrgency::soon);
  EXPECT_EQ(keyExpiryUrgency(now.addDays(7), now), KeyExpiryUrgency::none);
  // Year 1 lies in the past as well, so the check for the zero time has to win over the one for
  // expired.
  EXPECT_EQ(keyExpiryUrgency(QDateTime(QDate(1, 1, 1), QTime(0, 0), Qt::UTC), now), KeyExpiryUrgency::none);
  EXPECT_EQ(keyExpiryUrgency(now.addSecs(-1), now), KeyExpiryUrgency::expired);
}

TEST(DetailRowsTest, OnlyWhatTheConnectionHas) {
  const auto t = English();
  bridge::TunnelStatus st;
  bridge::SelfStatus self;
  EXPECT_TRUE(DetailRowsOf(st, self, std::nullopt, *t).empty());
  DetailsPanel panel(*t);
  panel.Set({});
  EXPECT_FALSE(panel.toggle()->isEnabled());  // nothing to open

  st.zividEZU = true;
  st.hostname = "box";  // no suffix: no DNS name
  self.uptime = seconds(59);
  st.advertiseRoutes = {"192.168.1.0/24"};
  std::vector<DetailRow> rows = DetailRowsOf(st, self, std::nullopt, *t);
  // The uptime and the single route; the host name adds no row while the suffix is empty.
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].value, "just now");
  EXPECT_EQ(rows[1].value, "192.168.1.0/24");
  EXPECT_TRUE(rows[1].monospace);

  st.advertiseRoutes.push_back("10.0.0.0/8");
  st.dnsSuffix = "corv.example";
  st.ipv4 = "100.64.0.7";
  rows = DetailRowsOf(st, self, std::string("exit-box"), *t);
  // The order is IPv4, DNS name, exit node, uptime, routes; the uptime set above still counts as
  // the fourth.
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_EQ(rows[0].label, "IPv4");
  EXPECT_TRUE(rows[0].copies);
  EXPECT_EQ(rows[1].value, "box.corv.example");
  EXPECT_EQ(rows[2].value, "exit-box");
  // Two routes collapse into a count, which is prose and so not monospace, unlike the lone address
  // range before.
  EXPECT_EQ(rows[4].value, t->heroDetailRoutesMany(2));
  EXPECT_FALSE(rows[4].monospace);
}

// Members are destroyed in reverse order, so the root widget goes before the clock its notice host
// points to and before the texts and preferences the dialog was given.
class DeviceNameDialogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    texts_ = English();
    prefs_ = state::AppPrefs::load(std::make_shared<util::MemoryPrefStore>());
    root_ = std::make_unique<QWidget>();
    l10n::LocalizationScope::Install(root_.get(), texts_);
    kit::NoticeHost::Install(root_.get(), &clock_);
    root_->show();
  }
  // Keeps the dialog's pending result for the test to wait on, and returns the first widget of
  // that name or null. An earlier dialog still among the children would be found first, so each
  // test step finishes one before opening the next.
  QWidget* Open() {
    done_ = showDeviceNameEditorDialog(root_.get(), *prefs_, *texts_);
    return root_->findChildren<QWidget*>("deviceNameDialog").value(0);
  }
  QString Notice() {
    QFrame* notice = kit::NoticeHost::Of(root_.get())->current();
    return notice ? notice->findChild<QLabel*>()->text() : QString();
  }

  util::FakeUiClock clock_;
  std::shared_ptr<const l10n::AppLocalizations> texts_;
  std::unique_ptr<state::AppPrefs> prefs_;
  std::unique_ptr<QWidget> root_;
  util::Pending<util::Unit> done_ = util::Pending<util::Unit>::Ready(util::Unit{});
};

TEST_F(DeviceNameDialogTest, SavesTheSanitisedNameAndResetsOnlyACustomOne) {
  QWidget* dialog = Open();
  ASSERT_NE(dialog, nullptr);
  EXPECT_EQ(dialog->findChild<QPushButton*>("deviceNameDialog.reset"), nullptr);
  auto* field = dialog->findChild<QLineEdit*>("deviceNameDialog.field");
  field->setText("  !!  ");
  // Qt emits textEdited only for edits by the user, not for setText, so the test sends it by hand
  // to bring up the helper text.
  emit field->textEdited(field->text());
  EXPECT_EQ(dialog->findChild<QLabel*>("deviceNameDialog.helper")->text(), "Use only letters, numbers, and dashes.");
  dialog->findChild<QPushButton*>("deviceNameDialog.save")->click();
  EXPECT_TRUE(dialog->isVisible());  // Save does nothing
  // The name is stored as "my-box": lower case, with the space turned into a dash.
  field->setText("My Box");
  dialog->findChild<QPushButton*>("deviceNameDialog.save")->click();
  ASSERT_TRUE(util::WaitFor(done_).has_value());
  EXPECT_EQ(prefs_->customDeviceName(), std::optional<std::string>("my-box"));
  EXPECT_EQ(Notice(), "Device name saved");

  dialog = Open();
  auto* reset = dialog->findChild<QPushButton*>("deviceNameDialog.reset");
  ASSERT_NE(reset, nullptr);
  reset->click();
  ASSERT_TRUE(util::WaitFor(done_).has_value());
  EXPECT_FALSE(prefs_->customDeviceName().has_value());

  // Drops the notice left by the reset, so that the empty text at the end shows that closing the
  // dialog raises none.
  kit::NoticeHost::Of(root_.get())->Clear();
  dialog = Open();
  dialog->findChild<QPushButton*>("deviceNameDialog.close")->click();
  ASSERT_TRUE(util::WaitFor(done_).has_value());
  EXPECT_FALSE(prefs_->customDeviceName().has_value());
  EXPECT_EQ(Notice(), "");
}

}  // namespace
}  // namespace velmora::connect
