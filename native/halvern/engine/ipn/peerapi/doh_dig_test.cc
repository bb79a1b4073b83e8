// dig over DNS-over-HTTPS (HTTP/2 without TLS) against the real resolver,
// with dnsmasq as its upstream on a loopback address of its own.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "health/health.h"
#include "ipn/peerapi/peerapi_test_util.h"
#include "net/dns/resolver/resolver.h"
#include "net/netio/socket.h"
#include "net/netmon/monitor.h"
#include "util/eventbus/eventbus.h"

// Sends real dig and curl requests to a loopback server whose resolver forwards to a private
// dnsmasq. SetUp starts dnsmasq and waits until it answers, then points a resolver at it and
// starts the server. The tests compare the text that the commands print. TearDown also runs after
// a skipped or failed SetUp, so it checks each piece before releasing it.
extern char** environ;

namespace halvern::peerapi {
namespace {

using testing::FakeBackend;
using testing::HaveCommand;
using testing::RunCommand;

// Adapts the resolver to the interface that the server options take. It shares ownership, so the
// fixture can still close the resolver itself.
class resolverHandler final : public peerDNSQueryHandler {
 public:
  explicit resolverHandler(std::shared_ptr<resolver::Resolver> r) : r_(std::move(r)) {}
  Result<std::vector<uint8_t>> HandlePeerDNSQuery(const Context& ctx, std::span<const uint8_t> q,
                                                  const netip::AddrPort& from, const DNSNameFilter& allow) override {
    return r_->HandlePeerDNSQuery(ctx, q, from, allow);
  }

 private:
  std::shared_ptr<resolver::Resolver> r_;
};

class PeerAPIDigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!HaveCommand("dig") || !HaveCommand("dnsmasq")) GTEST_SKIP() << "dig or dnsmasq is not installed";
    // Port 53 on an address of our own: the resolver asks the stub on 53.
    upstream_ = Sprintf("127.53.%d.%d", int(::getpid() % 200) + 1, int(::time(nullptr) % 200) + 1);
    std::vector<std::string> argv = {"/usr/sbin/dnsmasq", "-k", "-C", "/dev/null", "--no-resolv", "--no-hosts",
                                     "--port=53", "--listen-address=" + upstream_, "--bind-interfaces",
                                     "--pid-file", "--local=/test/", "--address=/www.example.com/192.0.2.1",
                                     "--address=/blocked.test/192.0.2.9", "--txt-record=txt.test,hello"};
    // posix_spawn wants a null-terminated array of mutable pointers. These point into argv's
    // strings, so argv must stay unchanged until the call returns.
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    ASSERT_EQ(posix_spawn(&dnsmasq_, args[0], nullptr, nullptr, args.data(), environ), 0);
    bool up = false;
    // A successful spawn doesn't mean that dnsmasq is listening yet. Up to 100 lookups are tried,
    // with 100 ms after each failure, and only the exact address counts as ready.
    for (int i = 0; i < 100 && !up; i++) {
      up = RunCommand("dig +short +time=1 +tries=1 @" + upstream_ + " www.example.com").second == "192.0.2.1\n";
      if (!up) ::usleep(100 * 1000);
    }
    ASSERT_TRUE(up) << "dnsmasq did not answer on " << upstream_;

    // The process id keeps test processes running side by side from sharing the file.
    resolvConf_ = ::testing::TempDir() + "/peerapi-resolv-" + std::to_string(::getpid()) + ".conf";
    // The unnamed stream closes at the end of this statement, so the file is complete before the
    // resolver is given its path.
    std::ofstream(resolvConf_) << "nameserver " << upstream_ << "\n";
    bus_ = eventbus::Bus::New();
    tracker_ = health::NewTracker(bus_);
    auto dialer = std::make_shared<resolver::Dialer>(
        resolver::Dialer{netmon::Monitor::NewStatic(), resolver::SystemForwarderDialer()});
    res_ = resolver::Resolver::New(logger::Logf(), nullptr, dialer, tracker_, nullptr);
    res_->SetResolvConfPathForTest(resolvConf_);

    // dnsmasq has an address for this name, so a refusal must come from the name filter and not
    // from the upstream.
    b_->filteredSet = {"blocked.test"};
    Server::Options opts;
    opts.resolver = std::make_shared<resolverHandler>(res_);
    RegisterDNSAccessHooks();
    std::tie(ps_, ln_) = testing::StartLoopbackServer(b_, std::move(opts));
    ASSERT_TRUE(ln_);
  }
  void TearDown() override {
    // The listener closes first so that new requests stop before the resolver they use is closed.
    if (ln_) ln_->Close();
    if (res_) res_->Close();
    if (bus_) bus_->Close();
    if (res_) tracker_.WaitShutdownForTest();
    // The id stays 0 if nothing was spawned, and kill with 0 would signal the test's own process
    // group. waitpid then reaps the child so that no zombie is left.
    if (dnsmasq_ > 0) {
      ::kill(dnsmasq_, SIGTERM);
      ::waitpid(dnsmasq_, nullptr, 0);
    }
    if (!resolvConf_.empty()) ::unlink(resolvConf_.c_str());
  }
  // Returns what dig printed, errors included, and drops its exit code. "http-plain" sends a POST
  // and "http-plain-get" a GET.
  std::string dig(const std::string& mode, const std::string& args) {
    return RunCommand("dig @127.0.0.1 -p " + std::to_string(ln_->port) + " +" + mode +
                      "=/dns-query +time=20 +tries=1 " + args + " 2>&1")
        .second;
  }

  std::string upstream_;
  pid_t dnsmasq_ = 0;
  std::string resolvConf_;
  std::shared_ptr<eventbus::Bus> bus_;
  health::Tracker tracker_;
  std::shared_ptr<resolver::Resolver> res_;
  std::shared_ptr<FakeBackend> b_ = std::make_shared<FakeBackend>();
  std::shared_ptr<Server> ps_;
  std::shared_ptr<Listener> ln_;
};

TEST_F(PeerAPIDigTest, PostAndGetResolve) {
  for (const char* mode : {"http-plain", "http-plain-get"}) {
    SCOPED_TRACE(mode);
    EXPECT_EQ(dig(mode, "+short www.example.com A"), "192.0.2.1\n");
    // dig prints TXT data inside double quotes, so they are part of the expected text.
    EXPECT_EQ(dig(mode, "+short txt.test TXT"), "\"hello\"\n");
  }
}

TEST_F(PeerAPIDigTest, FilteredNameIsRefused) {
  const std::string out = dig("http-plain", "blocked.test A");
  EXPECT_NE(out.find("status: REFUSED"), std::string::npos) << out;
  // A second name that still resolves shows that the refusal depends on the name and not on the
  // peer.
  EXPECT_NE(dig("http-plain", "www.example.com A").find("status: NOERROR"), std::string::npos);
}

TEST_F(PeerAPIDigTest, RFC8484GetExampleResolves) {
  if (!HaveCommand("curl")) GTEST_SKIP() << "curl is not installed";
  // Without TLS there is no protocol negotiation, so curl is told to speak HTTP/2 from the start.
  // Its output is the raw DNS reply, which prettyDNSReply turns into comparable text.
  auto [rc, out] = RunCommand("curl -sS --max-time 20 --http2-prior-knowledge '" + ln_->urlStr +
                              "/dns-query?dns=AAABAAABAAAAAAAAA3d3dwdleGFtcGxlA2NvbQAAAQAB'");
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(prettyDNSReply(std::vector<uint8_t>(out.begin(), out.end())), "[\"192.0.2.1\"]\n");
}

TEST_F(PeerAPIDigTest, JSONModeOverCurl) {
  if (!HaveCommand("curl")) GTEST_SKIP() << "curl is not installed";
  // The -w text puts a space and the status after the body, hence the "\n 200" endings. The single
  // quote opened before the URL is closed by each call's suffix.
  const std::string base = "curl -sS --max-time 20 -w ' %{http_code}' '" + ln_->urlStr + "/dns-query?q=";
  EXPECT_EQ(RunCommand(base + "www.example.com'").second, "[\"192.0.2.1\"]\n 200");
  EXPECT_EQ(RunCommand(base + "txt.test&t=TXT'").second, "[\"hello\"]\n 200");
  // dnsmasq treats test as a local domain and answers for the unknown name itself, without another
  // upstream. The HTTP status stays 200.
  EXPECT_EQ(RunCommand(base + "nothing.test'").second, "{\"Error\":\"DNS RCode = NXDOMAIN\"}\n 200");
}

}  // namespace
}  // namespace halvern::peerapi
