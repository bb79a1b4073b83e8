// The engine's coordination client registering, rotating and logging out
// against the server in-process, over loopback TCP, with the script
// recording every request it sees. The sqlite3 tool reads the store's file
// to show what the server kept.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/sprintf.h"
#include "base/basetest/temp_dir.h"
#include "control/controlclient/direct.h"
#include "control/controlclient/direct_test_util.h"
#include "control/controlclient/register.h"
#include "devnet/control/admin.h"
#include "devnet/control/client_test_util.h"
#include "devnet/control/server.h"
#include "devnet/control/service.h"
#include "devnet/control/sqlite_store.h"
#include "envknob/envknob.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "net/netmon/monitor.h"
#include "platform/nstest/nstest.h"
#include "types/wire/codec.h"
#include "util/eventbus/eventbus.h"
#include "util/vizerror/vizerror.h"

namespace halvern::devcontrol {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Serves two purposes: the deadline of each context made by Ctx(), and the followup wait the
// server is started with.
constexpr Duration kRegTestTimeout = 60 * kSecond;
const std::string kAdminToken(64, 'a');

// One /machine/register request as the server saw it.
struct SeenRegistration {
  corvcfg::RegisterRequest req;
  // Kept raw beside the decoded request, because decoding hides how a field was spelled;
  // SetExpirySoonerMovesTheStoredExpiry searches this text.
  std::string body;
  std::vector<std::string> lb;  // the "Qv-Lb" values, in order
};

// Runs one server and store per test in a fresh directory, with one client against it. The client
// is built from opts_ on the first D() call, so a test sets its auth key or persisted key in opts_
// before anything that reaches D(), P() or LoginInteractively().
class DirectRegister : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string out;
    // A skip leaves SetUp here, before any server exists. TearDown still runs afterwards, with d_
    // null and srv_ default-constructed.
    if (nstest::Run({"sqlite3", "-version"}, &out)) GTEST_SKIP() << "no sqlite3 tool";
    auto script = std::make_shared<Script>();
    // Seen() reads back what the script recorded, so recording is switched on before the server
    // can get a request.
    script->SetRecording(true);
    Result<LoopbackServer> srv = LoopbackServer::Start(dir_, {.followup_wait = kRegTestTimeout, .script = script});
    ASSERT_TRUE(srv.ok()) << srv.error().Message();
    srv_ = std::move(*srv);

    opts_ = controlclient::testutil::DirectOptions(srv_.url, machine_, dialer_, bus_, "box", "backend-log-id");
    // The callback captures this and writes to lines_ under mu_. Both are declared after d_ and so
    // destroyed before it, which is why TearDown drops the client itself instead of leaving that
    // to the destructor.
    opts_.Logf = logger::FromLines([this](std::string_view line) {
      MutexLock lk(mu_);
      lines_.emplace_back(line);
    });
  }

  void TearDown() override {
    // The client is closed and released while the server is still up. A test that never called D()
    // has none to close.
    if (d_) {
      EXPECT_FALSE(d_->Close());
    }
    d_.reset();
    srv_.Stop();
  }

  controlclient::Direct& D() {
    if (!d_) d_ = *controlclient::NewDirect(opts_);
    return *d_;
  }
  // The reference points into persist_, which the next P() call replaces. Copy out a key that must
  // be compared after a later login or logout.
  const persist::Persist& P() {
    persist_ = D().GetPersist();
    return *persist_;
  }
  // Each call starts a new 60-second deadline, so a test with several client calls does not spend
  // one shared budget.
  Context Ctx() {
    auto [ctx, cancel] = WithTimeout(Background(), kRegTestTimeout);
    cancels_.push_back(cancel);
    return ctx;
  }
  std::string Log() {
    MutexLock lk(mu_);
    std::string all;
    for (const std::string& l : lines_) all += l + "\n";
    return all;
  }

  std::vector<SeenRegistration> Seen() {
    std::vector<SeenRegistration> out;
    for (const ScriptRequest& r : srv_.server->script().Recorded()) {
      if (r.path != "/machine/register") continue;
      SeenRegistration s;
      s.body = r.body;
      // A body that fails to decode fails the test but is still appended, so the indexes keep
      // matching the order of requests.
      EXPECT_FALSE(wire::Unmarshal(r.body, &s.req)) << r.body;
      for (const auto& [k, v] : r.headers) {
        // Repeated headers are collected one by one, since a key rotation sends two values and
        // their order is checked.
        if (k == "Qv-Lb") s.lb.push_back(v);
      }
      out.push_back(std::move(s));
    }
    return out;
  }

  // The rows the sqlite3 tool prints for `query` on the store's file.
  std::string Sql(const std::string& query) {
    std::string out;
    // Opened read-only, so a query cannot alter the store under the running server. The tool
    // separates columns with "|" and ends each row with a newline, which is why expected strings
    // end in "\n" and no rows gives an empty string.
    Error err = nstest::Run({"sqlite3", "-readonly", dir_ + "/control.db", query}, &out);
    EXPECT_FALSE(err) << err.Message();
    return out;
  }

  void AddScriptRule(const std::string& json) {
    Result<ScriptRule> r = ParseScriptRule(json);
    // A failed ASSERT only leaves this helper; the calling test carries on without the rule.
    ASSERT_TRUE(r.ok()) << r.error().Message();
    srv_.server->script().Add(std::move(*r));
  }

  std::string NewKey(bool reusable) {
    Result<NewAuthKey> k =
        srv_.server->CreateAuthKey("alice@devnet", {.Reusable = reusable, .Preauthorized = true});
    EXPECT_TRUE(k.ok());
    // Remembers the id of the latest key only, for comparing with the auth_keys row.
    key_id_ = k.ok() ? k->Info.ID : "";
    return k.ok() ? k->Key : "";
  }

  // Approves the one pending login through the admin API as "bob@devnet".
  void ApprovePendingLogin() {
    Result<std::vector<LoginRecord>> pending = srv_.store->ListLogins(srv_.server->Now());
    ASSERT_TRUE(pending.ok()) << pending.error().Message();
    // Exactly one login must be waiting, since the first record's ID goes into the path: ID 7
    // would post to /admin/logins/7/approve.
    ASSERT_EQ(pending->size(), 1u);
    const auto [status, body] = HandleAdmin(*srv_.server, kAdminToken, "POST",
                                            Sprintf("/admin/logins/%d/approve", (*pending)[0].ID),
                                            R"({"user":"bob@devnet"})", "Bearer " + kAdminToken);
    EXPECT_EQ(status, 200) << body;
  }

  // An interactive login approved through the admin API; the auth URL it
  // was sent, empty on failure.
  std::string LoginInteractively(controlclient::LoginFlags flags = controlclient::LoginDefault) {
    Result<std::string> url = D().TryLogin(Ctx(), flags);
    EXPECT_TRUE(url.ok()) << url.error().Message();
    if (!url.ok()) return "";
    EXPECT_THAT(*url, StartsWith(srv_.url + "/login/"));
    // Approval has to come before the wait: this same thread would otherwise block in WaitLoginURL
    // with nobody left to approve.
    ApprovePendingLogin();
    Result<std::string> next = D().WaitLoginURL(Ctx(), *url);
    EXPECT_TRUE(next.ok()) << next.error().Message();
    // An empty next URL means the login is complete. Another URL counts as failure and returns "",
    // which callers catch by asserting a non-empty result.
    if (!next.ok() || !next->empty()) return "";
    return *url;
  }

  // Declared before dir_, which is initialised from it, and before srv_, so the server object is
  // destroyed first.
  const basetest::TempDir state_{"devcontrol-reg"};
  const std::string dir_ = state_.str();
  std::string key_id_;
  LoopbackServer srv_;
  const key::MachinePrivate machine_ = key::NewMachine();
  std::shared_ptr<eventbus::Bus> bus_ = eventbus::Bus::New();
  std::shared_ptr<qvdial::Dialer> dialer_ = std::make_shared<qvdial::Dialer>();
  controlclient::Options opts_;
  std::shared_ptr<controlclient::Direct> d_;
  persist::PersistView persist_;
  std::vector<CancelFunc> cancels_;
  Mutex mu_;
  std::vector<std::string> lines_ HV_GUARDED_BY(mu_);
};

TEST_F(DirectRegister, FirstLoginWithAnAuthKey) {
  opts_.AuthKey = NewKey(false);
  Result<std::string> url = D().TryLogin(Ctx(), controlclient::LoginDefault);
  ASSERT_TRUE(url.ok()) << url.error().Message();
  // No URL to visit: the key alone completes the login, in a single request.
  EXPECT_EQ(*url, "");
  std::vector<SeenRegistration> seen = Seen();
  ASSERT_EQ(seen.size(), 1u);
  const corvcfg::RegisterRequest& q = seen[0].req;
  EXPECT_FALSE(q.NodeKey.IsZero());
  EXPECT_TRUE(q.OldNodeKey.IsZero());
  EXPECT_FALSE(q.NLKey.IsZero());
  ASSERT_TRUE(q.Auth);
  EXPECT_EQ(q.Auth->AuthKey, opts_.AuthKey);
  // With no old key to name, the header carries just the new one; compare the two values in the
  // rotation test.
  EXPECT_EQ(seen[0].lb, std::vector<std::string>{q.NodeKey.String()});

  const persist::Persist& p = P();
  EXPECT_EQ(p.PrivateNodeKey.Public(), q.NodeKey);
  EXPECT_EQ(p.NetworkLockKey.Public(), q.NLKey);
  EXPECT_EQ(p.UserProfile.LoginName, "alice@devnet");
  EXPECT_THAT(Log(), Not(HasSubstr(opts_.AuthKey)));

  // The store holds the node under the key's user, and the key spent once.
  EXPECT_EQ(Sql("SELECT n.node_key, n.machine_key, u.login_name, k.id, k.uses FROM nodes n "
                "JOIN users u ON u.id = n.user_id JOIN auth_keys k ON k.user_id = n.user_id"),
            Sprintf("%s|%s|alice@devnet|%s|1\n", q.NodeKey.String(), machine_.Public().String(), key_id_));
}

// Login takes two requests. The first has neither auth nor followup and earns the URL; the second
// sends that URL back with the same node key and network lock key, so the approval lands on the
// key first offered.
TEST_F(DirectRegister, InteractiveLoginApprovedThroughTheAdminCall) {
  const std::string url = LoginInteractively();
  ASSERT_FALSE(url.empty());
  std::vector<SeenRegistration> seen = Seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_TRUE(seen[0].req.Followup.empty());
  EXPECT_FALSE(seen[0].req.Auth);
  EXPECT_EQ(seen[1].req.Followup, url);
  EXPECT_EQ(seen[1].req.NodeKey, seen[0].req.NodeKey);
  EXPECT_EQ(seen[1].req.NLKey, seen[0].req.NLKey);
  EXPECT_EQ(P().PrivateNodeKey.Public(), seen[0].req.NodeKey);
  EXPECT_EQ(P().UserProfile.LoginName, "bob@devnet");
  EXPECT_EQ(Sql("SELECT node_key FROM nodes"), seen[0].req.NodeKey.String() + "\n");
}

TEST_F(DirectRegister, AuthURLLeavesThePersistedKeyUnchangedUntilAccepted) {
  const key::NodePrivate k0 = key::NewNode();
  // Starting with a persisted key makes the interactive login generate a different one, k1, so the
  // test can tell which of the two is kept at each stage.
  opts_.Persist.PrivateNodeKey = k0;
  Result<std::string> url = D().TryLogin(Ctx(), controlclient::LoginInteractive);
  ASSERT_TRUE(url.ok()) << url.error().Message();
  EXPECT_THAT(*url, StartsWith(srv_.url + "/login/"));
  // While the URL is outstanding the new key is only a candidate: the client still persists k0 and
  // the store has no node. Both change only after approval.
  EXPECT_EQ(P().PrivateNodeKey, k0);
  EXPECT_EQ(Sql("SELECT count(*) FROM nodes"), "0\n");

  ApprovePendingLogin();
  Result<std::string> next = D().WaitLoginURL(Ctx(), *url);
  ASSERT_TRUE(next.ok()) << next.error().Message();
  EXPECT_EQ(*next, "");
  std::vector<SeenRegistration> seen = Seen();
  ASSERT_EQ(seen.size(), 2u);
  const key::NodePublic k1 = seen[0].req.NodeKey;
  EXPECT_NE(k1, k0.Public());
  EXPECT_EQ(seen[1].req.NodeKey, k1);
  EXPECT_EQ(seen[1].req.Followup, *url);
  EXPECT_EQ(P().PrivateNodeKey.Public(), k1);
  EXPECT_EQ(Sql("SELECT node_key FROM nodes"), k1.String() + "\n");
}

TEST_F(DirectRegister, InteractiveRotationKeepsTheNodeAndItsAddresses) {
  ASSERT_FALSE(LoginInteractively().empty());
  const key::NodePublic old = P().PrivateNodeKey.Public();
  // Saves the row's id and addresses as text, looked up by the old key. The same text found later
  // under the new key shows that the row was re-keyed, not replaced.
  const std::string before = Sql("SELECT id, ipv4, ipv6 FROM nodes WHERE node_key = '" + old.String() + "'");
  ASSERT_FALSE(before.empty());

  Result<std::string> url = D().TryLogin(Ctx(), controlclient::LoginInteractive);
  ASSERT_TRUE(url.ok()) << url.error().Message();
  // The rotation needs no second approval, so no URL comes back.
  EXPECT_EQ(*url, "");
  std::vector<SeenRegistration> seen = Seen();
  // The first login made requests 0 and 1; the rotation is request 2.
  ASSERT_EQ(seen.size(), 3u);
  const corvcfg::RegisterRequest& q = seen[2].req;
  EXPECT_EQ(q.OldNodeKey, old);
  EXPECT_NE(q.NodeKey, old);
  // Old key first, then new.
  EXPECT_EQ(seen[2].lb, (std::vector<std::string>{old.String(), q.NodeKey.String()}));
  EXPECT_EQ(P().PrivateNodeKey.Public(), q.NodeKey);
  EXPECT_EQ(P().OldPrivateNodeKey.Public(), old);
  EXPECT_EQ(Sql("SELECT id, ipv4, ipv6 FROM nodes WHERE node_key = '" + q.NodeKey.String() + "'"), before);
  EXPECT_EQ(Sql("SELECT count(*) FROM nodes"), "1\n");
}

TEST_F(DirectRegister, ScriptedNodeKeySignatureMeansOneMoreRegistration) {
  const key::NodePrivate k0 = key::NewNode();
  opts_.Persist.PrivateNodeKey = k0;
  // Reusable, because more than one registration may present this key.
  opts_.AuthKey = NewKey(true);
  // "nth" limits the rule to the first request, leaving the second to the server's own answer.
  AddScriptRule(R"({"path": "/machine/register", "nth": 1,
                    "action": {"type": "register", "fields": {"NodeKeySignature": "c2ln"}}})");
  Result<std::string> url = D().TryLogin(Ctx(), controlclient::LoginDefault);
  ASSERT_TRUE(url.ok()) << url.error().Message();
  std::vector<SeenRegistration> seen = Seen();
  ASSERT_EQ(seen.size(), 2u);
  // A default login offers the persisted key as it is. The signature in the reply is what makes
  // the client generate a new key and register again, naming k0 as the old one.
  EXPECT_EQ(seen[0].req.NodeKey, k0.Public());
  EXPECT_NE(seen[1].req.NodeKey, k0.Public());
  EXPECT_EQ(seen[1].req.OldNodeKey, k0.Public());
  EXPECT_EQ(P().PrivateNodeKey.Public(), seen[1].req.NodeKey);
  EXPECT_EQ(Sql("SELECT node_key FROM nodes"), seen[1].req.NodeKey.String() + "\n");
}

TEST_F(DirectRegister, ScriptedNodeKeyExpiredToARegeneratingRequest) {
  const key::NodePrivate k0 = key::NewNode();
  opts_.Persist.PrivateNodeKey = k0;
  opts_.AuthKey = NewKey(true);
  // There is no "nth" here, so a retry would meet the same answer and show up as a second request.
  AddScriptRule(R"({"path": "/machine/register", "action": {"type": "register", "fields": {"NodeKeyExpired": true}}})");
  Result<std::string> url = D().TryLogin(Ctx(), controlclient::LoginInteractive);
  ASSERT_FALSE(url.ok());
  std::vector<SeenRegistration> seen = Seen();
  ASSERT_EQ(seen.size(), 1u);  // not retried
  // The interactive login had already generated a fresh key, so being told it is expired ends in
  // an error instead of another regeneration. The message names that fresh key, while k0 stays
  // persisted.
  EXPECT_EQ(url.error().Message(),
            "weird: regen=true but server says NodeKeyExpired: " + seen[0].req.NodeKey.String());
  EXPECT_EQ(P().PrivateNodeKey, k0);
}

TEST_F(DirectRegister, RefusalsReachTheUser) {
  opts_.AuthKey = NewKey(false);
  struct Case {
    std::string name;
    std::string rule;  // none: the server's own answer
    std::string text;
    bool visible;
    Duration retry;  // of the wrapped rateLimitError; zero: none
  };
  // Retry-After decides how a 503 is treated. With 120 seconds it becomes the same rate limit
  // error as a 429, reading "2m0s" and dropping the body; without it, the plain HTTP error keeps
  // the body and is not marked visible to the user.
  const Case cases[] = {
      {"scripted Error", R"({"type": "register", "fields": {"Error": "scripted refusal"}})", "scripted refusal",
       true, {}},
      {"429", R"({"type": "status", "status": 429, "headers": {"Retry-After": "120"}, "body": "slow down"})",
       "node registration rate limited; will retry after 2m0s", true, 2 * kMinute},
      {"503 with Retry-After", R"({"type": "status", "status": 503, "headers": {"Retry-After": "120"}, "body": "busy"})",
       "node registration rate limited; will retry after 2m0s", true, 2 * kMinute},
      {"503 without", R"({"type": "status", "status": 503, "body": "busy"})", "register request: http 503: busy",
       false, {}},
  };
  // The server's own refusal first: a single-use key another machine spent.
  ASSERT_TRUE(srv_.store->RegisterNode({.Machine = key::NewMachine().Public(), .NodeKey = key::NewNode().Public(),
                                    .AuthKey = opts_.AuthKey},
                                   srv_.server->Now())
                  .ok());
  // The key was spent directly in the store, not over HTTP, so this login is the first request
  // that Seen() counts.
  Result<std::string> spent = D().TryLogin(Ctx(), controlclient::LoginDefault);
  ASSERT_FALSE(spent.ok());
  EXPECT_EQ(spent.error().Message(), "auth key already used");
  EXPECT_NE(vizerror::As(spent.error()), nullptr);

  for (const Case& c : cases) {
    // Drops the previous case's rule so that only the new one can answer. The same client is used
    // throughout.
    srv_.server->script().Clear();
    AddScriptRule(R"({"path": "/machine/register", "action": )" + c.rule + "}");
    Result<std::string> url = D().TryLogin(Ctx(), controlclient::LoginDefault);
    ASSERT_FALSE(url.ok()) << c.name;
    EXPECT_EQ(url.error().Message(), c.text) << c.name;
    EXPECT_EQ(vizerror::As(url.error()) != nullptr, c.visible) << c.name;
    const controlclient::rateLimitError* rle = As<controlclient::rateLimitError>(url.error());
    EXPECT_EQ(rle != nullptr, c.retry != Duration::zero()) << c.name;
    if (rle) {
      EXPECT_EQ(rle->retryAfter, c.retry) << c.name;
    }
  }

  // Four cases plus the spent key make five requests, so no refusal was retried. Clear() removes
  // rules but leaves the recording.
  EXPECT_EQ(Seen().size(), std::size(cases) + 1);
  EXPECT_TRUE(P().PrivateNodeKey.IsZero());
  // Filtered by machine, because the other machine that spent the key does have a node.
  EXPECT_EQ(Sql("SELECT count(*) FROM nodes WHERE machine_key = '" + machine_.Public().String() + "'"), "0\n");
}

TEST_F(DirectRegister, LogoutExpiresTheKeyInTheStore) {
  opts_.AuthKey = NewKey(false);
  ASSERT_TRUE(D().TryLogin(Ctx(), controlclient::LoginDefault).ok());
  // Copied before the logout, which empties the persisted state.
  const key::NodePublic k = P().PrivateNodeKey.Public();
  ASSERT_FALSE(D().TryLogout(Ctx()));
  std::vector<SeenRegistration> seen = Seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].req.NodeKey, k);
  // Logout is a registration whose expiry lies far in the past: 123 seconds after the epoch,
  // stored below as 00:02:03. The node row remains, with its key expired.
  EXPECT_EQ(seen[1].req.Expiry.Unix(), 123);
  ASSERT_TRUE(seen[1].req.Auth);
  EXPECT_EQ(seen[1].req.Auth->AuthKey, opts_.AuthKey);
  EXPECT_TRUE(P().Equals(persist::Persist{}));
  EXPECT_EQ(Sql("SELECT node_key, key_expiry FROM nodes"), k.String() + "|1970-01-01T00:02:03Z\n");
}

TEST_F(DirectRegister, LogoutWithTheServerDownStillForgets) {
  opts_.AuthKey = NewKey(false);
  ASSERT_TRUE(D().TryLogin(Ctx(), controlclient::LoginDefault).ok());
  ASSERT_FALSE(P().PrivateNodeKey.IsZero());
  srv_.svc->Close();
  srv_.server->Close();
  // The logout reports an error here, yet the client still wipes its persisted state.
  EXPECT_TRUE(D().TryLogout(Ctx()));
  EXPECT_TRUE(P().Equals(persist::Persist{}));
}

TEST_F(DirectRegister, SetExpirySoonerMovesTheStoredExpiry) {
  opts_.AuthKey = NewKey(false);
  ASSERT_TRUE(D().TryLogin(Ctx(), controlclient::LoginDefault).ok());
  const key::NodePublic k = P().PrivateNodeKey.Public();
  // Built from whole seconds on the server's clock, one hour ahead, so the formatted time has no
  // fraction and can be compared with the stored text.
  const Time when = Time::Unix(srv_.server->Now().Unix() + 3600, 0);
  envknob::Setenv("QV_DEBUG_REGISTER", "true");
  Error err = D().SetExpirySooner(Ctx(), when);
  // Switched off before the assertion below, which could leave the test early and keep the knob on
  // for later tests.
  envknob::Setenv("QV_DEBUG_REGISTER", "");
  ASSERT_FALSE(err) << err.Message();
  std::vector<SeenRegistration> seen = Seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_TRUE(seen[1].req.Expiry.Equal(when));
  EXPECT_FALSE(seen[1].req.Timestamp);
  EXPECT_TRUE(seen[1].req.Signature.empty());
  // Matches only a timestamp with a string value, so a null or absent field passes.
  EXPECT_THAT(seen[1].body, Not(HasSubstr("Timestamp\":\"")));
  EXPECT_EQ(Sql("SELECT key_expiry FROM nodes WHERE node_key = '" + k.String() + "'"),
            when.UTC().FormatRFC3339Nano() + "\n");

  const std::string log = Log();
  EXPECT_THAT(log, HasSubstr("RegisterRequest: {"));
  // The request dump writes "<" and ">" as JSON escapes, and the raw string matches those
  // backslashes literally.
  EXPECT_THAT(log, HasSubstr(R"("AuthKey": "\u003credacted\u003e")"));
  EXPECT_THAT(log, Not(HasSubstr(opts_.AuthKey)));
  EXPECT_THAT(log, Not(HasSubstr("sign error")));
}

}  // namespace
}  // namespace halvern::devcontrol
