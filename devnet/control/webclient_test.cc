// The device web client's identity check between the engine's backend, over
// its real Noise channel, and the server in-process.
#include <filesystem>
#include <thread>

#include "base/sprintf.h"
#include "devnet/control/admin.h"
#include "devnet/control/client_test_util.h"
#include "devnet/control/script.h"
#include "devnet/control/server.h"
#include "devnet/control/service.h"
#include "devnet/control/sqlite_store.h"
#include "gtest/gtest.h"
#include "ipn/ipnlocal/ipnlocal_test_util.h"
#include "ipn/ipnlocal/web_client_test_util.h"
#include "ipn/store/file_store.h"

namespace halvern::devcontrol {
namespace {

using ipnlocal::testing::WebClientAccess;

constexpr auto kWebCheckWait = std::chrono::seconds(60);

struct WebCheckNode {
  explicit WebCheckNode(const std::string& dir) {
    auto fs = ipn::store::NewFileStore(logger::Discard, dir + "/corvaned.state");
    HV_CHECK(fs.ok(), "WebCheckNode: state file");
    ipnlocal::testing::TestSystemOptions o;
    o.store = *fs;
    ts = std::make_unique<ipnlocal::testing::TestSystem>(o);
    ts->engine->liveRelayOnRequest = true;
    auto r = ipnlocal::NewLocalBackend(ts->log->Logf(), logid::PublicID(), ts->sys.get(), 0, nullptr);
    HV_CHECK(r.ok(), "WebCheckNode: backend");
    b = *r;
    b->SetVarRoot(dir);
  }
  ~WebCheckNode() { b->Shutdown(); }
  bool WaitRunning() {
    const auto deadline = std::chrono::steady_clock::now() + kWebCheckWait;
    while (b->State() != ipn::State::Running) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }
  std::unique_ptr<ipnlocal::testing::TestSystem> ts;
  std::shared_ptr<ipnlocal::LocalBackend> b;
};

class WebClientCheckAgainstServer : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = ::testing::TempDir() + "/devcontrol-webclient-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    Result<LoopbackServer> ctl = LoopbackServer::Start(dir_, ServerOptions{});
    ASSERT_TRUE(ctl.ok()) << ctl.error().Message();
    ctl_ = std::move(*ctl);
  }
  void TearDown() override {
    ctl_.Stop();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  // A node of `user` registered and running; its ID.
  corvcfg::NodeID Join(WebCheckNode& n, const std::string& user) {
    Result<NewAuthKey> k = ctl_.server->CreateAuthKey(user, {.Preauthorized = true});
    EXPECT_TRUE(k.ok());
    ipn::Options o;
    ipn::Prefs p = ipn::NewPrefs();
    p.WantRunning = true;
    p.ControlURL = ctl_.url;
    o.UpdatePrefs = p;
    o.AuthKey = k.ok() ? k->Key : "";
    EXPECT_FALSE(n.b->Start(o));
    EXPECT_TRUE(n.WaitRunning());
    const auto nm = n.b->NetMapNoPeers();
    return nm && nm->SelfNode.Valid() ? nm->SelfNode->ID : corvcfg::NodeID();
  }
  std::string NodeDir(const std::string& name) {
    const std::string d = dir_ + "/" + name;
    std::filesystem::create_directories(d);
    return d;
  }

  std::string dir_;
  LoopbackServer ctl_;
};

TEST_F(WebClientCheckAgainstServer, PathsAsTheServerRecordsThem) {
  WebCheckNode a(NodeDir("a"));
  const corvcfg::NodeID idA = Join(a, "alice@devnet");
  ASSERT_FALSE(idA.IsZero());
  ctl_.server->script().SetRecording(true);
  Result<corvcfg::WebClientAuthResponse> init = WebClientAccess::noise(*a.b, Background(), "", 7);
  ASSERT_FALSE(init.ok());
  EXPECT_EQ(init.error().Message(), "failed request: no such source node\n");
  Result<corvcfg::WebClientAuthResponse> wait = WebClientAccess::noise(*a.b, Background(), "abc", 7);
  ASSERT_FALSE(wait.ok());
  std::vector<std::string> paths;
  for (const ScriptRequest& r : ctl_.server->script().Recorded()) {
    if (r.path.starts_with("/machine/webclient/")) paths.push_back(r.method + " " + r.path);
  }
  EXPECT_EQ(paths, (std::vector<std::string>{Sprintf("POST /machine/webclient/init/7/to/%d", idA.value()),
                                             Sprintf("POST /machine/webclient/wait/7/to/%d/abc", idA.value())}));
}

TEST_F(WebClientCheckAgainstServer, OwnerCompletesTheCheckAndOthersCannot) {
  WebCheckNode a(NodeDir("a"));
  WebCheckNode b(NodeDir("b"));
  WebCheckNode m(NodeDir("m"));
  const corvcfg::NodeID idA = Join(a, "alice@devnet");
  const corvcfg::NodeID idB = Join(b, "alice@devnet");
  const corvcfg::NodeID idM = Join(m, "mallory@devnet");
  ASSERT_FALSE(idA.IsZero() || idB.IsZero() || idM.IsZero());

  // Another user's node may not ask to manage alice's.
  Result<corvcfg::WebClientAuthResponse> foreign = WebClientAccess::noise(*a.b, Background(), "", idM);
  ASSERT_FALSE(foreign.ok());
  EXPECT_EQ(foreign.error().Message(), "failed request: source may not manage this node\n");

  Result<corvcfg::WebClientAuthResponse> init = WebClientAccess::noise(*a.b, Background(), "", idB);
  ASSERT_TRUE(init.ok()) << init.error().Message();
  EXPECT_EQ(init->ID.size(), 32u);
  EXPECT_EQ(init->URL, ctl_.url + "/webclient/check/" + init->ID);
  EXPECT_FALSE(init->Complete);
  EXPECT_EQ(ctl_.server->WebClientCheckPage(init->ID).first, 200);

  // Only the node's owner (or the admin) completes it; the wait ends then.
  Result<corvcfg::WebClientAuthResponse> waited = Error::New("not yet");
  std::thread waiter([&] { waited = WebClientAccess::noise(*a.b, Background(), init->ID, idB); });
  EXPECT_EQ(ctl_.server->CompleteWebClientCheck(init->ID, "mallory@devnet").first, 403);
  EXPECT_EQ(ctl_.server->CompleteWebClientCheck(init->ID, "alice@devnet").first, 200);
  waiter.join();
  ASSERT_TRUE(waited.ok()) << waited.error().Message();
  EXPECT_TRUE(waited->Complete);

  // The admin API completes another check; a wait whose context ends fails.
  Result<corvcfg::WebClientAuthResponse> second = WebClientAccess::noise(*a.b, Background(), "", idB);
  ASSERT_TRUE(second.ok());
  auto [ctx, cancel] = WithTimeout(Background(), 300 * kMillisecond);
  EXPECT_FALSE(WebClientAccess::noise(*a.b, ctx, second->ID, idB).ok());
  cancel();
  EXPECT_EQ(HandleAdmin(*ctl_.server, "tok", "POST", "/admin/webclient/" + second->ID + "/complete", "",
                        "Bearer tok")
                .first,
            200);
  Result<corvcfg::WebClientAuthResponse> done = WebClientAccess::noise(*a.b, Background(), second->ID, idB);
  ASSERT_TRUE(done.ok());
  EXPECT_TRUE(done->Complete);
}

}  // namespace
}  // namespace halvern::devcontrol
