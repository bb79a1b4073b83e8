#include "app/ui/settings/public_access_page.h"

#include <QLabel>
#include <QPushButton>

#include "app/services/api_error.h"
#include "app/ui/kit/progress_ring.h"
#include "app/ui/settings/settings_test_util.h"

namespace velmora::settings {
namespace {

using services::PublicTunnel;

// The service's list and outcomes as the test sets them; each call is logged.
class FakeTunnels final : public PublicTunnels {
 public:
  std::vector<PublicTunnel> list;
  bool isLoading = false;
  std::vector<std::string> calls;
  std::optional<halvern::Error> failure;  // the next create, toggle or stop
  std::optional<util::Completer<PublicTunnel>> heldCreate;  // answers the next create when set

  const std::vector<PublicTunnel>& tunnels() const override { return list; }
  bool loading() const override { return isLoading; }
  bool canCreateTunnel() const override { return list.size() < services::PublicAccessService::kMaxTunnels; }
  Pending<Unit> refresh() override {
    calls.push_back("refresh");
    return Pending<Unit>::Ready(Unit());
  }
  Pending<PublicTunnel> createTunnel(int port, const std::string& sub) override {
    calls.push_back("create " + std::to_string(port) + " " + sub);
    if (auto f = Take()) return Pending<PublicTunnel>::Ready(*f);
    if (heldCreate) return heldCreate->pending();
    PublicTunnel t{static_cast<int64_t>(list.size() + 1), sub, port, 20000, "https://" + sub + ".example", true};
    list.push_back(t);
    NotifyListeners();
    return Pending<PublicTunnel>::Ready(t);
  }
  Pending<Unit> toggleEnabled(const PublicTunnel& t, bool on) override {
    calls.push_back("toggle " + std::to_string(t.id) + (on ? " on" : " off"));
    if (auto f = Take()) return Pending<Unit>::Ready(*f);
    for (PublicTunnel& x : list) {
      if (x.id == t.id) x.enabled = on;
    }
    NotifyListeners();
    return Pending<Unit>::Ready(Unit());
  }
  Pending<Unit> deleteTunnel(const PublicTunnel& t) override {
    calls.push_back("delete " + std::to_string(t.id));
    std::erase_if(list, [&](const PublicTunnel& x) { return x.id == t.id; });
    NotifyListeners();
    return Pending<Unit>::Ready(Unit());
  }

 private:
  std::optional<halvern::Error> Take() { return std::exchange(failure, std::nullopt); }
};

class PublicAccessPageTest : public SettingsTest {
 protected:
  PublicAccessPage* Open(bool connected, int width = 760, kit::Brightness b = kit::Brightness::kLight,
                         const char* language = "en") {
    UseTexts(b, language);
    return Mount<PublicAccessPage>(
        [this, connected] {
          return new PublicAccessPage({tunnels_, setup_->texts(), [](const QUrl&) { return true; }}, [] {}, connected,
                                      [this] { ++goneToConnect_; });
        },
        width, 620, b, language);
  }
  void Fill(PublicAccessPage* page, const char* sub, const char* port) {
    page->subdomainField()->setText(sub);
    page->portField()->setText(port);
  }
  static PublicTunnel Tunnel(int64_t id, bool enabled = true) {
    return {id, "app" + std::to_string(id), 3000 + static_cast<int>(id), 20000, "https://app" + std::to_string(id) + ".example",
            enabled};
  }

  FakeTunnels tunnels_;
  int goneToConnect_ = 0;
};

TEST_F(PublicAccessPageTest, FifteenTunnelsDisableTheFormUntilOneGoes) {
  for (int i = 1; i <= 15; ++i) tunnels_.list.push_back(Tunnel(i));
  PublicAccessPage* page = Open(true);
  EXPECT_TRUE(Find<QLabel>("publicAccess.limit")->isVisible());
  EXPECT_FALSE(Find("publicAccess.create")->isEnabled());
  EXPECT_FALSE(page->subdomainField()->isEnabled());
  (void)page->stop(tunnels_.list[0]);
  Pump();
  ASSERT_TRUE(Answer(true));
  EXPECT_FALSE(Find<QLabel>("publicAccess.limit")->isVisible());
  EXPECT_TRUE(Find("publicAccess.create")->isEnabled());
}

TEST_F(PublicAccessPageTest, RingsWhileTheListLoadsAndWhileATunnelIsMade) {
  tunnels_.isLoading = true;
  PublicAccessPage* page = Open(true);
  EXPECT_NE(Find<kit::ProgressRing>("publicAccess.loading"), nullptr);
  EXPECT_FALSE(Find<kit::ProgressRing>("publicAccess.creating")->isVisible());
  tunnels_.heldCreate.emplace();
  Fill(page, "web", "8000");
  (void)page->add();
  Pump();
  EXPECT_TRUE(Find<kit::ProgressRing>("publicAccess.creating")->isVisible());
  EXPECT_FALSE(Find("publicAccess.create")->isVisible()) << "the ring stands for Create";
  (*tunnels_.heldCreate)(Tunnel(1));
  Pump();
  EXPECT_FALSE(Find<kit::ProgressRing>("publicAccess.creating")->isVisible());
  EXPECT_TRUE(Find("publicAccess.create")->isVisible());
}

TEST_F(PublicAccessPageTest, AddChecksOnlyEmptinessAndTheNumber) {
  PublicAccessPage* page = Open(true);
  Fill(page, "web", "80a");
  (void)page->add();
  Pump();
  EXPECT_EQ(Notice(), "Port must be a number");
  Fill(page, "", "8000");
  (void)page->add();
  Fill(page, "web", " ");
  (void)page->add();
  Pump();
  EXPECT_EQ(tunnels_.calls, std::vector<std::string>{"refresh"}) << "nothing is sent";
  Fill(page, " web ", "8000");
  (void)page->add();
  Pump();
  EXPECT_EQ(tunnels_.calls.back(), "create 8000 web");
  EXPECT_TRUE(page->subdomainField()->text().isEmpty()) << "the fields clear on success";
}

TEST_F(PublicAccessPageTest, FailuresInTheirWords) {
  PublicAccessPage* page = Open(false);
  struct Case {
    halvern::Error error;
    std::string shown;
  } cases[] = {
      {halvern::Error(std::make_shared<services::PublicAccessException>(services::PublicAccessError::velmoraOffline, "")),
       "Not connected. Please connect Velmora first."},
      {halvern::Error::New("400 SUBDOMAIN_INVALID: Reserved word"),
       "That prefix is reserved by the system. Please pick another."},
      {halvern::Error::New(std::string(250, 'z')), std::string(200, 'z') + "\xE2\x80\xA6"},
  };
  for (const Case& c : cases) {
    tunnels_.failure = c.error;
    Fill(page, "web", "8000");
    (void)page->add();
    Pump();
    EXPECT_EQ(Notice(), c.shown);
    EXPECT_FALSE(page->busy());
  }
}

TEST_F(PublicAccessPageTest, ADeclinedStopChangesNothingAndTheBannerLeadsToConnect) {
  tunnels_.list = {Tunnel(1), Tunnel(2, false)};
  PublicAccessPage* page = Open(false);
  EXPECT_EQ(root_->findChildren<QLabel*>("publicAccess.state")[1]->text(), "Paused");
  (void)page->stop(tunnels_.list[0]);
  Pump();
  ASSERT_TRUE(Answer(false));
  EXPECT_EQ(tunnels_.list.size(), 2u);
  ASSERT_NE(Find<QWidget>("publicAccess.banner"), nullptr);
  Find("publicAccessGoToConnect")->click();
  EXPECT_EQ(goneToConnect_, 1);
  Find("publicAccess.switch.2")->click();
  Pump();
  EXPECT_EQ(tunnels_.calls.back(), "toggle 2 on");
  EXPECT_EQ(root_->findChildren<QLabel*>("publicAccess.state")[1]->text(), "Active");
  Open(true);
  EXPECT_EQ(Find<QWidget>("publicAccess.banner"), nullptr);
}

}  // namespace
}  // namespace velmora::settings
