/*
 * Mounts a real settings page inside a test window and drives it by object names, its public
 * methods and scripted services. The theme, locale and startup services belong to the fixture, so
 * a second page opened in the same test sees what the first one changed. The usual path is to set
 * a reply or the tunnel's state, act, call Pump() where the effect arrives later, and then look at
 * the widgets, the notice or the recorded calls. The last two tests cover the legal pages, once
 * through a page stack and once alone.
 */
#include "app/ui/settings/settings_page.h"

#include <QLabel>
#include <QPushButton>

#include "app/ui/kit/page_stack.h"
#include "app/ui/settings/general_settings.h"
#include "app/ui/settings/settings_test_util.h"

namespace velmora::settings {
namespace {

// startup_ must stay declared after startupReply_ and startupCalls_: its callback uses both, so
// they have to be built before it and destroyed after it.
class SettingsPageTest : public SettingsTest {
 protected:
  SettingsPageTest()
      : theme_(state::ThemeController::load(store_)), locale_(state::LocaleController::load(store_)),
        startup_(store_, [this](const std::string& method, channel::Value) {
          startupCalls_.push_back(method);
          // The reply is read at the time of the call, so a test sets startupReply_ before it
          // toggles. Methods other than setEnabled succeed with an empty value.
          if (method == "setEnabled") return Pending<channel::MethodResult>::Ready(startupReply_);
          return Pending<channel::MethodResult>::Ready(channel::MethodResult::Success(channel::Value()));
        }) {}

  SettingsPage* Open(int width = 760, kit::Brightness b = kit::Brightness::kLight, const char* language = "en") {
    // The texts are set before the page is built, with the same theme and language that Mount
    // gets.
    UseTexts(b, language);
    return Mount<SettingsPage>(
        [this] {
          return new SettingsPage({Deps(), *theme_, *locale_, startup_, {}, [] {
                                     // Each call makes a new button, named so that a test can find
                                     // it or show that it is gone.
                                     auto* b = new QPushButton("A");
                                     b->setObjectName("account");
                                     return static_cast<QWidget*>(b);
                                   }});
        },
        width, 620, b, language);
  }

  std::unique_ptr<state::ThemeController> theme_;
  std::unique_ptr<state::LocaleController> locale_;
  channel::MethodResult startupReply_ = channel::MethodResult::Success(channel::Value(true));
  std::vector<std::string> startupCalls_;
  services::DesktopStartupService startup_;
};

TEST_F(SettingsPageTest, TheAccountButtonJoinsTheHeaderBelow720) {
  // 719 is the last narrow width and 720 the first wide one. The null check after the second
  // Open() holds only if the first page's button is out of Find's reach by then.
  SettingsPage* narrow = Open(719);
  EXPECT_TRUE(narrow->headerHasAccountButton());
  EXPECT_NE(Find<QWidget>("account"), nullptr);
  SettingsPage* wide = Open(720);
  EXPECT_FALSE(wide->headerHasAccountButton());
  EXPECT_EQ(Find<QWidget>("account"), nullptr);
}

TEST_F(SettingsPageTest, LaunchAtLoginApprovalFailureAndRollBack) {
  SettingsPage* page = Open();
  // A success that still needs approval keeps the switch on and adds a notice. This also sets up
  // the second half, which needs "on" as the value to return to.
  startupReply_ = channel::MethodResult::Success(channel::Map{{"ok", true}, {"requiresApproval", true}});
  (void)page->toggleLaunchOnStartup(true);
  Pump();
  EXPECT_EQ(Notice(), setup_->texts().launchOnStartupRequiresApproval().toStdString());
  EXPECT_TRUE(Find("settings.launchOnStartup")->isChecked());

  startupReply_ = channel::MethodResult::Error("denied", "no autostart directory");
  (void)page->toggleLaunchOnStartup(false);
  Pump();
  EXPECT_EQ(Notice(), "Couldn't change the launch-at-login setting.");
  EXPECT_TRUE(Find("settings.launchOnStartup")->isChecked()) << "the previous value again";
  bool logged = false;
  // The searched text ends at "requiresApproval=", so the value logged after it is not checked.
  for (const std::string& l : logLines_) logged |= l.find("setEnabled(false) failed; requiresApproval=") != std::string::npos;
  EXPECT_TRUE(logged);
}

TEST_F(SettingsPageTest, TheLanguageSheetFollowsSystemAndSetsATag) {
  Open();
  // Looks the tile up on each call instead of keeping a pointer, because a change of language
  // builds the app settings card again and the old tile goes with it. For the same reason the tile
  // pointer below is not used after a language is chosen.
  auto shown = [this] {
    QStringList texts;
    for (QLabel* l : Find<QPushButton>("settings.language")->findChildren<QLabel*>()) texts << l->text();
    return texts;
  };
  auto* tile = Find<QPushButton>("settings.language");
  ASSERT_NE(tile, nullptr);
  EXPECT_TRUE(tile->accessibleName() == "Language");
  EXPECT_TRUE(shown().contains("Follow system"));
  tile->click();
  Pump();
  auto* follow = Find<QPushButton>("language.system");
  ASSERT_NE(follow, nullptr);
  EXPECT_TRUE(follow->property("selected").toBool()) << "no tag chosen";
  Find<QPushButton>("language.zh-Hant")->click();
  Pump();
  ASSERT_TRUE(locale_->tag().has_value());
  EXPECT_EQ(*locale_->tag(), "zh-Hant");
  EXPECT_TRUE(shown().contains(QString::fromUtf8("繁體中文"))) << shown().join("|").toStdString();
  Find<QPushButton>("settings.language")->click();
  Pump();
  // The sheet just closed may still be on its way out: the open one is the last.
  QPushButton* again = root_->findChildren<QPushButton*>("language.system").last();
  // With "zh-Hant" stored, the system row is no longer the selected one. Clicking it clears the
  // tag instead of storing another, so tag() is empty again.
  EXPECT_FALSE(again->property("selected").toBool());
  again->click();
  Pump();
  EXPECT_FALSE(locale_->tag().has_value());
}

TEST_F(SettingsPageTest, DisconnectingOnlyWhileRunningAndAfterYes) {
  SettingsPage* page = Open();
  EXPECT_FALSE(Find("settings.logout")->isEnabled());
  connection_.SetRunning(true);
  Pump();
  EXPECT_TRUE(Find("settings.logout")->isEnabled());
  (void)page->confirmLogout();
  Pump();
  ASSERT_TRUE(Answer(false));
  // The counter runs through the whole test: 0 after "no" and 1 after "yes" shows that only the
  // second dialog logged out.
  EXPECT_EQ(connection_.logouts, 0);
  (void)page->confirmLogout();
  Pump();
  ASSERT_TRUE(Answer(true));
  EXPECT_EQ(connection_.logouts, 1);
  EXPECT_EQ(Notice(), "Disconnected");
}

TEST_F(SettingsPageTest, TheSelfStatusIsReadOncePerStatusEventWhileRunning) {
  // Three replies for three expected reads: a success, a failure, and the success that the retry
  // gets.
  fake_.Script("selfStatus", {FakeReply::Text(R"({"fqdn":"a.corv.test"})"), FakeReply::Error("gone", "no engine"),
                              FakeReply::Text(R"({"fqdn":"a2.corv.test"})")});
  SettingsPage* page = Open();
  EXPECT_TRUE(fake_.CallsOf("selfStatus").empty()) << "nothing to read while stopped";
  connection_.SetRunning(true);
  Pump();
  EXPECT_EQ(page->selfStatus().fqdn, "a.corv.test");
  // Notifies without raising eventSeq, so the page is woken but has nothing new to read.
  connection_.Notify();
  Pump();
  EXPECT_EQ(fake_.CallsOf("selfStatus").size(), 1u) << "the same status event: no second read";
  connection_.statusDoc.eventSeq++;
  connection_.Notify();
  Pump();
  EXPECT_EQ(fake_.CallsOf("selfStatus").size(), 2u);
  EXPECT_EQ(page->selfStatus().fqdn, "a.corv.test") << "a failed read keeps the last one";
  // eventSeq is the same as for the failed read. A page that marked an event as done before its
  // read succeeded would stay at two calls here.
  connection_.Notify();
  Pump();
  EXPECT_EQ(fake_.CallsOf("selfStatus").size(), 3u) << "the failed event is read again";
  EXPECT_EQ(page->selfStatus().fqdn, "a2.corv.test");
  connection_.SetRunning(false);
  Pump();
  EXPECT_EQ(page->selfStatus(), bridge::SelfStatus()) << "forgotten once stopped";

  connection_.SetRunning(true);
  Pump();
  // Counted after the first page has reacted to the restart, so the one extra call belongs to the
  // page opened next.
  const size_t before = fake_.CallsOf("selfStatus").size();
  Open();
  EXPECT_EQ(fake_.CallsOf("selfStatus").size(), before + 1) << "a page opened while running reads at once";
}

TEST_F(SettingsPageTest, AboutOpensTheConfiguredAddressesAndTheLegalPages) {
  UseTexts();
  kit::PageStack* stack = Mount<kit::PageStack>([this] {
    // The legal pages are pushed onto a stack, so the settings page is mounted inside one here.
    // The null accountButton is the case without a button.
    return new kit::PageStack(new SettingsPage({Deps(), *theme_, *locale_, startup_, {}, nullptr}));
  });
  Find("about.website")->click();
  Find("about.feedback")->click();
  EXPECT_EQ(opened_, (std::vector<std::string>{VELMORA_WEBSITE_URL, VELMORA_FEEDBACK_URL}));
  struct Case {
    const char* row;
    const char* title;
    const char* firstHeading;
  } cases[] = {{"about.privacy", "Privacy Policy", "What runs on your device"},
               {"about.terms", "Terms of Service", "What Velmora is"}};
  for (const Case& c : cases) {
    Find(c.row)->click();
    Pump();
    // depth() does not count the settings page at the bottom: 1 while a legal page is open, 0
    // after going back.
    ASSERT_EQ(stack->depth(), 1) << c.row;
    auto* legal = qobject_cast<LegalPage*>(stack->currentWidget());
    ASSERT_NE(legal, nullptr) << c.row;
    bool titled = false;
    for (QLabel* l : legal->findChildren<QLabel*>()) titled |= l->text() == c.title;
    EXPECT_TRUE(titled) << c.title;
    EXPECT_EQ(legal->findChild<QLabel*>("legal.heading")->text(), c.firstHeading);
    legal->findChild<QPushButton*>("legal.back")->click();
    Pump();
    EXPECT_EQ(stack->depth(), 0) << "back pops the page";
  }
}

TEST_F(SettingsPageTest, TheLegalPageShowsHeadingsAndParagraphsWithoutEmptyOnes) {
  UseTexts();
  // The body splits into "", "Intro", "\n## Use", "Be kind." and "". Trimming turns the third into
  // a heading and the empty ones are dropped, which leaves one heading and two paragraphs.
  auto* page = Mount<LegalPage>(
      [this] { return new LegalPage("Terms", "\n\nIntro\n\n\n## Use\n\nBe kind.\n\n", setup_->texts()); });
  ASSERT_NE(page, nullptr);
  const auto headings = root_->findChildren<QLabel*>("legal.heading");
  const auto paragraphs = root_->findChildren<QLabel*>("legal.paragraph");
  ASSERT_EQ(headings.size(), 1);
  EXPECT_EQ(headings[0]->text(), "Use");
  ASSERT_EQ(paragraphs.size(), 2);
  EXPECT_EQ(paragraphs[1]->text(), "Be kind.");
  EXPECT_NE(root_->findChild<QLabel*>("legal.updated"), nullptr);
}

}  // namespace
}  // namespace velmora::settings
