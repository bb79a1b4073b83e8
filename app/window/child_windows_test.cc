/*
 * Runs the child-window openers against a real registry and channel hub with a fake bridge, from
 * the written arguments to the finished widget. The fixture installs a root factory that turns a
 * new window's arguments into content through RunChildWindow, so opening a window in a test
 * exercises both the opener and the builder. Windows show themselves on a later turn of the event
 * loop, so tests pump until they are visible before looking at titles, sizes or pages. Other tests
 * check argument parsing, tokens and the request that waits for a running node before it opens a
 * window.
 */
#include "app/window/child_windows.h"

#include <gtest/gtest.h>

#include <QPushButton>
#include <QWidget>

#include <string>
#include <utility>
#include <vector>

#include "app/services/app_services.h"
#include "app/ui/kit/notice_host.h"
#include "app/ui/terminal/remote_ssh_page.h"
#include "app/util/json_strict.h"
#include "app/util/pref_store.h"
#include "app/window/open_window_request.h"
#include "app/window/window_args.h"
#include "app/window/window_rpc.h"
#include "app/window/window_test_util.h"

namespace velmora::window {
namespace {

bridge::PeerInfo Peer(std::string id, std::string hostname, std::string ipv4 = "100.64.0.7", std::string ipv6 = "") {
  bridge::PeerInfo p;
  p.id = std::move(id);
  p.hostname = std::move(hostname);
  p.ipv4 = std::move(ipv4);
  p.ipv6 = std::move(ipv6);
  return p;
}

// Services are configured with a preference store in memory before any child is created, because a
// child's engine reads its services by token as it is built. For the main window the factory
// returns null, so it gets no page.
struct ChildWindowsTest : WindowFixture {
  ChildWindowsTest() {
    services::AppServicesConfig config;
    config.prefs = std::make_shared<util::MemoryPrefStore>();
    services::AppServices::Configure(config);
    runner::SetRootFactory([this](const runner::WindowContext& c) -> QWidget* {
      return c.main ? nullptr : RunChildWindow(windows, hub, c.token, c.arguments);
    });
  }
  // The factory captures this, so it is replaced by an empty one before the fixture goes away.
  ~ChildWindowsTest() override { runner::SetRootFactory({}); }

  // A failed open records the error and yields -1, so the test goes on and later checks fail on
  // that id instead of on an empty result.
  int64_t Open(halvern::Result<int64_t> r) {
    EXPECT_TRUE(r.ok()) << r.error().Message();
    return r.value_or(-1);
  }
  // The list includes the main window, which is taken off.
  size_t Children() const { return windows.List().size() - 1; }
};

TEST_F(ChildWindowsTest, TheDeskWindowOfAPeerIsReusedTerminalsAndEmptyIdsAreNew) {
  const int64_t desk = Open(OpenDeskWindow(windows, Peer("p1", "alpha"), "100.64.0.7", std::nullopt));
  ASSERT_TRUE(PumpUntil([&] { return windows.IsVisible(desk); }));
  windows.Hide(desk);
  // Hiding leaves the window registered, so the second open finds it by peer id and returns the
  // same token. No pumping is needed before the visibility check, since reuse calls Show directly.
  EXPECT_EQ(Open(OpenDeskWindow(windows, Peer("p1", "alpha"), "100.64.0.7", std::nullopt)), desk);
  EXPECT_TRUE(windows.IsVisible(desk)) << "shown again";
  EXPECT_EQ(Children(), 1u);

  const int64_t other = Open(OpenDeskWindow(windows, Peer("p2", "beta"), "h", std::nullopt));
  EXPECT_NE(other, desk);
  // An empty id cannot identify a peer, so two such windows must stay separate even though their
  // other details agree.
  const int64_t anon1 = Open(OpenDeskWindow(windows, Peer("", "x"), "h", std::nullopt));
  const int64_t anon2 = Open(OpenDeskWindow(windows, Peer("", "x"), "h", std::nullopt));
  EXPECT_NE(anon1, anon2);

  const int64_t ssh1 = Open(OpenSshWindow(windows, Peer("p1", "alpha")));
  const int64_t ssh2 = Open(OpenSshWindow(windows, Peer("p1", "alpha")));
  EXPECT_NE(ssh1, ssh2);
  // One desk window each for p1 and p2, two for the empty id and two terminals make six.
  EXPECT_EQ(Children(), 6u);
  EXPECT_EQ(FindDeskWindowForPeer(windows, "p1"), desk);
  EXPECT_EQ(FindDeskWindowForPeer(windows, ""), std::nullopt);
}

TEST_F(ChildWindowsTest, TheRegistryRefusesArgumentsOfNoKnownType) {
  // In order: an unknown type, no type at all, an array instead of an object, text that does not
  // parse, and empty text. The registry itself refuses them, so no window is left behind.
  for (const char* args : {R"({"windowType":"settings"})", R"({"peer":{}})", "[]", "not json", ""}) {
    EXPECT_FALSE(windows.Create(args).ok()) << args;
  }
  EXPECT_EQ(Children(), 0u);
  EXPECT_EQ(TryGetChildWindowArgs(windows, 0), std::nullopt) << "the main window";
}

TEST_F(ChildWindowsTest, TitlesSizesAndTheWindowsOwnArguments) {
  // Forty letters plus the 17 characters of the desk suffix make 57, which is shortened to 32 with
  // an ellipsis. The file window's title is 40 plus 10 characters and must stay whole.
  const std::string long_name(40, 'n');
  const int64_t desk = Open(OpenDeskWindow(windows, Peer("p1", long_name), "h", std::nullopt));
  const int64_t files = Open(OpenFileBrowserWindow(windows, Peer("p2", long_name)));
  const int64_t ssh = Open(OpenSshWindow(windows, Peer("p3", "gamma")));
  // Titles and sizes are set in the same delayed step that shows the window, so they can be read
  // once all three are visible.
  ASSERT_TRUE(PumpUntil([&] { return windows.IsVisible(desk) && windows.IsVisible(files) && windows.IsVisible(ssh); }));

  const QString desk_title = windows.Widget(desk)->windowTitle();
  EXPECT_EQ(desk_title.size(), 32);
  EXPECT_TRUE(desk_title.contains(QStringLiteral("…")));
  EXPECT_EQ(windows.Widget(files)->windowTitle(), QString::fromStdString(long_name) + QStringLiteral(" — Velmora"));
  EXPECT_EQ(windows.Widget(ssh)->windowTitle(), QStringLiteral("gamma — Terminal"));
  EXPECT_EQ(windows.Widget(desk)->minimumSize(), QSize(640, 480));
  EXPECT_EQ(windows.Widget(ssh)->size(), QSize(800, 550));

  const std::optional<std::string> args = TryGetChildWindowArgs(windows, ssh);
  ASSERT_TRUE(args.has_value());
  EXPECT_EQ(WindowTypeOf(ParseWindowArgs(*args)), "ssh");
  EXPECT_EQ(ParseWindowArgs(*args)["user"], "velmora");
}

// A refused upload or a failed rename says so in the files window itself,
// and so do the terminal's errors.
TEST_F(ChildWindowsTest, EveryChildWindowShowsItsOwnNotices) {
  const int64_t files = Open(OpenFileBrowserWindow(windows, Peer("p2", "beta")));
  const int64_t ssh = Open(OpenSshWindow(windows, Peer("p3", "gamma")));
  ASSERT_TRUE(PumpUntil([&] { return windows.IsVisible(files) && windows.IsVisible(ssh); }));
  for (const int64_t token : {files, ssh}) {
    auto* page = windows.Widget(token)->findChild<QWidget*>("childPage");
    ASSERT_NE(page, nullptr) << token;
    // The notice is raised from the page, and the host is then looked up from that same page; a
    // window without its own host would fail the null check below.
    kit::showErrorSnackBar(page, "open remote: sftp: Permission denied");
    kit::NoticeHost* host = kit::NoticeHost::Of(page);
    ASSERT_NE(host, nullptr) << token;
    EXPECT_NE(host->current(), nullptr) << token;
  }
}

TEST_F(ChildWindowsTest, TheTerminalWindowOpensItsShellThroughTheMainWindow) {
  // Registered before the window opens, because the terminal page sends its request through the
  // hub and this handler passes it to the main window's bridge.
  RegisterSshRpcHandler(hub, bridge::Halvern::instance(0));
  const int64_t ssh = Open(OpenSshWindow(windows, Peer("p3", "gamma", "100.64.0.9")));
  ASSERT_TRUE(PumpUntil([&] { return windows.IsVisible(ssh); }));
  EXPECT_NE(qobject_cast<terminal::RemoteSshPage*>(windows.Widget(ssh)->findChild<QWidget*>(QStringLiteral("childPage"))),
            nullptr);
  // The main window's engine (token 0) is asked, not the child's own.
  ASSERT_TRUE(PumpUntil([&] { return !fake.CallsOf("meshExecOpenV2").empty(); }));
  const bridge::testing::LoggedCall open = fake.CallsOf("meshExecOpenV2").front();
  EXPECT_EQ(open.token, 0);
  const halvern::Result<util::Json> options = util::ParseJson(channel::Text(open.arguments, "options"));
  ASSERT_TRUE(options.ok());
  // The peer's address travels from the opener's arguments through the page and the hub into the
  // options of the open call.
  EXPECT_EQ((*options)["host"], "100.64.0.9");
}

// The cases show the order of choice: an explicit host beats both addresses, IPv4 is used when no
// host is given, and with an empty host and an empty IPv4 the IPv6 address remains.
TEST_F(ChildWindowsTest, DeskHostAndToken) {
  struct Case {
    const char* args;
    bridge::PeerInfo peer;
    std::string host;
  } cases[] = {
      {R"({"host":"10.0.0.9"})", Peer("p", "a", "100.64.0.1", "fd7a::1"), "10.0.0.9"},
      {R"({})", Peer("p", "a", "100.64.0.1", "fd7a::1"), "100.64.0.1"},
      {R"({"host":""})", Peer("p", "a", "", "fd7a::1"), "fd7a::1"},
  };
  for (const Case& c : cases) EXPECT_EQ(DeskHostOf(ParseWindowArgs(c.args), c.peer), c.host) << c.args;

  const int64_t with = Open(OpenDeskWindow(windows, Peer("p1", "a"), "h", std::string("jwt-1")));
  const int64_t empty = Open(OpenDeskWindow(windows, Peer("p2", "b"), "h", std::string("")));
  const int64_t none = Open(OpenDeskWindow(windows, Peer("p3", "c"), "h", std::nullopt));
  // Read before any pumping, so the token has to be in place by the time the open call returns. An
  // empty token and an absent one both leave the client without one.
  EXPECT_EQ(services::AppServices::of(with).api().token(), std::optional<std::string>("jwt-1"));
  EXPECT_EQ(services::AppServices::of(empty).api().token(), std::nullopt);
  EXPECT_EQ(services::AppServices::of(none).api().token(), std::nullopt);
  ASSERT_TRUE(PumpUntil([&] { return !fake.CallsOf("attachDeskEngine").empty(); }));
  // The first attach call must carry the token of the first window opened, which shows that a
  // child attaches under its own token and not under the main window's 0.
  EXPECT_EQ(channel::Int64(fake.CallsOf("attachDeskEngine").front().arguments, "token", -1), with);
}

TEST_F(ChildWindowsTest, CloseAllSubWindowsHidesKnownTypesOnly) {
  CloseAllSubWindows(windows);  // none open: nothing to do
  host->ShowMain();
  const int64_t plain = host->OpenChild();  // a window of no known type
  const int64_t ssh = Open(OpenSshWindow(windows, Peer("p", "a")));
  const int64_t files = Open(OpenFileBrowserWindow(windows, Peer("p", "a")));
  ASSERT_TRUE(PumpUntil([&] { return windows.IsVisible(ssh) && windows.IsVisible(files); }));
  CloseAllSubWindows(windows);
  EXPECT_FALSE(windows.IsVisible(ssh));
  EXPECT_FALSE(windows.IsVisible(files));
  EXPECT_TRUE(windows.IsVisible(plain));
  EXPECT_TRUE(windows.IsVisible(0));
  // The plain window, the terminal and the file window are all still registered.
  EXPECT_EQ(Children(), 3u) << "hidden, not closed";
}

TEST_F(ChildWindowsTest, AWindowWithoutAPeerObjectStaysWithoutItsPage) {
  // The type is known, so the registry accepts the window, but the peer is a string and not an
  // object. RunChildWindow therefore returns null, and nothing schedules the window to be shown.
  const int64_t id = Open(windows.Create(R"({"windowType":"desk","peer":"p1"})"));
  Settle();
  EXPECT_FALSE(windows.IsVisible(id));
  EXPECT_EQ(windows.Widget(id)->findChild<QWidget*>(QStringLiteral("childPage")), nullptr);
}

// --open-window waits for the node to run, then takes the host from the
// engine's peers, which hold only this device's own user's, else from the
// service's nodes, which hold the hosts shared with it; and opens once.
TEST_F(ChildWindowsTest, OpenWindowFindsAnOwnOrASharedHostOnceRunning) {
  using bridge::testing::FakeReply;
  struct Case {
    const char* what;
    const char* enginePeers;
    // Both sources name the host nodeb with the same address, so the differing ids are what shows
    // which source the opened window came from.
    const char* peerId;
    int serviceAsks;
  } cases[] = {{"own", R"([{"id":"own-nb","hostname":"nodeb","ipv4":"100.64.0.1"}])", "own-nb", 0},
               {"shared", "[]", "svc-nb", 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The first answer is not yet Running, so the request has to ask for the status again before
    // it may open anything.
    fake.Script("status", {FakeReply::Text(R"({"state":"Starting"})"), FakeReply::Text(R"({"state":"Running"})")});
    fake.Script("peers", {FakeReply::Text(c.enginePeers)});
    int serviceAsks = 0;
    // Taken anew for each case, because the window of the first case is hidden at the end of its
    // round but still counted.
    const size_t before = Children();
    OpenWindowRequest request({"desk", "nodeb"}, windows, bridge::Halvern::instance(0), [] { return std::nullopt; },
                              [&serviceAsks] {
                                serviceAsks++;
                                return util::Pending<std::vector<bridge::PeerInfo>>::Ready(
                                    std::vector<bridge::PeerInfo>{Peer("svc-nb", "nodeb", "100.64.0.1")});
                              });
    ASSERT_TRUE(PumpUntil([&] { return Children() == before + 1; }));
    const std::optional<int64_t> desk = FindDeskWindowForPeer(windows, c.peerId);
    ASSERT_TRUE(desk.has_value());
    EXPECT_EQ(ParseWindowArgs(*TryGetChildWindowArgs(windows, *desk))["host"], "nodeb");
    EXPECT_EQ(serviceAsks, c.serviceAsks);
    const size_t checks = fake.CallsOf("status").size();
    const auto start = std::chrono::steady_clock::now();
    // The condition just lets 1.5 seconds pass while events are handled, giving a status timer
    // that was still running the chance to add a call.
    PumpUntil([&] { return std::chrono::steady_clock::now() - start > std::chrono::milliseconds(1500); });
    EXPECT_EQ(fake.CallsOf("status").size(), checks) << "it stopped asking once opened";
    windows.Hide(*desk);
  }
}

TEST_F(ChildWindowsTest, TheDeskWindowsSystemClientButtonReachesTheLauncher) {
  std::vector<std::pair<std::string, QWidget*>> opened;
  // Replaces the fixture's factory before the window is created, since the launcher is passed in
  // while the content is being built.
  runner::SetRootFactory([this, &opened](const runner::WindowContext& c) -> QWidget* {
    return c.main ? nullptr
                  : RunChildWindow(windows, hub, c.token, c.arguments, nullptr,
                                   [&opened](QWidget* context, const bridge::PeerInfo& peer, state::AppPrefs&) {
                                     opened.emplace_back(peer.id, context);
                                   });
  });
  const int64_t desk = Open(OpenDeskWindow(windows, Peer("p1", "alpha"), "100.64.0.7", std::nullopt));
  ASSERT_TRUE(PumpUntil([&] { return windows.IsVisible(desk); }));
  auto* button = windows.Widget(desk)->findChild<QPushButton*>(QStringLiteral("deskErrorSystemClient"));
  ASSERT_NE(button, nullptr);
  button->click();
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0].first, "p1");
  // The context handed to the launcher is the engine widget, which contains the page and so the
  // button, and can therefore serve as the parent of dialogs in that window.
  EXPECT_TRUE(opened[0].second->isAncestorOf(button));
}

}  // namespace
}  // namespace velmora::window
