// devnet-svc beside devnet-control on loopback, driven by curl: accounts
// and codes, guests, devices registered with /me/connect keys through the
// service's own origin, shares, tunnels, desk-relay offers, the OAuth
// provider, signed releases, the fault rules, and no secret in svc.db, the log or the
// recorded requests.
#include <sodium.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "base/basetest/temp_dir.h"
#include "devnet/connserve/flood_test_util.h"
#include "devnet/control/program_test_util.h"
#include "devnet/svc/api.h"
#include "devnet/svc/program_test_util.h"
#include "gtest/gtest.h"
#include "net/netip/netip.h"
#include "platform/nstest/nstest.h"
#include "types/key/machine.h"
#include "types/key/node.h"

namespace halvern::svc {
namespace {

using json = nlohmann::json;

// One control program and one service are started for the whole suite, so accounts, nodes, mail
// and tunnels made by one test are still there in the next. Tests therefore register their own
// addresses, device ids and subdomains, and put back any service-wide setting they change. Fault
// rules are the exception: SetUp removes them before each test.
class SvcProgramTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Without curl nothing is started and the pointers stay null. SetUp makes the same check and
    // skips each test before it touches them.
    if (!nstest::Unavailable({"curl"}).empty()) return;
    state_ = new basetest::TempDir("svc-program");
    const std::string root = state_->str();
    // Start returns a Result by value, so an empty program is allocated first and the started one
    // is moved into it. If the control program fails to start, the ASSERT returns here with svc_
    // still null, which SetUp turns into a failure.
    control_ = new devcontrol::ControlProgram();
    Result<devcontrol::ControlProgram> c = devcontrol::ControlProgram::Start(root);
    ASSERT_TRUE(c.ok()) << c.error().Message();
    *control_ = std::move(*c);
    // Also creates the service's own state directory, the parent of the mail folder.
    std::filesystem::create_directories(root + "/svc/mail");
    svc_ = new SvcProgram();
    // The public URL is the control program's address, not the service's own. Enrol relies on this
    // when it compares control_url from /me/connect.
    Result<SvcProgram> s = SvcProgram::Start(root + "/svc", root,
                                             {"--mail-dir", root + "/svc/mail", "--desk-relay", "127.0.0.1:7000",
                                              "--public-url", "http://" + control_->http});
    ASSERT_TRUE(s.ok()) << s.error().Message();
    *svc_ = std::move(*s);
  }
  static void TearDownTestSuite() {
    // Reverse order of the start: the service goes before the control program it talks to, and the
    // directory holding both their states goes last. After a skipped suite these are null and
    // delete does nothing.
    delete svc_;
    delete control_;
    delete state_;
    svc_ = nullptr;
    control_ = nullptr;
    state_ = nullptr;
  }
  void SetUp() override {
    const std::string why = nstest::Unavailable({"curl"});
    if (!why.empty()) GTEST_SKIP() << why;
    ASSERT_NE(svc_, nullptr);
    // A test that stops at a failed ASSERT leaves its rules behind, and they would go on altering
    // the replies to later tests.
    svc_->Admin("DELETE", "/admin/faults");
  }

  // The last code mailed to email for purpose, read from the mail folder
  // (files "code-<time>-<n>.txt").
  static std::string MailedCode(const std::string& email, const std::string& purpose = "register") {
    // Reads every mail and keeps the match with the highest number, because a directory is listed
    // in no particular order. With no match the result is empty, and the call that uses the code
    // then fails.
    std::string code;
    long last = -1;
    for (const auto& e : std::filesystem::directory_iterator(svc_->dir + "/mail")) {
      std::ifstream in(e.path());
      std::string text((std::istreambuf_iterator<char>(in)), {});
      // The two header lines are matched together with their line ends, so neither a longer
      // address nor a longer purpose can match by its beginning.
      if (text.find("To: " + email + "\nPurpose: " + purpose + "\n") == std::string::npos) continue;
      // A mail holds a live code, so its file must be readable and writable by the owner alone,
      // which is mode 0600.
      EXPECT_EQ(std::filesystem::status(e.path()).permissions() & std::filesystem::perms::all,
                std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
      const std::string name = e.path().filename().string();
      // For "code-1700000000-12.txt" the text after the last '-' is "12.txt", and atol stops at
      // the dot and gives 12. Compared as numbers, 12 comes after 9, which it would not as text.
      const long seq = std::atol(name.substr(name.rfind('-') + 1).c_str());
      if (seq < last) continue;
      last = seq;
      // "Code: " is six characters long and so is the code, hence both sixes.
      code = text.substr(text.find("Code: ") + 6, 6);
    }
    return code;
  }
  // A registered account's token.
  static std::string Registered(const std::string& email, const std::string& password) {
    // Each call uses one of the few codes an address may be sent, a limit the RateLimits test
    // shows. The checks here are EXPECT because ASSERT cannot be used in a function that returns a
    // value; a failure shows as an empty token, which callers can test.
    EXPECT_EQ(svc_->Call("POST", "/api/v1/auth/send-code", json{{"email", email}, {"purpose", "register"}}.dump()).status,
              200);
    const CurlReply r = svc_->Call(
        "POST", "/api/v1/auth/register",
        json{{"email", email}, {"password", password}, {"code", MailedCode(email)}}.dump());
    EXPECT_EQ(r.status, 200) << r.body;
    return r.Json().value("token", "");
  }
  static std::string Guest(const std::string& device) {
    return svc_->Call("POST", "/api/v1/auth/guest", json{{"device_id", device}}.dump()).Json().value("token", "");
  }
  // A node registered with the token's /me/connect key through the
  // service's origin; its node id.
  static int64_t Enrol(const std::string& token) {
    // Fetches a connect key for the token's user, registers a fresh machine and node key with it,
    // and then asks the control program which node came of it. Both the key fetch and the
    // registration go to the service's address, so a node that appears in the control program has
    // passed through the service.
    const CurlReply c = svc_->Call("GET", "/api/v1/me/connect", "", token);
    EXPECT_EQ(c.status, 200) << c.body;
    const json p = c.Json();
    EXPECT_EQ(p.value("control_url", ""), "http://" + control_->http);
    // The default "x" makes a missing hostname fail; with an empty default it would pass as an
    // empty one.
    EXPECT_EQ(p.value("hostname", "x"), "");
    const std::string origin = "http://" + svc_->http;
    const CurlReply keys = Curl(svc_->dir, {}, origin + "/key?v=148");
    const corvcfg::RegisterResponse r =
        devcontrol::RegisterThrough(origin, keys.body, key::NewMachine(), key::NewNode(), p.value("auth_key", ""));
    EXPECT_TRUE(r.Error.empty()) << r.Error;
    const json nodes = control_Nodes();
    // Takes the last node listed as the one just made, which needs the control program to list new
    // nodes last and no other registration to run meanwhile. An empty list gives -1, which callers
    // catch with ASSERT_GT(id, 0).
    return nodes.empty() ? -1 : nodes.back().value("id", int64_t{-1});
  }
  static json control_Nodes() {
    std::string out = control_->Admin("GET", "/admin/nodes", "", control_->Token());
    // The admin output carries three more characters after the JSON, and they have to be cut off
    // before parsing. Text that still does not parse gives a discarded value, not an exception.
    return json::parse(out.substr(0, out.size() - 3), nullptr, false);
  }

  static basetest::TempDir* state_;
  static devcontrol::ControlProgram* control_;
  static SvcProgram* svc_;
};

basetest::TempDir* SvcProgramTest::state_ = nullptr;
devcontrol::ControlProgram* SvcProgramTest::control_ = nullptr;
SvcProgram* SvcProgramTest::svc_ = nullptr;

TEST_F(SvcProgramTest, RegisterSignInAndOut) {
  const std::string email = "reg@example.com";
  // No code has been sent to this address yet and the password is acceptable, so the code alone
  // can be the cause of the refusal.
  EXPECT_EQ(svc_->Call("POST", "/api/v1/auth/register",
                       json{{"email", email}, {"password", "longenough"}, {"code", "000000"}}.dump())
                .ErrorCode(),
            "INVALID_CODE");
  const std::string token = Registered(email, "longenough");
  ASSERT_FALSE(token.empty());
  EXPECT_EQ(svc_->Admin("GET", "/admin/codes?email=" + email).status, 200);
  const json me = svc_->Call("GET", "/api/v1/me", "", token).Json();
  EXPECT_EQ(me.value("email", ""), email);
  // The default is the wrong answer on purpose: a reply without is_guest fails here.
  EXPECT_FALSE(me.value("is_guest", true));
  // Twenty characters is the length of a UTC time in whole seconds, such as
  // "2030-01-02T03:04:05Z".
  EXPECT_EQ(me.value("created_at", "").size(), 20u);

  struct Case {
    const char* path;
    json body;
    int status;
    const char* code;
  };
  // A wrong password and an unknown address must give the same status and code, so the reply does
  // not tell whether an account exists. "short" is refused for its length although the code "1" is
  // wrong as well, which fixes the order of those two checks. Only one wrong login is made for the
  // real account, well below the five that lock it.
  const Case cases[] = {
      {"/api/v1/auth/send-code", {{"email", email}, {"purpose", "register"}}, 409, "EMAIL_TAKEN"},
      {"/api/v1/auth/send-code", {{"email", "no-at-sign"}, {"purpose", "register"}}, 400, "INVALID_EMAIL"},
      {"/api/v1/auth/register", {{"email", "new@example.com"}, {"password", "short"}, {"code", "1"}}, 400,
       "INVALID_PASSWORD"},
      {"/api/v1/auth/login", {{"email", email}, {"password", "wrong-one"}}, 401, "INVALID_CREDENTIALS"},
      {"/api/v1/auth/login", {{"email", "nobody@example.com"}, {"password", "whatever1"}}, 401,
       "INVALID_CREDENTIALS"},
  };
  for (const Case& c : cases) {
    const CurlReply r = svc_->Call("POST", c.path, c.body.dump());
    EXPECT_EQ(r.status, c.status) << c.path << " " << r.body;
    EXPECT_EQ(r.ErrorCode(), c.code) << c.path;
  }
  // The address was registered in lower case, so this login shows that case does not matter in an
  // e-mail address.
  const CurlReply login = svc_->Call("POST", "/api/v1/auth/login", json{{"email", "REG@example.com"}, {"password", "longenough"}}.dump());
  ASSERT_EQ(login.status, 200) << login.body;
  const std::string second = login.Json().value("token", "");

  // Change and reset.
  EXPECT_EQ(svc_->Call("POST", "/api/v1/auth/change-password",
                       json{{"old_password", "nope-nope"}, {"new_password", "another-one"}}.dump(), second)
                .ErrorCode(),
            "WRONG_CURRENT_PASSWORD");
  // Done with the second token. The first one stays signed in until the logout below.
  EXPECT_EQ(svc_->Call("POST", "/api/v1/auth/change-password",
                       json{{"old_password", "longenough"}, {"new_password", "another-one"}}.dump(), second)
                .status,
            200);
  // The registration mail for this address is still in the folder, so the code is looked up by its
  // purpose, "reset".
  ASSERT_EQ(svc_->Call("POST", "/api/v1/auth/send-code", json{{"email", email}, {"purpose", "reset"}}.dump()).status,
            200);
  EXPECT_EQ(svc_->Call("POST", "/api/v1/auth/reset",
                       json{{"email", email}, {"code", MailedCode(email, "reset")}, {"password", "third-password"}}.dump())
                .status,
            200);
  EXPECT_EQ(svc_->Call("POST", "/api/v1/auth/login", json{{"email", email}, {"password", "third-password"}}.dump())
                .status,
            200);

  EXPECT_EQ(svc_->Call("POST", "/api/v1/auth/logout", "", token).status, 200);
  const CurlReply after = svc_->Call("GET", "/api/v1/me", "", token);
  EXPECT_EQ(after.status, 401);
  // Logout ends only the token it was called with. The second session outlives that logout, and
  // the password change and reset before it too.
  EXPECT_EQ(svc_->Call("GET", "/api/v1/me", "", second).status, 200);
}

TEST_F(SvcProgramTest, RateLimits) {
  const std::string email = "limited@example.com";
  ASSERT_FALSE(Registered(email, "rightpassword").empty());
  // Five failures are still answered as wrong credentials. The sixth attempt has the right
  // password and is refused all the same, so the lock is applied whatever the password is.
  for (int i = 0; i < 5; i++) {
    EXPECT_EQ(svc_->Call("POST", "/api/v1/auth/login", json{{"email", email}, {"password", "wrong-pass"}}.dump())
                  .ErrorCode(),
              "INVALID_CREDENTIALS");
  }
  const CurlReply locked =
      svc_->Call("POST", "/api/v1/auth/login", json{{"email", email}, {"password", "rightpassword"}}.dump());
  EXPECT_EQ(locked.status, 429);
  EXPECT_EQ(locked.ErrorCode(), "RATE_LIMITED");
  // The line end is part of the match, so a value such as 600 would not pass for 60.
  EXPECT_NE(locked.headers.find("retry-after: 60\r\n"), std::string::npos) << locked.headers;

  const std::string other = "codes@example.com";
  // Three codes go out and the fourth is refused. The code sent to the first address above does
  // not count here, so the limit is kept for each address and not for the service as a whole.
  for (int i = 0; i < 3; i++) {
    EXPECT_EQ(svc_->Call("POST", "/api/v1/auth/send-code", json{{"email", other}, {"purpose", "register"}}.dump())
                  .status,
              200);
  }
  EXPECT_EQ(svc_->Call("POST", "/api/v1/auth/send-code", json{{"email", other}, {"purpose", "register"}}.dump())
                .ErrorCode(),
            "RATE_LIMITED");
}

TEST_F(SvcProgramTest, GuestsOfOneDeviceAreOneUser) {
  // Two sign-ins from one device and one from another: the first two tokens must lead to the same
  // user id, the third to a different one.
  const std::string a = Guest("device-one"), b = Guest("device-one"), c = Guest("device-two");
  ASSERT_FALSE(a.empty());
  const json ma = svc_->Call("GET", "/api/v1/me", "", a).Json();
  EXPECT_TRUE(ma.value("is_guest", false));
  EXPECT_EQ(ma.value("email", "x"), "");
  EXPECT_EQ(ma["id"], svc_->Call("GET", "/api/v1/me", "", b).Json()["id"]);
  EXPECT_NE(ma["id"], svc_->Call("GET", "/api/v1/me", "", c).Json()["id"]);
  EXPECT_EQ(svc_->Call("POST", "/api/v1/auth/guest", "{}").status, 400);
  // The connect host name is empty unless the admin sets one.
  ASSERT_EQ(svc_->Admin("POST", "/admin/connect-hostname", R"({"hostname":"box-1"})").status, 200);
  EXPECT_EQ(svc_->Call("GET", "/api/v1/me/connect", "", a).Json().value("hostname", ""), "box-1");
  // The host name is a service-wide setting, and Enrol expects it to be empty, so leaving "box-1"
  // in place would break the tests that enrol a node later.
  ASSERT_EQ(svc_->Admin("POST", "/admin/connect-hostname", R"({"hostname":""})").status, 200);
  EXPECT_EQ(svc_->Call("GET", "/api/v1/me", "", "not-a-token").status, 401);
  EXPECT_EQ(svc_->Call("GET", "/api/v1/me/nodes").status, 401);
}

TEST_F(SvcProgramTest, TheDemoShareReachesNewGuestsAndAccountsOnce) {
  // The node has to be enrolled before the second service starts, because --demo-share takes the
  // node's name at the start and the name is known only from the control program's list.
  const int64_t id = Enrol(Registered("demo-owner@example.com", "demopassword"));
  ASSERT_GT(id, 0);
  std::string name;
  for (const json& n : control_Nodes()) {
    if (n.value("id", int64_t{0}) == id) name = n.value("name", "");
  }
  ASSERT_FALSE(name.empty());
  const basetest::TempDir demo_state("svc-demo");
  const std::string root = demo_state.str();
  std::filesystem::create_directories(root + "/mail");
  // The second service has its own state and mail folder but uses the same control program. It
  // knows none of the accounts made so far, yet it can share a node enrolled through the first
  // service.
  Result<SvcProgram> demo = SvcProgram::Start(
      root, control_->dir, {"--mail-dir", root + "/mail", "--demo-share", name, "--public-url", "http://" + control_->http});
  ASSERT_TRUE(demo.ok()) << demo.error().Message();
  // Only the shared entries: this second service numbers its guests from 1
  // again, so its guest may also own nodes that other tests enrolled.
  const auto listed = [&](const std::string& token) {
    const json reply = demo->Call("GET", "/api/v1/me/nodes", "", token).Json();
    json shared = json::array();
    for (const json& n : reply["nodes"]) {
      if (n.value("isShared", false)) shared.push_back(n);
    }
    return shared;
  };
  // Each call is a new sign-in with the same device id, and so the same guest.
  const auto guest = [&] {
    return demo->Call("POST", "/api/v1/auth/guest", json{{"device_id", "demo-viewer"}}.dump()).Json().value("token", "");
  };
  const json first = listed(guest());
  ASSERT_EQ(first.size(), 1u) << first.dump();
  // The service gives the control program's node id as text, so the number is converted before
  // comparing.
  EXPECT_EQ(first[0]["corvheadNodeId"], std::to_string(id));
  // Signing in again as the same guest adds no second share.
  EXPECT_EQ(listed(guest()).size(), 1u);
}

TEST_F(SvcProgramTest, DevicesSharesAndMigration) {
  const std::string owner = Registered("owner@example.com", "ownerpassword");
  const std::string friend_token = Registered("friend@example.com", "friendpassword");
  const int64_t id = Enrol(owner);
  ASSERT_GT(id, 0);
  json nodes = svc_->Call("GET", "/api/v1/me/nodes", "", owner).Json()["nodes"];
  ASSERT_EQ(nodes.size(), 1u) << nodes.dump();
  EXPECT_EQ(nodes[0]["corvheadNodeId"], std::to_string(id));
  EXPECT_FALSE(nodes[0].value("id", "").empty());
  EXPECT_EQ(nodes[0]["isShared"], false);
  // Listing devices is what takes a pending share, so this look at the friend's list comes before
  // any share exists.
  EXPECT_TRUE(svc_->Call("GET", "/api/v1/me/nodes", "", friend_token).Json()["nodes"].empty());

  // Another account's node is one that does not exist.
  const std::string node_path = "/api/v1/me/nodes/" + std::to_string(id);
  EXPECT_EQ(svc_->Call("DELETE", node_path, "", friend_token).status, 404);
  EXPECT_EQ(svc_->Call("POST", node_path + "/shares", json{{"email", "x@example.com"}, {"duration", "7d"}}.dump(),
                       friend_token)
                .status,
            404);
  // The owner asks for a valid address, so the 400 can only come from the duration "1y".
  EXPECT_EQ(svc_->Call("POST", node_path + "/shares", json{{"email", "friend@example.com"}, {"duration", "1y"}}.dump(),
                       owner)
                .status,
            400);
  const CurlReply share = svc_->Call(
      "POST", node_path + "/shares", json{{"email", "friend@example.com"}, {"duration", "24h"}}.dump(), owner);
  ASSERT_EQ(share.status, 200) << share.body;
  EXPECT_EQ(share.Json()["nodeId"], std::to_string(id));
  EXPECT_TRUE(share.Json()["expiresAt"].is_string());
  const int64_t share_id = share.Json()["id"];
  const std::string share_path = "/api/v1/me/shares/" + std::to_string(share_id);
  // Looks the share up in the owner's list. "gone" means it is not listed at all, which keeps an
  // ended share apart from one that is listed with some status.
  const auto status_of = [&](int64_t want) -> std::string {
    const json all = svc_->Call("GET", "/api/v1/me/shares", "", owner).Json();
    for (const json& s : all["shares"]) {
      if (s.value("id", int64_t{0}) == want) return s.value("status", "");
    }
    return "gone";
  };
  // Pending until the recipient's account lists its devices, which takes it.
  EXPECT_EQ(share.Json()["status"], "pending");
  // The owner's own listing leaves the share as it is; only the recipient's does more.
  EXPECT_EQ(status_of(share_id), "pending");
  // This request is a step of the test and not just a check: it moves the share from "pending" to
  // "active", so the status check after it depends on this order.
  const json shared = svc_->Call("GET", "/api/v1/me/nodes", "", friend_token).Json()["nodes"];
  ASSERT_EQ(shared.size(), 1u);
  EXPECT_EQ(shared[0]["isShared"], true);
  EXPECT_EQ(shared[0]["sharedByEmail"], "owner@example.com");
  EXPECT_EQ(status_of(share_id), "active");
  // The recipient can use the share but not revoke it.
  EXPECT_EQ(svc_->Call("DELETE", share_path, "", friend_token).status, 404);
  // Revoking: the recipient sees the device no more, and its next listing
  // ends the share; a second revoke meanwhile is answered alike.
  EXPECT_EQ(svc_->Call("DELETE", share_path, "", owner).status, 200);
  EXPECT_EQ(status_of(share_id), "revoking");
  EXPECT_EQ(svc_->Call("DELETE", share_path, "", owner).status, 200);
  EXPECT_TRUE(svc_->Call("GET", "/api/v1/me/nodes", "", friend_token).Json()["nodes"].empty());
  // The friend's listing one line up ended the share. Without it the status would still be
  // "revoking", and the next DELETE would be answered 200 and not 404.
  EXPECT_EQ(status_of(share_id), "gone");
  EXPECT_EQ(svc_->Call("DELETE", share_path, "", owner).status, 404);
  // A share nobody took yet goes at once.
  const CurlReply unknown = svc_->Call(
      "POST", node_path + "/shares", json{{"email", "nobody@example.com"}, {"duration", "permanent"}}.dump(), owner);
  ASSERT_EQ(unknown.status, 200) << unknown.body;
  EXPECT_EQ(unknown.Json()["status"], "pending");
  // A permanent share has null as its end, where the 24h share above has a time as text.
  EXPECT_TRUE(unknown.Json()["expiresAt"].is_null());
  const int64_t unknown_id = unknown.Json()["id"];
  EXPECT_EQ(svc_->Call("DELETE", "/api/v1/me/shares/" + std::to_string(unknown_id), "", owner).status, 200);
  EXPECT_EQ(status_of(unknown_id), "gone");

  // A guest's node moves to the account that signs in on it; another
  // account's node does not.
  const std::string guest = Guest("migrating-device");
  const int64_t guest_node = Enrol(guest);
  ASSERT_GT(guest_node, 0);
  // Each listed node has two ids: corvheadNodeId, the control program's number as text, and "id".
  // The move below names the node by the latter.
  const std::string stable = svc_->Call("GET", "/api/v1/me/nodes", "", guest).Json()["nodes"][0].value("id", "");
  EXPECT_EQ(svc_->Call("POST", "/api/v1/auth/migrate-node", json{{"node_id", std::to_string(id)}}.dump(), friend_token)
                .status,
            404);
  // The account that receives the node makes the call with its own token; the guest's token is not
  // sent. The reply carries a new auth key.
  const CurlReply moved =
      svc_->Call("POST", "/api/v1/auth/migrate-node", json{{"node_id", stable}}.dump(), friend_token);
  ASSERT_EQ(moved.status, 200) << moved.body;
  EXPECT_FALSE(moved.Json().value("auth_key", "").empty());
  const json mine = svc_->Call("GET", "/api/v1/me/nodes", "", friend_token).Json()["nodes"];
  // Exactly one: the node that moved. The device shared earlier is no longer listed, since its
  // share was revoked.
  ASSERT_EQ(mine.size(), 1u);
  EXPECT_EQ(mine[0]["corvheadNodeId"], std::to_string(guest_node));
  EXPECT_TRUE(svc_->Call("GET", "/api/v1/me/nodes", "", guest).Json()["nodes"].empty());

  EXPECT_EQ(svc_->Call("POST", node_path + "/approve-exit-routes", "", friend_token).status, 404);
  const CurlReply approved = svc_->Call("POST", node_path + "/approve-exit-routes", "", owner);
  EXPECT_EQ(approved.status, 200) << approved.body;
  // These are the default routes for IPv4 and IPv6. The two strings make a JSON array here; a list
  // of pairs that each start with a string would make an object.
  EXPECT_EQ(approved.Json()["approvedRoutes"], json({"0.0.0.0/0", "::/0"}));

  // Comes last because the share and route checks above all need this node.
  EXPECT_EQ(svc_->Call("DELETE", node_path, "", owner).status, 200);
  EXPECT_TRUE(svc_->Call("GET", "/api/v1/me/nodes", "", owner).Json()["nodes"].empty());
}

TEST_F(SvcProgramTest, Tunnels) {
  const std::string token = Guest("tunnel-device");
  const std::string other = Guest("other-tunnel-device");
  // An empty text places no demand on the message, since find("") succeeds on any body.
  struct Case {
    json body;
    int status;
    const char* code;
    const char* text;  // in the message
  };
  // Each row has one thing wrong, so the error code shows which check refused it. The port "80" as
  // text is refused and not converted. None of these attempts counts towards the tunnel limit, as
  // fifteen can still be made afterwards.
  const Case cases[] = {
      {{{"subdomain", "www"}, {"local_port", 80}}, 400, "SUBDOMAIN_INVALID", "reserved"},
      {{{"subdomain", "api"}, {"local_port", 80}}, 400, "SUBDOMAIN_INVALID", "reserved"},
      {{{"subdomain", "admin"}, {"local_port", 80}}, 400, "SUBDOMAIN_INVALID", "reserved"},
      {{{"subdomain", "Bad_Name"}, {"local_port", 80}}, 400, "SUBDOMAIN_INVALID", ""},
      {{{"subdomain", "fine-name"}, {"local_port", 0}}, 400, "INVALID_PORT", ""},
      {{{"subdomain", "fine-name"}, {"local_port", "80"}}, 400, "INVALID_PORT", ""},
  };
  for (const Case& c : cases) {
    const CurlReply r = svc_->Call("POST", "/api/v1/me/tunnels", c.body.dump(), token);
    EXPECT_EQ(r.status, c.status) << c.body.dump();
    EXPECT_EQ(r.ErrorCode(), c.code) << c.body.dump();
    EXPECT_NE(r.body.find(c.text), std::string::npos) << r.body;
  }
  // A set drops duplicates, so a size of 15 after the loop proves that each tunnel got its own
  // ingress port.
  std::set<int64_t> ports;
  int64_t first = 0;
  for (int i = 0; i < 15; i++) {
    const CurlReply r = svc_->Call("POST", "/api/v1/me/tunnels",
                                   json{{"subdomain", "web" + std::to_string(i)}, {"local_port", 8000 + i}}.dump(), token);
    ASSERT_EQ(r.status, 200) << r.body;
    const json t = r.Json();
    if (i == 0) first = t["id"];
    ports.insert(t["ingress_port"].get<int64_t>());
    EXPECT_EQ(t["enabled"], true);
    EXPECT_TRUE(t["public_url"].get<std::string>().starts_with("https://web" + std::to_string(i) + "."));
  }
  EXPECT_EQ(ports.size(), 15u);
  // The name is free and the port is valid, so the limit of fifteen is the only reason left to
  // refuse it.
  const CurlReply sixteenth =
      svc_->Call("POST", "/api/v1/me/tunnels", json{{"subdomain", "web99"}, {"local_port", 1}}.dump(), token);
  EXPECT_EQ(sixteenth.status, 400);
  EXPECT_EQ(sixteenth.ErrorCode(), "TUNNEL_LIMIT_REACHED");
  // This user has no tunnels, so the limit plays no part: subdomains are unique across all users
  // and not just within one account.
  EXPECT_EQ(svc_->Call("POST", "/api/v1/me/tunnels", json{{"subdomain", "web0"}, {"local_port", 1}}.dump(), other)
                .ErrorCode(),
            "SUBDOMAIN_TAKEN");
  // The switch acts on the whole service, which other tests share, so it is turned back on right
  // after the check.
  ASSERT_EQ(svc_->Admin("POST", "/admin/gateway", R"({"enabled":false})").status, 200);
  EXPECT_EQ(svc_->Call("POST", "/api/v1/me/tunnels", json{{"subdomain", "later"}, {"local_port", 1}}.dump(), other)
                .ErrorCode(),
            "GATEWAY_DISABLED");
  ASSERT_EQ(svc_->Admin("POST", "/admin/gateway", R"({"enabled":true})").status, 200);
  const std::string path = "/api/v1/me/tunnels/" + std::to_string(first);
  // Another user's tunnel is answered with 404, as if it did not exist, for both PATCH and DELETE.
  EXPECT_EQ(svc_->Call("PATCH", path, json{{"enabled", false}}.dump(), other).status, 404);
  const CurlReply off = svc_->Call("PATCH", path, json{{"enabled", false}}.dump(), token);
  EXPECT_EQ(off.Json()["enabled"], false);
  EXPECT_EQ(svc_->Call("DELETE", path, "", other).status, 404);
  EXPECT_EQ(svc_->Call("DELETE", path, "", token).status, 200);
  // Fifteen were made and one was deleted. The refused sixteenth left nothing in the list.
  EXPECT_EQ(svc_->Call("GET", "/api/v1/me/tunnels", "", token).Json()["tunnels"].size(), 14u);
}

TEST_F(SvcProgramTest, DeskRelayOffers) {
  const std::string token = Guest("desk-device");
  // Two offers to the same user, made one after the other: the tickets must differ, so an offer is
  // made afresh for each request.
  const json a = svc_->Call("POST", "/api/v1/me/desk-relay", "", token).Json();
  const json b = svc_->Call("POST", "/api/v1/me/desk-relay", "", token).Json();
  // The address given with --desk-relay when the suite started.
  EXPECT_EQ(a["relay"], "127.0.0.1:7000");
  EXPECT_EQ(a["ticket"].get<std::string>().size(), 64u);
  EXPECT_NE(a["ticket"], b["ticket"]);
}

TEST_F(SvcProgramTest, Faults) {
  const std::string token = Guest("fault-device");
  // The rule is written without a path. The loop fills it in from the request's own path, so the
  // rule and the request it should affect cannot drift apart.
  struct Case {
    json rule;
    std::string method, path, body;
    int status;
    std::string header;  // expected among the headers
    std::string check;   // in the body
  };
  // Each row picks a request whose normal reply has the part to be spoiled. "empty-hint" changes a
  // real error, so it asks for a node the guest does not have. "no-token" and "no-created-at" need
  // a sign-in, and the two offer faults need a desk-relay request. The "delay" row expects the
  // ordinary reply, because that fault holds it back but does not change it.
  const Case cases[] = {
      {{{"fault", "retry-after-120"}}, "GET", "/api/v1/me", "", 429, "retry-after: 120\r\n", "RATE_LIMITED"},
      {{{"fault", "retry-after-date"}}, "GET", "/api/v1/me", "", 429, "retry-after: wed, 21 oct 2037", "RATE_LIMITED"},
      {{{"fault", "retry-after-none"}}, "GET", "/api/v1/me", "", 429, "", "RATE_LIMITED"},
      {{{"fault", "plain-500"}}, "GET", "/api/v1/me", "", 500, "content-type: text/plain", "upstream exploded"},
      {{{"fault", "null-code"}}, "GET", "/api/v1/me", "", 500, "", "\"code\":null"},
      {{{"fault", "empty-hint"}}, "GET", "/api/v1/me/nodes/999", "", 404, "", "\"hint\":\"\""},
      {{{"fault", "non-object"}}, "GET", "/api/v1/me", "", 200, "", "[1,2,3]"},
      {{{"fault", "no-token"}}, "POST", "/api/v1/auth/guest", R"({"device_id":"fault-device"})", 200, "", "\"user\""},
      {{{"fault", "no-created-at"}}, "POST", "/api/v1/auth/guest", R"({"device_id":"fault-device"})", 200, "",
       "\"token\""},
      {{{"fault", "empty-ticket"}}, "POST", "/api/v1/me/desk-relay", "", 200, "", "\"ticket\":\"\""},
      {{{"fault", "bitrate-zero"}}, "POST", "/api/v1/me/desk-relay", "", 200, "", "\"max_bitrate_bps\":0"},
      {{{"fault", "delay"}, {"delay_ms", 3100}}, "GET", "/api/v1/me", "", 200, "", "\"is_guest\":true"},
  };
  for (const Case& c : cases) {
    json rule = c.rule;
    rule["path"] = c.path;
    ASSERT_EQ(svc_->Admin("POST", "/admin/faults", rule.dump()).status, 200) << rule.dump();
    const CurlReply r = svc_->Call(c.method, c.path, c.body, token);
    EXPECT_EQ(r.status, c.status) << rule.dump() << " " << r.body;
    EXPECT_NE(r.headers.find(c.header), std::string::npos) << rule.dump() << "\n" << r.headers;
    EXPECT_NE(r.body.find(c.check), std::string::npos) << rule.dump() << " " << r.body;
    // The row's empty header text matches anything, so the absence of the header needs this check
    // of its own. The same goes for the removed members below.
    if (c.rule["fault"] == "retry-after-none") {
      EXPECT_EQ(r.headers.find("retry-after"), std::string::npos);
    }
    if (c.rule["fault"] == "no-token") {
      EXPECT_EQ(r.body.find("\"token\""), std::string::npos);
    }
    if (c.rule["fault"] == "no-created-at") {
      EXPECT_EQ(r.body.find("created_at"), std::string::npos);
    }
    svc_->Admin("DELETE", "/admin/faults");
  }
  // Faults::Add knows no such name, and the admin API turns its error into a 400.
  EXPECT_EQ(svc_->Admin("POST", "/admin/faults", R"({"path":"/x","fault":"nonsense"})").status, 400);
  // A plain request with no credentials, unlike those made through svc_->Admin.
  EXPECT_EQ(Curl(svc_->dir, {}, "http://" + svc_->admin + "/admin/faults").status, 401);
}

TEST_F(SvcProgramTest, OAuthCodeFlowWithPKCE) {
  // The same verifier as in the KnownVector test at the end. It has 43 characters, the shortest
  // length PKCE allows.
  const std::string verifier = "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk";
  const std::string redirect = "http://127.0.0.1:5555/callback";
  const std::string base = "http://" + svc_->http;
  // A complete, valid request whose reply depends only on the consent rule in force. The state
  // "st4te" has to come back unchanged in the redirect.
  auto authorize = [&](const std::string& extra) {
    return Curl(svc_->dir, {}, base + "/oauth/authorize?client_id=velmora-devnet&response_type=code"
                               "&scope=openid%20email&code_challenge=" + S256Challenge(verifier) +
                               "&code_challenge_method=S256&state=st4te&redirect_uri=" +
                               QueryEscape(redirect) + extra);
  };
  // Refused outright, never redirected.
  for (const std::string bad : {"&client_id=other", "&redirect_uri=http%3A%2F%2Fevil.example%2F",
                                "&code_challenge_method=plain"}) {
    std::string url = base + "/oauth/authorize?client_id=velmora-devnet&response_type=code&scope=openid%20email"
                             "&code_challenge=" + S256Challenge(verifier) + "&code_challenge_method=S256"
                             "&redirect_uri=" + QueryEscape(redirect);
    // A later duplicate does not override the first value: put the bad one first.
    url.insert(url.find('?') + 1, bad.substr(1) + "&");
    EXPECT_EQ(Curl(svc_->dir, {}, url).status, 400) << bad;
  }
  EXPECT_EQ(authorize("").status, 200);  // the e-mail form
  // The rule names "/oauth/consent" although the request goes to "/oauth/authorize": it decides
  // how the user answers the consent question within that request.
  svc_->Admin("POST", "/admin/faults", R"({"path":"/oauth/consent","fault":"silence"})");
  const CurlReply silent = authorize("");
  EXPECT_EQ(silent.status, 200);
  // With silence the client gets a page but no redirect, so its callback is never called.
  EXPECT_EQ(silent.headers.find("location:"), std::string::npos);
  svc_->Admin("DELETE", "/admin/faults");
  svc_->Admin("POST", "/admin/faults", R"({"path":"/oauth/consent","fault":"deny"})");
  const CurlReply denied = authorize("");
  EXPECT_EQ(denied.status, 302);
  EXPECT_NE(denied.headers.find("location: " + redirect + "?error=access_denied&state=st4te"), std::string::npos)
      << denied.headers;
  svc_->Admin("DELETE", "/admin/faults");
  // This fault needs the email, which is the account that the consent signs in as. Faults::Add
  // refuses the rule without it.
  svc_->Admin("POST", "/admin/faults", R"({"path":"/oauth/consent","fault":"approve-as","email":"gmail@example.com"})");
  const CurlReply ok = authorize("");
  ASSERT_EQ(ok.status, 302);
  const size_t at = ok.headers.find("?code=");
  ASSERT_NE(at, std::string::npos) << ok.headers;
  // "?code=" is six characters long, and the value runs to the next '&'. In
  // "?code=abc&state=st4te" the '&' is at 9, so the length is 9 - 0 - 6 = 3, giving "abc".
  std::string code = ok.headers.substr(at + 6, ok.headers.find('&', at) - at - 6);
  // The code is captured by reference, so after it is replaced further down the same function
  // sends the new one.
  auto exchange = [&](const std::string& v) {
    return Curl(svc_->dir, {"--data-urlencode", "grant_type=authorization_code", "--data-urlencode", "code=" + code,
                            "--data-urlencode", "redirect_uri=" + redirect, "--data-urlencode",
                            "client_id=velmora-devnet", "--data-urlencode", "code_verifier=" + v},
                base + "/oauth/token");
  };
  // The made-up verifier has a valid length, so the refusal comes from its hash not matching the
  // challenge.
  EXPECT_EQ(exchange(std::string(43, 'a')).status, 400);  // and the code is used up
  // The failed exchange spent the first code, so a new one is needed. The approve-as rule is still
  // in force and gives it at once.
  const CurlReply again = authorize("");
  const size_t at2 = again.headers.find("?code=");
  ASSERT_NE(at2, std::string::npos);
  code = again.headers.substr(at2 + 6, again.headers.find('&', at2) - at2 - 6);
  const CurlReply tok = exchange(verifier);
  ASSERT_EQ(tok.status, 200) << tok.body;
  const std::string id_token = tok.Json().value("id_token", "");
  ASSERT_FALSE(id_token.empty());
  // The same code and the right verifier again: a code works once, after a success as well as
  // after a failure.
  EXPECT_EQ(exchange(verifier).status, 400);
  const CurlReply signin =
      svc_->Call("POST", "/api/v1/auth/oauth/google/native", json{{"id_token", id_token}}.dump());
  ASSERT_EQ(signin.status, 200) << signin.body;
  EXPECT_EQ(signin.Json()["user"]["email"], "gmail@example.com");
  // The id token, too, signs in only once.
  EXPECT_EQ(svc_->Call("POST", "/api/v1/auth/oauth/google/native", json{{"id_token", id_token}}.dump()).ErrorCode(),
            "INVALID_OAUTH_TOKEN");
  // An account without a password.
  EXPECT_EQ(svc_->Call("POST", "/api/v1/auth/change-password",
                       json{{"old_password", "x"}, {"new_password", "longenough"}}.dump(),
                       signin.Json().value("token", ""))
                .ErrorCode(),
            "NO_PASSWORD_SET");
}

TEST_F(SvcProgramTest, NoSecretIsKept) {
  const std::string password = "Secret-Password-77";
  const std::string token = Registered("secretive@example.com", password);
  // Registration has already used this code, but the admin API still reports it.
  const std::string code = svc_->Admin("GET", "/admin/codes?email=secretive@example.com").Json().value("code", "");
  const std::string key = svc_->Call("GET", "/api/v1/me/connect", "", token).Json().value("auth_key", "");
  ASSERT_FALSE(token.empty());
  ASSERT_EQ(code.size(), 6u);
  // Read after the registration and the connect call, so the record covers a body with the
  // password and a request with the token.
  const std::string recorded = svc_->Admin("GET", "/admin/recorded").body;
  // Shows that masked values were recorded at all. Without this, an empty record would pass the
  // searches below.
  EXPECT_NE(recorded.find("len="), std::string::npos);
  std::string stored;
  // SQLite in WAL mode keeps recent writes in "-wal" until they are moved into the database file,
  // so both files have to be searched.
  for (const char* f : {"/svc.db", "/svc.db-wal", "/log"}) stored += tlstest::ReadFile(svc_->dir + f);
  // On failure only the secret's length is printed, which keeps the secret itself out of the
  // test's output.
  for (const std::string& secret : {password, token, key}) {
    EXPECT_EQ(stored.find(secret), std::string::npos) << secret.size();
    EXPECT_EQ(recorded.find(secret), std::string::npos) << secret.size();
  }
  EXPECT_EQ(recorded.find("\"" + code + "\""), std::string::npos);
}

TEST_F(SvcProgramTest, WithoutMailDirCodesCannotBeSent) {
  const std::string dir = svc_->dir + "-nomail";
  std::filesystem::create_directories(dir);
  // Started with no flags, in a directory of its own, so neither a mail folder nor a desk relay is
  // configured. The shared service is left alone.
  Result<SvcProgram> s = SvcProgram::Start(dir, control_->dir);
  ASSERT_TRUE(s.ok()) << s.error().Message();
  const CurlReply r =
      s->Call("POST", "/api/v1/auth/send-code", json{{"email", "a@example.com"}, {"purpose", "register"}}.dump());
  EXPECT_EQ(r.ErrorCode(), "EMAIL_NOT_CONFIGURED");
  // No --desk-relay: an empty offer.
  const CurlReply offer = s->Call("POST", "/api/v1/me/desk-relay", "",
                                  s->Call("POST", "/api/v1/auth/guest", R"({"device_id":"d"})").Json().value("token", ""));
  EXPECT_EQ(offer.status, 200);
  // No relay is not an error: the status is 200, and the empty body tells the client that there is
  // no offer.
  EXPECT_EQ(offer.body, "");
  // TLS with the service's own CA.
  EXPECT_EQ(Curl(dir, {"--cacert", dir + "/ca.pem"}, "https://" + s->https + "/api/v1/me").status, 401);
}

// Appendix B of RFC 7636.
std::string Unbase64(const std::string& text) {
  // Base64 turns four characters into at most three bytes, so a buffer as long as the text is
  // large enough. It is cut to the real length at the end.
  std::string out(text.size(), '\0');
  size_t len = 0;
  // Line ends are skipped, so a key file that ends in a newline decodes. Any other stray character
  // gives an empty string, which SignedBy refuses by its length.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), "\n",
                        &len, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0) {
    return "";
  }
  out.resize(len);
  return out;
}

// Ed25519ph, as the helper checks it.
bool SignedBy(const std::string& pub, const std::string& data, const std::string& sig) {
  // libsodium takes the key and the signature as bare pointers and reads 32 and 64 bytes, so a
  // shorter string would be read past its end.
  if (pub.size() != crypto_sign_PUBLICKEYBYTES || sig.size() != crypto_sign_BYTES) return false;
  // The multi-part calls sign a hash of the data (Ed25519ph). A signature made with the one-shot
  // crypto_sign_detached would not verify here.
  crypto_sign_state st;
  crypto_sign_init(&st);
  crypto_sign_update(&st, reinterpret_cast<const unsigned char*>(data.data()), data.size());
  return crypto_sign_final_verify(&st, reinterpret_cast<const unsigned char*>(sig.data()),
                                  reinterpret_cast<const unsigned char*>(pub.data())) == 0;
}

TEST_F(SvcProgramTest, SignedReleases) {
  const std::string dir = svc_->dir;
  // Run gives a value that tests false on success, hence ASSERT_FALSE here and EXPECT_TRUE for the
  // command that has to fail. The key is made in the state directory of the service while it is
  // running.
  ASSERT_FALSE(nstest::Run({kSvcProgramPath, "release-key", "--state-dir", dir}));
  struct stat st{};
  ASSERT_EQ(stat((dir + "/release-key").c_str(), &st), 0);
  // The mask removes the file type bits. The private key must be readable and writable by its
  // owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string pub = Unbase64(tlstest::ReadFile(dir + "/release-key.pub"));

  std::string archive(100000, '\0');
  // A fixed pattern of byte values from 0 to 250 that includes zero bytes: byte 1 is 7919 % 251 =
  // 138, byte 2 is 25. It repeats every 251 bytes and is the same in every run.
  for (size_t i = 0; i < archive.size(); i++) archive[i] = static_cast<char>(i * 7919 % 251);
  const std::string path = dir + "/upload.tar.zst";
  // The stream is a temporary, closed at the end of this statement, so the file is complete before
  // publish-release reads it.
  std::ofstream(path, std::ios::binary) << archive;
  ASSERT_FALSE(nstest::Run({kSvcProgramPath, "publish-release", "--state-dir", dir, "--version", "1.0.3", "--archive",
                         path, "--notes-en", "Faster", "--notes-de=Schneller"}));
  // Published second but with a lower version, so the latest release must be found by version and
  // not by order of publishing. Being mandatory, it also sets the minimum supported version
  // checked below.
  ASSERT_FALSE(nstest::Run({kSvcProgramPath, "publish-release", "--state-dir", dir, "--version", "1.0.2.1",
                            "--archive", path, "--mandatory"}));
  // The version becomes part of the archive's file name, so one with a path in it must be refused.
  EXPECT_TRUE(nstest::Run(
      {kSvcProgramPath, "publish-release", "--state-dir", dir, "--version", "../x", "--archive", path}));

  // The service has been running since before the key and the releases were made, so it must pick
  // them up without a restart.
  const CurlReply m = svc_->Call("GET", "/api/v1/release/latest");
  ASSERT_EQ(m.status, 200) << m.body;
  const json j = m.Json();
  EXPECT_EQ(j["latest_version"], "1.0.3");
  EXPECT_EQ(j["min_supported_version"], "1.0.2.1");
  // Only the release 1.0.3 was given notes, once as two arguments and once with '='; both forms
  // must arrive.
  EXPECT_EQ(j["notes"], json({{"de", "Schneller"}, {"en", "Faster"}}));
  ASSERT_EQ(j["releases"].size(), 2u);
  const json a = j["releases"][0];
  EXPECT_EQ(a["platform"], "linux");
  EXPECT_EQ(a["version"], "1.0.3");
  EXPECT_EQ(a["size_bytes"], archive.size());
  EXPECT_EQ(a["mandatory"], false);
  EXPECT_EQ(j["releases"][1]["mandatory"], true);
  const std::string url = a["url"];
  // The address is the service's own, although --public-url names the control program.
  EXPECT_EQ(url, "http://" + svc_->http + "/releases/velmora-1.0.3-linux.tar.zst");
  EXPECT_TRUE(SignedBy(pub, archive, Unbase64(a["signature"])));
  std::string flipped = archive;
  // One changed bit must be enough to make the signature fail, which also shows that the success
  // above is no accident.
  flipped[10] ^= 1;
  EXPECT_FALSE(SignedBy(pub, flipped, Unbase64(a["signature"])));

  const CurlReply file = Curl(dir, {}, url);
  EXPECT_EQ(file.status, 200);
  EXPECT_EQ(file.body, archive);
  EXPECT_EQ(Curl(dir, {}, "http://" + svc_->http + "/releases/index.json").status, 404);
  // Decoded, this path is "/releases/../release-key", which leads out of the release folder
  // towards the private key made above.
  EXPECT_EQ(Curl(dir, {}, "http://" + svc_->http + "/releases/..%2Frelease-key").status, 404);

  // The size is the expected body length and is looked at only for rows with status 200. For
  // "truncated" that is 50000 of the 100000 bytes.
  struct Case {
    std::string fault;
    int status;
    size_t size;
  } cases[] = {{"not-found", 404, 0}, {"plain-500", 500, 0}, {"wrong-bytes", 200, archive.size()},
               {"no-length", 200, archive.size()}, {"truncated", 200, archive.size() / 2}};
  for (const Case& c : cases) {
    svc_->Admin("DELETE", "/admin/faults");
    // A prefix rule, so it applies to the archive's URL whatever version the name contains.
    svc_->Admin("POST", "/admin/faults", json{{"path", "/releases/*"}, {"fault", c.fault}}.dump());
    const CurlReply r = Curl(dir, {}, url);
    // curl fails a cut-short body, and its status is then lost.
    if (c.fault != "truncated") {
      EXPECT_EQ(r.status, c.status) << c.fault;
    }
    if (c.status != 200) continue;
    EXPECT_EQ(r.body.size(), c.size) << c.fault;
    // Only "no-length" delivers the archive intact. "wrong-bytes" has the right size, so just the
    // content gives it away, and "truncated" is too short.
    EXPECT_EQ(r.body == archive, c.fault == "no-length") << c.fault;
    // "truncated" still announces a length, which is how curl notices that the body was cut short.
    EXPECT_EQ(r.headers.find("content-length") == std::string::npos, c.fault == "no-length") << c.fault;
  }
}

// Under a low open-file limit, a flood of half-open and silent connections
// well past it on all three listeners leaves the program up, and once the
// flood ends each serves a new client within seconds.
TEST(SvcProgramFlood, OutlastsAFloodPastItsOpenFileLimit) {
  const std::string why = nstest::Unavailable({"curl", "prlimit"});
  if (!why.empty()) GTEST_SKIP() << why;
  // Uses programs of its own and not the suite's, because the service has to be started under the
  // lowered limit.
  const basetest::TempDir state("svc-flood");
  const std::string root = state.str();
  Result<devcontrol::ControlProgram> control = devcontrol::ControlProgram::Start(root);
  ASSERT_TRUE(control.ok()) << control.error().Message();
  // The last argument is put before the service's command, so prlimit starts it with both the soft
  // and the hard limit at 512 and it cannot raise them again. The control program runs without
  // this limit.
  Result<SvcProgram> p = SvcProgram::Start(root + "/svc", root, {}, {"prlimit", "--nofile=512:512"});
  ASSERT_TRUE(p.ok()) << p.error().Message();
  const auto port = [](const std::string& at) { return netip::MustParseAddrPort(at).port(); };
  // Keyed by port, because the flood helper works with port numbers while curl needs the scheme
  // and address that belong to each.
  const std::map<uint16_t, std::string> urls = {{port(p->http), "http://" + p->http + "/"},
                                                {port(p->https), "https://" + p->https + "/"},
                                                {port(p->admin), "http://" + p->admin + "/"}};
  // Any HTTP status counts as served, even an error, since only a live listener can send one. curl
  // prints 000 when no reply came within its five seconds, and -k accepts the service's own
  // certificate.
  auto served = [&](uint16_t at) {
    std::string out;
    (void)nstest::Run({"curl", "-sk", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "5", urls.at(at)}, &out);
    return out != "000" && !out.empty();
  };
  std::vector<uint16_t> ports;
  // Every listener has to answer before the flood, so that a failure afterwards can be put down to
  // the flood.
  for (const auto& [at, url] : urls) {
    ASSERT_TRUE(served(at)) << url;
    ports.push_back(at);
  }
  // The helper returns the ports that did not recover, so the expected list is empty. On failure
  // the service's log is printed.
  EXPECT_EQ(devnet::floodtest::UnservedAfterFlood(ports, 1000, 2, served), std::vector<uint16_t>{})
      << tlstest::ReadFile(root + "/svc/log");
}

// Checks the function against the published pair, because the OAuth test builds its challenges
// with it. The result is a SHA-256 in base64url without padding: 256 bits at six per character
// make 43 characters.
TEST(S256Challenge, KnownVector) {
  EXPECT_EQ(S256Challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"), "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

}  // namespace
}  // namespace halvern::svc
