// The automatic coordination client against the devnet-control program: a
// node with an auth key reaches its map poll, the server is killed and
// started again on the same state and ports, and the node's poll resumes
// without a new registration. The sqlite3 tool reads what the server kept.
#include <signal.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/basetest/temp_dir.h"
#include "base/sprintf.h"
#include "control/controlclient/auto.h"
#include "devnet/control/client_test_util.h"
#include "devnet/control/program_test_util.h"
#include "gtest/gtest.h"
#include "net/netmon/monitor.h"
#include "util/eventbus/eventbus.h"

namespace halvern::devcontrol {
namespace {

using controlclient::Status;

// Guards against hangs only.
constexpr Duration kDemoWait = 90 * kSecond;

// Keeps a client together with the recorder, bus and dialer it was given. The destructor shuts the
// client down before the members are destroyed.
struct DemoNode {
  std::shared_ptr<StatusRecorder> obs = std::make_shared<StatusRecorder>(kDemoWait);
  std::shared_ptr<eventbus::Bus> bus = eventbus::Bus::New();
  std::shared_ptr<qvdial::Dialer> dialer = std::make_shared<qvdial::Dialer>();
  std::shared_ptr<controlclient::Auto> c;
  ~DemoNode() {
    // c is still null when StartDemoNode could not create the client.
    if (c) c->Shutdown();
  }
};

// Creates the client and begins its login but does not wait for the outcome, which callers follow
// through obs. Returns null if the client cannot be made.
std::unique_ptr<DemoNode> StartDemoNode(const std::string& url, const std::string& auth_key, const std::string& host) {
  auto n = std::make_unique<DemoNode>();
  n->dialer->SetNetMon(netmon::Monitor::NewStatic());
  controlclient::Options o;
  o.ServerURL = url;
  o.AuthKey = auth_key;
  // The key is made once, when the lambda is built, so every call returns the same machine key.
  // Made inside the body, it would give the node a new machine identity on each call.
  o.GetMachinePrivateKey = [k = key::NewMachine()] { return Result<key::MachinePrivate>(k); };
  o.Dialer = n->dialer;
  o.Bus = n->bus;
  corvcfg::Hostinfo hi;
  hi.Hostname = host;
  hi.BackendLogID = "backend-log-" + host;
  o.Hostinfo = hi;
  o.Observer = n->obs;
  o.Logf = logger::Discard;
  Result<std::shared_ptr<controlclient::Auto>> c = controlclient::New(o);
  if (!c.ok()) return nullptr;
  n->c = *c;
  n->c->Login(controlclient::LoginDefault);
  return n;
}

bool HasMap(const Status& s) { return s.NetMap != nullptr && s.NetMap->SelfNode.Valid(); }

// The peer named `host` in s's map, or none.
corvcfg::NodeView PeerNamed(const Status& s, const std::string& host) {
  if (!s.NetMap || !s.NetMap->Peers) return {};
  for (const corvcfg::NodeView& p : *s.NetMap->Peers) {
    // Peers without host info are passed over, since they have no name to compare.
    if (p->Hostinfo.Valid() && p->Hostinfo->Hostname == host) return p;
  }
  return {};
}

std::string Port(const std::string& addr) { return addr.substr(addr.rfind(':') + 1); }

TEST(AutoDemo, PollSurvivesAServerKillAndAnEndpointChangeReachesAPeer) {
  const std::string why = nstest::Unavailable({"curl", "sqlite3"});
  if (!why.empty()) GTEST_SKIP() << why;
  const basetest::TempDir state("devcontrol-auto");
  const std::string dir = state.str();
  Result<ControlProgram> p = ControlProgram::Start(dir);
  ASSERT_TRUE(p.ok()) << p.error().Message();
  // The key is reusable because both nodes of this test log in with it.
  const std::string made = p->Admin("POST", "/admin/authkeys",
                                    R"({"user":"alice@devnet","preauthorized":true,"reusable":true})", p->Token());
  ASSERT_TRUE(made.ends_with("200")) << made;
  std::map<std::string, std::string> ak;
  // The output is the JSON body followed directly by the three-digit status, so the last three
  // characters come off before decoding. Unmarshal returns an Error, and false means success.
  ASSERT_FALSE(wire::Unmarshal(made.substr(0, made.size() - 3), &ak));
  const std::string url = "http://" + p->http;

  std::unique_ptr<DemoNode> a = StartDemoNode(url, ak["key"], "alpha");
  ASSERT_NE(a, nullptr);
  const int first = a->obs->WaitFor(HasMap);
  ASSERT_GE(first, 0);
  const Status before = a->obs->At(first);
  const std::string rows_before =
      [&] {
        std::string out;
        EXPECT_FALSE(nstest::Run({"sqlite3", "-readonly", dir + "/control.db",
                                  "SELECT count(*), min(created), max(registrations) FROM nodes"},
                                 &out));
        return out;
      }();
  // sqlite3 separates columns with a bar, so a row that starts with "1|" means exactly one node.
  EXPECT_TRUE(rows_before.starts_with("1|")) << rows_before;

  // Killed without notice, then started on the same state and ports.
  ASSERT_EQ(kill(p->proc.pid(), SIGKILL), 0);
  // The old process must be gone before its successor can take over the same ports and state
  // directory.
  p->proc.Wait(30);
  // Marks where the recorder stands now. Without it the wait below would be met by a map from
  // before the kill.
  const size_t seen = a->obs->Size();
  // The client keeps the URL it was given at the start, so the new server has to listen on the old
  // ports.
  Result<ControlProgram> q = ControlProgram::Start(
      dir, {"--http-port", Port(p->http), "--tls-port", Port(p->https), "--admin-port", Port(p->admin)});
  ASSERT_TRUE(q.ok()) << q.error().Message();
  ASSERT_EQ(q->http, p->http);

  // The poll failed, backed off and came back with the same identity.
  const int resumed = a->obs->WaitFor(HasMap, seen);
  ASSERT_GE(resumed, 0);
  const Status after = a->obs->At(resumed);
  EXPECT_EQ(after.NetMap->SelfNode->ID, before.NetMap->SelfNode->ID);
  EXPECT_EQ(after.NetMap->NodeKey, before.NetMap->NodeKey);
  EXPECT_TRUE(wire::DeepEqual(after.NetMap->SelfNode->Addresses, before.NetMap->SelfNode->Addresses));
  std::string rows_after;
  ASSERT_FALSE(nstest::Run({"sqlite3", "-readonly", dir + "/control.db",
                            "SELECT count(*), min(created), max(registrations) FROM nodes"},
                           &rows_after));
  // The whole row is compared: an extra node, a new creation time or a higher registration count
  // would each change it.
  EXPECT_EQ(rows_after, rows_before);

  // A second node sees the first; the first's new endpoint reaches it.
  std::unique_ptr<DemoNode> b = StartDemoNode(url, ak["key"], "beta");
  ASSERT_NE(b, nullptr);
  const int sees = b->obs->WaitFor([](const Status& s) { return PeerNamed(s, "alpha").Valid(); });
  ASSERT_GE(sees, 0);
  const netip::AddrPort ep = netip::MustParseAddrPort("192.0.2.7:41641");
  a->c->UpdateEndpoints({corvcfg::Endpoint{.Addr = ep, .Type = corvcfg::EndpointSTUN}});
  // The search starts at the status where alpha was first seen, and it passes only when alpha's
  // endpoints hold the new address.
  const int moved = b->obs->WaitFor(
      [&](const Status& s) {
        corvcfg::NodeView peer = PeerNamed(s, "alpha");
        if (!peer.Valid() || !peer->Endpoints) return false;
        return std::find(peer->Endpoints->begin(), peer->Endpoints->end(), ep) != peer->Endpoints->end();
      },
      sees);
  EXPECT_GE(moved, 0);

  // Both clients stop before the server does. SIGTERM, unlike the SIGKILL above, lets the program
  // end by itself, and exit code 0 shows that it did.
  a.reset();
  b.reset();
  ASSERT_EQ(kill(q->proc.pid(), SIGTERM), 0);
  EXPECT_EQ(q->proc.Wait(30), 0);
}

}  // namespace
}  // namespace halvern::devcontrol
