// The relay-region check against the devnet relay program and a captive-probe
// responder in a namespace reached over a veth pair, so every probe leaves
// the test's own namespace.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/sprintf.h"
#include "devnet/zuzu/zuzutest/zuzutest.h"
#include "ipn/localapi/localapi.h"
#include "ipn/localapi/net_server_test_util.h"
#include "ipn/localapi/zuzu_region_test_util.h"
#include "net/netio/socket.h"
#include "net/netmon/monitor.h"
#include "net/netns/netns.h"
#include "platform/nstest/nstest.h"
#include "types/wire/codec.h"
#include "build_paths.h"

namespace halvern::localapi {
namespace {

// The relay program's path comes from the build as a macro, so the test runs the binary of the
// same build tree.
constexpr const char* kNsRelayProgram = DEVNET_ZUZU_PROGRAM;
// The two usable addresses of one /30: .1 is the end in the test's namespace, .2 the end inside
// the created one.
constexpr const char* kNsHostAddr = "198.19.70.1";
constexpr const char* kNsRelayAddr = "198.19.70.2";

// Answers 204 for the captive probe's path and logs each request line.
constexpr const char* kNs204Responder = R"(
import http.server, sys
class H(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        print(self.requestline, flush=True)
        self.send_response(204 if self.path.split('?')[0] == '/generate_204' else 404)
        self.send_header('Content-Length', '0')
        self.end_headers()
    def log_message(self, *args):
        pass
http.server.HTTPServer((sys.argv[1], 80), H).serve_forever()
)";

// A file that cannot be opened gives an empty string, not an error, so a caller that needs the
// content has to check what it got.
std::string nsReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Polls until cond holds; the bound only guards against a hang.
template <typename F>
bool nsWaitFor(F cond) {
  // The condition is tried before the clock is looked at, so it runs at least once and a condition
  // that already holds returns without sleeping.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// Builds the network from the bottom up: namespace, veth pair, 204 responder, relay, then the map
// the check reads. Each step relies on the one before. TearDown also runs after a skip or a failed
// assertion in SetUp, so it has to cope with members that were never filled.
class ZUZURegionNamespaceInterop : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string why = nstest::Unavailable({"python3"});
    if (!why.empty()) GTEST_SKIP() << "namespace relay-region test skipped: " << why;
    dir_ = ::testing::TempDir() + "/zuzu-ns-XXXXXX";
    ASSERT_NE(mkdtemp(dir_.data()), nullptr);
    const std::string sfx = nstest::UniqueSuffix();
    auto ns = nstest::Namespace::Create("zuzuns-" + sfx);
    ASSERT_TRUE(ns.ok()) << ns.error().Message();
    ns_.emplace(std::move(*ns));
    // The host end stays here; it goes away with the namespace's end.
    const std::string host_if = ("zh" + sfx).substr(0, 15);
    const std::string ns_if = ("zn" + sfx).substr(0, 15);
    // The peer is created directly inside the namespace, so it never has to be moved there. These
    // calls return an error that tests true when set, hence ASSERT_FALSE for success.
    ASSERT_FALSE(nstest::Run({"ip", "link", "add", host_if, "type", "veth", "peer", "name", ns_if, "netns",
                              ns_->name()}));
    ASSERT_FALSE(nstest::Run({"ip", "addr", "add", std::string(kNsHostAddr) + "/30", "dev", host_if}));
    ASSERT_FALSE(nstest::Run({"ip", "link", "set", host_if, "up"}));
    ASSERT_FALSE(ns_->Exec({"ip", "link", "set", "lo", "up"}));
    ASSERT_FALSE(ns_->Exec({"ip", "addr", "add", std::string(kNsRelayAddr) + "/30", "dev", ns_if}));
    ASSERT_FALSE(ns_->Exec({"ip", "link", "set", ns_if, "up"}));
    ASSERT_FALSE(nstest::WaitLinkUp(*ns_, ns_if));

    // Under python3 -c, sys.argv[0] is "-c", so the relay address arrives as sys.argv[1], the
    // address the responder binds.
    auto web = nstest::Process::Start(ns_->ExecArgv({"python3", "-c", kNs204Responder, kNsRelayAddr}),
                                      {.stdout_path = dir_ + "/web.log"});
    ASSERT_TRUE(web.ok()) << web.error().Message();
    web_ = std::move(*web);
    const netip::AddrPort web_addr(netip::MustParseAddr(kNsRelayAddr), 80);
    // A started process does not yet listen, so connections are tried until one succeeds. Closing
    // it matters: HTTPServer handles one connection at a time. No request is sent, so this probe
    // leaves no request line in web.log for the test to mistake for the captive probe.
    ASSERT_TRUE(nsWaitFor([&] {
      auto c = netio::DialTCP(Background(), web_addr);
      if (!c.ok()) return false;
      (void)(*c)->Close();
      return true;
    })) << "the 204 responder did not start";

    const std::string zdir = dir_ + "/zuzu";
    std::filesystem::create_directories(zdir);
    // The host name is the address itself, so reaching the relay needs no name lookup. The ports,
    // region id 70 and code "ns" given here reappear in the report lines the test expects.
    auto relay = nstest::Process::Start(
        ns_->ExecArgv({kNsRelayProgram, "--state-dir", zdir, "--hostname", kNsRelayAddr, "--addr", kNsRelayAddr,
                       "--tls-port", "443", "--http-port", "0", "--stun-port", "3478", "--region-id", "70",
                       "--region-code", "ns"}),
        {.stdout_path = zdir + "/log"});
    ASSERT_TRUE(relay.ok()) << relay.error().Message();
    relay_ = std::move(*relay);
    // Written once every listener is up.
    ASSERT_TRUE(nsWaitFor([&] { return std::filesystem::exists(zdir + "/region.json"); }))
        << nsReadFile(zdir + "/log");
    corvcfg::ZUZURegion region;
    ASSERT_FALSE(wire::Unmarshal(nsReadFile(zdir + "/region.json"), &region));
    // Checks for the list before its size, and stops the test before the first node is
    // dereferenced.
    ASSERT_TRUE(region.Nodes && region.Nodes->size() == 1);
    const corvcfg::ZUZUNode& n = *(*region.Nodes)[0];
    // The expected report lines are built from kNsRelayAddr, so the region the program wrote has
    // to carry exactly these values. The certificate prefix shows that the node is pinned by hash.
    ASSERT_EQ(n.HostName, kNsRelayAddr);
    ASSERT_EQ(n.IPv4, kNsRelayAddr);
    ASSERT_EQ(n.STUNPort, 3478);
    ASSERT_TRUE(n.CertName.starts_with("sha256-raw:")) << n.CertName;

    s_.t.b->net_mon = netmon::Monitor::NewStatic();
    // The veth is no default route; a socket bound to that route's
    // interface could not reach it.
    netns::SetDisableBindConnToInterface(logger::Discard, true);
    s_.t.b->zuzu_map = devzuzu::TestMap({region});
  }

  void TearDown() override {
    // Both processes run inside the namespace and log below dir_, so they stop before either goes
    // away.
    relay_.Stop();
    web_.Stop();
    ns_.reset();
    // A name that still holds the X's was never turned into a directory by mkdtemp, so there is
    // nothing to remove.
    if (dir_.find("XXXXXX") == std::string::npos) std::filesystem::remove_all(dir_);
  }

  std::string dir_;
  std::optional<nstest::Namespace> ns_;
  nstest::Process web_, relay_;
  NetServer s_;
};

// Runs the check twice over the same link and map. Only the relay stops in between; the 204
// responder keeps running, so the captive probe has to pass both times.
TEST_F(ZUZURegionNamespaceInterop, HealthyThenStoppedRelayOverTheVeth) {
  const std::string node = Sprintf("node %q", kNsRelayAddr);
  {
    const ZUZURegionReport rep = DebugRegion(s_, "ns");
    SCOPED_TRACE(AllLines(rep));
    // Stops here on an empty report, since the next line indexes the first entry.
    ASSERT_FALSE(rep.Info.empty());
    EXPECT_EQ(rep.Info[0], "Region 70 == \"ns\"");
    EXPECT_TRUE(HasLine(rep.Info, "Successfully established a ZUZU connection with " + node));
    EXPECT_TRUE(HasLine(rep.Info, Sprintf("Node %q returned IPv4 STUN response: %s:", kNsRelayAddr, kNsHostAddr)));
    // The captive probe adds a line only when it fails; the responder saw it.
    EXPECT_FALSE(HasLine(rep.Warnings, "Error making request to the captive portal check"));
    // The responder compares only the part before the question mark, so the path with its t
    // parameter still gets 204.
    EXPECT_NE(nsReadFile(dir_ + "/web.log").find("GET /generate_204?t="), std::string::npos);
    // Errors are allowed only for the IPv6 attempts; an IPv4 failure lacks that text and fails the
    // test.
    for (const std::string& e : rep.Errors) {
      EXPECT_NE(e.find("over IPv6"), std::string::npos) << "the node serves IPv4 only: " << e;
    }
  }

  relay_.Stop();
  {
    const ZUZURegionReport rep = DebugRegion(s_, "ns");
    SCOPED_TRACE(AllLines(rep));
    // Compares the whole list: after the stop neither a connection line nor a STUN line may remain
    // beside the region's own.
    EXPECT_EQ(rep.Info, std::vector<std::string>{"Region 70 == \"ns\""});
    ASSERT_FALSE(rep.Errors.empty());
    EXPECT_TRUE(rep.Errors[0].starts_with(Sprintf("Error connecting to %s @ \"%s:443\" over IPv4", node,
                                                  kNsRelayAddr)))
        << rep.Errors[0];
    for (const std::string& e : rep.Errors) EXPECT_TRUE(e.starts_with("Error connecting to " + node)) << e;
    EXPECT_FALSE(HasLine(rep.Warnings, "Error making request to the captive portal check"));
    // A node whose connection failed is reported for that alone, with no further warning about a
    // missing STUN answer.
    EXPECT_FALSE(HasLine(rep.Warnings, "Node " + std::string("\"") + kNsRelayAddr + "\" did not return"));
  }
}

}  // namespace
}  // namespace halvern::localapi
