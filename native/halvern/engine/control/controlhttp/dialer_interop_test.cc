// The dialer against a control server in a namespace of its own, over real
// TCP, TLS, nftables and tinyproxy:
//
//   ns hvcc-<id> (client)                         ns hvcs-<id> (server)
//   dialer, tinyproxy 127.0.0.1:18889             AcceptUpgrade on
//   cc0 198.18.1.2/24  <------- veth ------->     cs0 198.18.1.1/24
//                                                   :80  plain HTTP
//                                                   :443 TLS, self-signed leaf
//                                                   nftables drops or rejects :80
//
// Loopback interception is played in the client namespace by listeners on
// 127.0.0.1 that accept and hang up.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>

#include "base/mutex.h"
#include "control/controlhttp/controlhttp.h"
#include "control/controlhttp/controlhttp_test_util.h"
#include "net/httpclient/url.h"
#include "net/netio/dialer.h"
#include "net/netio/socket.h"
#include "net/tlsconn/conn.h"
#include "net/tlsconn/tlstest/tlstest.h"
#include "platform/nstest/nstest.h"
#include "runtime/task.h"
#include "util/eventbus/eventbus.h"

namespace halvern::controlhttp {
namespace {

using ::testing::HasSubstr;

constexpr char kServerIP[] = "198.18.1.1";
constexpr char kName[] = "control.test";

// Runs two listeners in the server namespace that accept the control upgrade and echo, while
// dialers made by NewDialer connect from the client namespace. Accept and connection tasks run
// beside the test body, so what they and the log callback write is kept under mu_.
class DialerInteropTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Leaves SetUp early; the test body is skipped but TearDown still runs, with no listeners and
    // no tasks to wait for.
    if (std::string why = nstest::Unavailable({"nft", "tinyproxy", "openssl"}); !why.empty()) {
      GTEST_SKIP() << "dialer interop tests skipped: " << why;
    }
    const std::string id = nstest::UniqueSuffix();
    auto client = nstest::Namespace::Create("hvcc-" + id);
    ASSERT_TRUE(client.ok()) << client.error().Message();
    client_.emplace(std::move(*client));
    auto server = nstest::Namespace::Create("hvcs-" + id);
    ASSERT_TRUE(server.ok()) << server.error().Message();
    server_.emplace(std::move(*server));
    // The order matters: the veth pair must exist before its ends get addresses, and "netns"
    // creates cs0 inside the server namespace, where the later server commands look for it.
    for (const auto& [ns, cmd] : std::vector<std::pair<nstest::Namespace*, std::vector<std::string>>>{
             {&*client_, {"ip", "link", "set", "lo", "up"}},
             {&*server_, {"ip", "link", "set", "lo", "up"}},
             {&*client_, {"ip", "link", "add", "cc0", "type", "veth", "peer", "name", "cs0", "netns", server_->name()}},
             {&*client_, {"ip", "addr", "add", "198.18.1.2/24", "dev", "cc0"}},
             {&*server_, {"ip", "addr", "add", "198.18.1.1/24", "dev", "cs0"}},
             {&*client_, {"ip", "link", "set", "cc0", "up"}},
             {&*server_, {"ip", "link", "set", "cs0", "up"}},
         }) {
      Error err = ns->Exec(cmd);
      ASSERT_FALSE(err) << err.Message();
    }
    ASSERT_FALSE(nstest::WaitLinkUp(*client_, "cc0"));

    auto certs = tlstest::CertDir::Create();
    ASSERT_TRUE(certs.ok()) << certs.error().Message();
    certs_ = std::move(*certs);
    // openssl req -x509: a self-signed leaf no root pool knows.
    Error err = certs_->Make("leaf", {.subject = "/CN=control.test", .dns_names = {kName}});
    ASSERT_FALSE(err) << err.Message();
    auto kp = tlsconn::KeyPair::FromPEM(certs_->PEM("leaf"), tlstest::ReadFile(certs_->Key("leaf")));
    ASSERT_TRUE(kp.ok()) << kp.error().Message();
    // Set before the accept tasks start, because connection tasks read tls_ without a lock.
    tls_.certificate = std::make_shared<const tlsconn::KeyPair>(std::move(*kp));

    // A socket stays in the namespace it was created in, so only the listen calls have to run
    // here; the accept tasks can run on other threads.
    err = nstest::InNamespace(server_->name(), [this]() -> Error {
      for (uint16_t port : {80, 443}) {
        HV_ASSIGN_OR_RETURN(auto ln, netio::ListenTCP(netip::AddrPort(netip::MustParseAddr(kServerIP), port)));
        listeners_.push_back(ln);
        servers_.Go("control-accept", [this, ln, port] { AcceptLoop(ln, port); });
      }
      return Error();
    });
    ASSERT_FALSE(err) << err.Message();
  }

  // Closing the listeners ends the accept loops and closing the tracked connections ends blocked
  // reads; Wait comes last, because it returns only when those tasks are done. mu_ is free by
  // then, as a task may still need it in Track.
  void TearDown() override {
    for (auto& ln : listeners_) ln->Close();
    {
      MutexLock l(mu_);
      for (auto& c : open_) c->Close();
    }
    servers_.Wait();
  }

  void AcceptLoop(std::shared_ptr<netio::Listener> ln, uint16_t port) {
    for (;;) {
      auto c = ln->Accept();
      if (!c.ok()) return;
      // Tracked before the handshakes, so TearDown can also close a connection that is stuck in
      // one.
      Track(*c);
      servers_.Go("control-conn", [this, conn = *c, port] {
        std::shared_ptr<netio::Conn> stream = conn;
        if (port == 443) {
          auto tls = tlsconn::Server(conn, tls_);
          if (!tls.ok()) return;
          stream = *tls;
        }
        auto noise = ServeControlConn(stream, server_key_);
        if (!noise.ok()) return;
        Track(*noise);
        {
          MutexLock l(mu_);
          // Must stay ahead of the echo loop: the tests read the count right after Exchange.
          upgraded_on_[port]++;
        }
        uint8_t buf[4096];
        // Echoes until a read or write fails. The 10000 bytes of Exchange take at least three
        // rounds, as 4096 + 4096 leaves 1808.
        for (auto n = (*noise)->Read(buf); n.ok(); n = (*noise)->Read(buf)) {
          if (!(*noise)->Write(std::span<const uint8_t>(buf, *n)).ok()) return;
        }
      });
    }
  }
  void Track(std::shared_ptr<netio::Conn> c) HV_EXCLUDES(mu_) {
    MutexLock l(mu_);
    open_.push_back(std::move(c));
  }
  int UpgradedOn(uint16_t port) HV_EXCLUDES(mu_) {
    MutexLock l(mu_);
    return upgraded_on_[port];
  }

  // Replaces the server's firewall with one rule for port 80.
  void Port80(const std::string& verdict) {
    const std::string path = certs_->dir() + "/rules.nft";
    // The stream is a temporary, closed at the end of this statement, so the file is complete
    // before nft reads it. With "drop" the rule reads "tcp dport 80 drop"; other ports pass, since
    // the chain sets no policy and nftables then accepts. The flush removes what an earlier call
    // loaded.
    std::ofstream(path) << "flush ruleset\ntable inet hv {\n chain in {\n  type filter hook input priority 0;\n"
                        << "  tcp dport 80 " << verdict << "\n }\n}\n";
    Error err = server_->Exec({"nft", "-f", path});
    ASSERT_FALSE(err) << err.Message();
  }

  std::unique_ptr<Dialer> NewDialer(const std::string& host, const std::string& ip) {
    auto d = std::make_unique<Dialer>();
    d->Hostname = host;
    d->MachineKey = key::NewMachine();
    d->ControlKey = server_key_.Public();
    d->ProtocolVersion = 148;
    if (host != ip) {
      auto r = std::make_shared<dnscache::Resolver>();
      r->SingleHost = host;
      r->SingleHostStaticResult = {netip::MustParseAddr(ip)};
      d->DNSCache = r;
    }
    const std::string ns = client_->name();
    // Every connection is made from the client namespace.
    d->Dialer = [ns](const Context& ctx, const std::string& network,
                     const std::string& address) -> Result<std::shared_ptr<netio::Conn>> {
      // Two failures are kept apart: err reports one of InNamespace, while c carries the outcome
      // of the dial itself, which is why the inner function returns no error.
      Result<std::shared_ptr<netio::Conn>> c = Error::New("not dialled");
      Error err = nstest::InNamespace(ns, [&]() -> Error {
        c = netio::Dialer{}.DialContext(ctx, network, address);
        return Error();
      });
      if (err) return err;
      return c;
    };
    d->proxyFunc = [](const httpclient::Request&) -> Result<std::optional<httpclient::URL>> { return std::nullopt; };
    // A new tracker for each dialer lets LoopbackInterception judge its two dialers separately.
    d->HealthTracker = health::NewTracker(bus_);
    d->Logf = logger::FromLines([this](std::string_view line) {
      MutexLock l(mu_);
      lines_.emplace_back(line);
    });
    return d;
  }
  size_t LinesWith(const std::string& s) HV_EXCLUDES(mu_) {
    MutexLock l(mu_);
    size_t n = 0;
    for (const std::string& line : lines_) n += line.find(s) != std::string::npos;
    return n;
  }

  // Dials with a hang guard well above what a quiet machine needs.
  Result<std::shared_ptr<ClientConn>> TimedDial(Dialer& d) {
    auto [ctx, cancel] = WithTimeout(Background(), 60 * kSecond);
    const auto start = std::chrono::steady_clock::now();
    auto c = d.Dial(ctx);
    cancel();
    std::cout << "dial took "
              << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count()
              << " ms\n";
    // Tracking the client end lets TearDown close it, even when the test stopped at a failed
    // assertion.
    if (c.ok()) Track(*c);
    return c;
  }

  // The channel carries data both ways (the server echoes); once the echo
  // is back, the server has counted the upgrade.
  void Exchange(ClientConn& c) {
    EXPECT_EQ(c.Peer(), server_key_.Public());
    // Longer than the server's 4096-byte buffer, so the echo comes back in pieces and ReadFull has
    // to gather them.
    const std::string msg(10000, 'e');
    ASSERT_TRUE(c.Write(msg).ok());
    std::string got(msg.size(), '\0');
    ASSERT_FALSE(netio::ReadFull(c, std::span(reinterpret_cast<uint8_t*>(got.data()), got.size())));
    EXPECT_EQ(got, msg);
  }

  std::optional<nstest::Namespace> client_, server_;
  std::unique_ptr<tlstest::CertDir> certs_;
  tlsconn::Config tls_;
  key::MachinePrivate server_key_ = key::NewMachine();
  std::shared_ptr<eventbus::Bus> bus_ = eventbus::Bus::New();
  std::vector<std::shared_ptr<netio::Listener>> listeners_;
  // mu_ and the members it guards are declared later and so destroyed earlier than this group;
  // TearDown must have waited for the tasks by then.
  TaskGroup servers_;
  Mutex mu_;
  std::vector<std::shared_ptr<netio::Conn>> open_ HV_GUARDED_BY(mu_);
  std::map<uint16_t, int> upgraded_on_ HV_GUARDED_BY(mu_);
  std::vector<std::string> lines_ HV_GUARDED_BY(mu_);
};

// With no firewall rule port 80 answers well inside the TLS head start, so 443 must see no
// upgrade.
TEST_F(DialerInteropTest, PlainPortServes) {
  auto d = NewDialer(kName, kServerIP);
  auto c = TimedDial(*d);
  ASSERT_TRUE(c.ok()) << c.error().Message();
  Exchange(**c);
  EXPECT_EQ(UpgradedOn(80), 1);
  EXPECT_EQ(UpgradedOn(443), 0);
}

// Port 80 silently dropped: TLS takes over after its 500 ms head start and
// the self-signed certificate is only logged.
TEST_F(DialerInteropTest, DroppedPort80TLSWins) {
  // A dropped SYN gets no answer, so the plain attempt hangs instead of failing and only the timer
  // can start TLS.
  Port80("drop");
  auto d = NewDialer(kName, kServerIP);
  auto c = TimedDial(*d);
  ASSERT_TRUE(c.ok()) << c.error().Message();
  Exchange(**c);
  EXPECT_EQ(UpgradedOn(443), 1);
  // Compared with the logged text character by character, so a change of the dialer's wording has
  // to be made here too.
  EXPECT_EQ(LinesWith("warning: TLS cert verificication for \"control.test\" failed: "), 1u);
}

// Port 80 refused: TLS starts at once. The head start is made far longer
// than the dial's limit, so only the refusal can start it.
TEST_F(DialerInteropTest, RejectedPort80StartsTLSAtOnce) {
  Port80("reject with tcp reset");
  auto d = NewDialer(kName, kServerIP);
  // 600 s against the 60 s limit in TimedDial: the timer can't fire before the dial has ended.
  d->testFallbackDelay = 10 * 60 * kSecond;
  auto c = TimedDial(*d);
  ASSERT_TRUE(c.ok()) << c.error().Message();
  Exchange(**c);
  EXPECT_EQ(UpgradedOn(443), 1);
}

TEST_F(DialerInteropTest, TLSThroughTinyproxy) {
  Port80("reject with tcp reset");
  const std::string conf = certs_->dir() + "/tinyproxy.conf";
  // tinyproxy allows CONNECT only to the ports listed with ConnectPort, so 443 must be named.
  std::ofstream(conf) << "Port 18889\nListen 127.0.0.1\nTimeout 30\nAllow 127.0.0.1\nConnectPort 443\n";
  const std::string log = certs_->dir() + "/tinyproxy.log";
  // -d keeps tinyproxy in the foreground, so its output goes to the log file read at the end.
  auto proxy = nstest::Process::Start(client_->ExecArgv({"tinyproxy", "-d", "-c", conf}), {.stdout_path = log});
  ASSERT_TRUE(proxy.ok()) << proxy.error().Message();
  // tinyproxy resolves the CONNECT target itself: dial the address.
  auto d = NewDialer(kServerIP, kServerIP);
  d->proxyFunc = [](const httpclient::Request& req) -> Result<std::optional<httpclient::URL>> {
    // The plain attempt bypasses the proxy and meets the refused port 80, so only TLS can succeed.
    if (req.url.scheme != "https") return std::nullopt;
    HV_ASSIGN_OR_RETURN(httpclient::URL u, httpclient::ParseURL("http://127.0.0.1:18889"));
    return std::optional<httpclient::URL>(u);
  };
  Result<std::shared_ptr<ClientConn>> c = Error::New("not dialled");
  // The proxy may still be starting: a refused CONNECT fails the dial.
  for (int i = 0; i < 100 && !c.ok(); i++) {
    c = TimedDial(*d);
    // At most 100 tries with 50 ms between them, about 5 s of pauses on top of the dials.
    if (!c.ok()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(c.ok()) << c.error().Message();
  Exchange(**c);
  EXPECT_EQ(UpgradedOn(443), 1);
  // Port 443 can also be reached directly, so only the proxy's own log proves which way the
  // connection took.
  EXPECT_THAT(tlstest::ReadFile(log), HasSubstr("CONNECT"));
}

// Listeners on loopback that accept and hang up, as an intercepting filter
// does: a name that resolves to loopback is interception, the loopback
// address itself is not.
TEST_F(DialerInteropTest, LoopbackInterception) {
  std::vector<std::shared_ptr<netio::Listener>> hangups;
  Error err = nstest::InNamespace(client_->name(), [&]() -> Error {
    for (uint16_t port : {80, 443}) {
      HV_ASSIGN_OR_RETURN(auto ln, netio::ListenTCP(netip::AddrPort(netip::MustParseAddr("127.0.0.1"), port)));
      hangups.push_back(ln);
      servers_.Go("hang-up", [ln] {
        // Accept fails once the listener is closed, which ends the task that TearDown waits for.
        for (auto c = ln->Accept(); c.ok(); c = ln->Accept()) (*c)->Close();
      });
    }
    return Error();
  });
  ASSERT_FALSE(err) << err.Message();

  auto named = NewDialer(kName, "127.0.0.1");
  auto c = TimedDial(*named);
  ASSERT_FALSE(c.ok());
  EXPECT_THAT(c.error().Message(),
              ::testing::StartsWith("all connection attempts failed (HTTP: macOS Screen Time is blocking network "
                                    "access: "));
  EXPECT_TRUE(named->HealthTracker.IsUnhealthy(ScreenTimeWarnable()));

  // Here loopback is what was asked for: the dial fails as well but must not raise the warning.
  auto literal = NewDialer("127.0.0.1", "127.0.0.1");
  c = TimedDial(*literal);
  ASSERT_FALSE(c.ok());
  EXPECT_THAT(c.error().Message(), ::testing::Not(HasSubstr("Screen Time")));
  EXPECT_FALSE(literal->HealthTracker.IsUnhealthy(ScreenTimeWarnable()));
  for (auto& ln : hangups) ln->Close();
}

}  // namespace
}  // namespace halvern::controlhttp
