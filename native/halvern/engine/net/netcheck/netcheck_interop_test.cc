// A NAT report from behind a masquerading gateway, with two coturn servers
// on the far side standing in for two relay regions.
//
//   client ns                 gateway ns                         relays ns
//   c0 10.66.0.2/24 -------- g0 10.66.0.1/24
//                            g1 203.0.113.1/24 (masquerade) ---- r0 203.0.113.10/24  coturn, region 1
//                                                                   203.0.113.11/24  coturn, region 2
//                                                                   HTTPS stub on both
//                                                                   echo responder (raw
//                                                                   sockets; the kernel's
//                                                                   own echo is off)
#include <gtest/gtest.h>

#include <iostream>

#include <filesystem>
#include <optional>

#include "net/netcheck/map_test_util.h"
#include "net/netcheck/netcheck.h"
#include "net/netcheck/relay_stub_test_util.h"
#include "net/ping/echo_responder_test_util.h"
#include "platform/nstest/nstest.h"

namespace halvern::netcheck {
namespace {

constexpr const char* kRelay1 = "203.0.113.10";
constexpr const char* kRelay2 = "203.0.113.11";

// One Net serves the whole suite, so the gateway's rules, the stub's request count and the echoes
// seen carry over from test to test. Each test therefore installs its own rules, and those that
// count requests take a starting value or drain the old ones.
class NetcheckInteropTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Missing tools and a network that cannot be built both end up in skip_, which makes SetUp
    // skip the tests instead of failing them.
    if (std::string why = nstest::Unavailable({"nft", "turnserver", "sysctl", "openssl"}); !why.empty()) {
      skip_ = new std::string(why);
      return;
    }
    net_ = new Net();
    if (Error e = net_->Build()) skip_ = new std::string("cannot build the test network: " + e.Message());
  }
  static void TearDownTestSuite() {
    delete net_;
    net_ = nullptr;
  }
  void SetUp() override {
    if (skip_ != nullptr) GTEST_SKIP() << *skip_;
  }

  // Replaces the gateway's rules with a masquerade (and `extra` rules).
  static Error Gateway(const std::string& masquerade, const std::string& forward = "") {
    // nft applies a file as one transaction, so the flush and the new rules take effect together.
    // With `forward` empty the filter chain has no rule, and its default policy accepts.
    const std::string rules = "flush ruleset\n"
                              "table ip nat {\n chain post {\n  type nat hook postrouting priority srcnat;\n"
                              "  oifname \"g1\" " + masquerade + "\n }\n}\n"
                              "table ip filter {\n chain forwarding {\n  type filter hook forward priority 0;\n"
                              "  " + forward + "\n }\n}\n";
    const std::string path = net_->dir + "/rules.nft";
    FILE* f = fopen(path.c_str(), "w");
    if (!f) return Error::New("cannot write the rules");
    fputs(rules.c_str(), f);
    fclose(f);
    return net_->gw->Exec({"nft", "-f", path});
  }

  // One run from the client namespace through a fresh UDP socket.
  static Result<ReportPtr> Run(std::shared_ptr<const tlsconn::CertPool> roots) {
    Result<ReportPtr> out = Error::New("not run");
    Error e = nstest::InNamespace(net_->client->name(), [&]() -> Error {
      // A new socket means new flows, so the gateway picks their mappings under the rules just
      // installed; connection tracking would keep the old mapping of a flow it already knows. A
      // socket opened inside the namespace stays in it.
      HV_ASSIGN_OR_RETURN(auto sock, netio::ListenUDP(netip::MustParseAddrPort("0.0.0.0:0")));
      Client c;
      c.NetMon = net_->monitor;
      c.Logf = logger::Discard;
      c.RelayRoots = std::move(roots);
      c.SendPacket = [sock](std::span<const uint8_t> b, const netip::AddrPort& to) { return sock->WriteTo(b, to); };
      // The reader has to run before GetReport, which blocks until the run is over. It stops when
      // Close makes ReadFrom fail, so the order is GetReport, Close, Join: joining first would
      // wait forever, and c must outlive the task.
      Task reader = Go("stun-reader", [&c, sock] {
        std::vector<uint8_t> buf(1500);
        for (;;) {
          netip::AddrPort from;
          auto n = sock->ReadFrom(buf, &from);
          if (!n.ok()) return;
          c.ReceiveSTUNPacket(std::span(buf.data(), *n), from);
        }
      });
      out = c.GetReport(Background(), net_->map, nullptr);
      (void)sock->Close();
      reader.Join();
      return Error();
    });
    if (e) return e;
    return out;
  }

  // Members are destroyed in reverse order, so the namespaces, declared first, go last, after the
  // processes and sockets that live in them.
  struct Net {
    std::optional<nstest::Namespace> client, gw, relays;
    std::string dir;
    std::shared_ptr<eventbus::Bus> bus = eventbus::Bus::New();
    std::shared_ptr<netmon::Monitor> monitor;
    std::vector<nstest::Process> coturn;
    std::unique_ptr<tlstest::CertDir> certs;
    std::unique_ptr<RelayStub> stub;
    ping::EchoResponder responder;
    std::shared_ptr<const corvcfg::ZUZUMap> map;

    // Stops at the first step that fails. What exists by then is owned by a member, so deleting
    // the Net releases it.
    Error Build() {
      const std::string sfx = nstest::UniqueSuffix();
      for (auto [slot, name] : {std::pair{&client, "ncc"}, std::pair{&gw, "ncg"}, std::pair{&relays, "ncr"}}) {
        HV_ASSIGN_OR_RETURN(nstest::Namespace ns, nstest::Namespace::Create(name + sfx));
        slot->emplace(std::move(ns));
      }
      HV_RETURN_IF_ERROR(nstest::Run({"ip", "link", "add", "c0", "netns", client->name(), "type", "veth", "peer",
                                      "name", "g0", "netns", gw->name()}));
      HV_RETURN_IF_ERROR(nstest::Run({"ip", "link", "add", "g1", "netns", gw->name(), "type", "veth", "peer",
                                      "name", "r0", "netns", relays->name()}));
      // r0 is listed twice to give it both relay addresses; setting a link up again changes
      // nothing. lo needs it too, as it starts down in a new namespace.
      for (auto [ns, dev, addr] : {std::tuple{&*client, "c0", "10.66.0.2/24"}, std::tuple{&*gw, "g0", "10.66.0.1/24"},
                                   std::tuple{&*gw, "g1", "203.0.113.1/24"},
                                   std::tuple{&*relays, "r0", "203.0.113.10/24"},
                                   std::tuple{&*relays, "r0", "203.0.113.11/24"}}) {
        HV_RETURN_IF_ERROR(ns->Exec({"ip", "addr", "add", addr, "dev", dev}));
        HV_RETURN_IF_ERROR(ns->Exec({"ip", "link", "set", dev, "up"}));
        HV_RETURN_IF_ERROR(ns->Exec({"ip", "link", "set", "lo", "up"}));
      }
      HV_RETURN_IF_ERROR(client->Exec({"ip", "route", "add", "default", "via", "10.66.0.1"}));
      HV_RETURN_IF_ERROR(gw->Exec({"sysctl", "-q", "-w", "net.ipv4.ip_forward=1"}));
      // With the kernel silent, the responder is the one source of echo replies, and the requests
      // it records can be counted.
      HV_RETURN_IF_ERROR(relays->Exec({"sysctl", "-q", "-w", "net.ipv4.icmp_echo_ignore_all=1"}));
      HV_RETURN_IF_ERROR(responder.Start(relays->name()));

      // mkdtemp writes the name into the array, so it must be writable. dir is set after success,
      // and an empty dir tells ~Net that there is nothing to delete.
      char tmpl[] = "/tmp/netcheck-interop-XXXXXX";
      if (!mkdtemp(tmpl)) return Error::New("mkdtemp failed");
      dir = tmpl;
      for (const char* ip : {kRelay1, kRelay2}) {
        nstest::RunOptions opts;
        opts.stdout_path = dir + "/turnserver-" + ip + ".log";
        HV_ASSIGN_OR_RETURN(nstest::Process p,
                            nstest::Process::Start(relays->ExecArgv({"turnserver", "-n", "--stun-only", "-L", ip,
                                                                     "-p", "3478", "--no-cli", "--no-tls", "--no-dtls",
                                                                     "--db", dir + "/turndb-" + ip, "--log-file",
                                                                     "stdout", "--simple-log"}),
                                                   opts));
        coturn.push_back(std::move(p));
      }

      HV_ASSIGN_OR_RETURN(certs, tlstest::CertDir::Create());
      // The CA comes first because it signs the relay certificate, which names both hosts so that
      // one stub can serve both regions.
      HV_RETURN_IF_ERROR(certs->Make("ca", {.subject = "/CN=Test Relay Root", .ca = true}));
      HV_RETURN_IF_ERROR(certs->Make("relay", {.dns_names = {"relay1.test", "relay2.test"}}, "ca"));
      HV_RETURN_IF_ERROR(nstest::InNamespace(relays->name(), [&]() -> Error {
        HV_ASSIGN_OR_RETURN(stub, RelayStub::Start(*certs, netip::MustParseAddrPort("0.0.0.0:0"),
                                                   {"relay1.test", "relay2.test"}));
        return Error();
      }));

      std::vector<corvcfg::ZUZURegion> regions;
      for (auto [id, ip] : {std::pair{1, kRelay1}, std::pair{2, kRelay2}}) {
        auto r = TestRegion(id);
        auto& n = *(*r.Nodes)[0];
        n.HostName = Sprintf("relay%d.test", id);
        // Replaces TestRegion's documentation addresses with those of the coturn servers. IPv6
        // goes to "none" because the test network carries IPv4 alone.
        n.IPv4 = n.STUNTestIP = ip;
        n.IPv6 = "none";
        n.ZUZUPort = stub->port();
        regions.push_back(std::move(r));
      }
      map = TestMap(std::move(regions));

      // Created in the client's namespace so that it sees c0 and not the host's interfaces.
      HV_RETURN_IF_ERROR(nstest::InNamespace(client->name(), [&]() -> Error {
        HV_ASSIGN_OR_RETURN(monitor, netmon::Monitor::New(bus, logger::Discard));
        return Error();
      }));
      // The masquerade must be in place before WaitForCoturn, whose requests cross the gateway
      // too.
      HV_RETURN_IF_ERROR(Gateway("masquerade"));
      return WaitForCoturn();
    }

    // coturn needs a moment to listen: ask each server until it answers.
    Error WaitForCoturn() {
      return nstest::InNamespace(client->name(), [&]() -> Error {
        HV_ASSIGN_OR_RETURN(auto sock, netio::ListenUDP(netip::MustParseAddrPort("0.0.0.0:0")));
        for (const char* ip : {kRelay1, kRelay2}) {
          const netip::AddrPort to(netip::MustParseAddr(ip), 3478);
          bool answered = false;
          // Each attempt sends again, since a request that arrives before the server listens is
          // lost. 100 attempts of 200 ms give each server about 20 seconds.
          for (int attempt = 0; attempt < 100 && !answered; ++attempt) {
            HV_RETURN_IF_ERROR(sock->WriteTo(stun::Request(stun::NewTxID()), to).error());
            (void)sock->SetReadDeadline(Time::Now().Add(200 * kMillisecond));
            std::vector<uint8_t> buf(1500);
            answered = sock->ReadFrom(buf, nullptr).ok();
          }
          if (!answered) return Errorf("coturn on %s does not answer", ip);
        }
        return sock->Close();
      });
    }

    // The servers stop before dir, which holds their logs, is removed, and the monitor is closed
    // before the bus it was built on. After a failed Build the monitor may be null and dir empty.
    ~Net() {
      stub.reset();
      coturn.clear();
      if (monitor) (void)monitor->Close();
      bus->Close();
      if (!dir.empty()) std::filesystem::remove_all(dir);
    }
  };

  static inline Net* net_ = nullptr;
  static inline std::string* skip_ = nullptr;
};

TEST_F(NetcheckInteropTest, BehindMasquerade) {
  ASSERT_FALSE(Gateway("masquerade"));
  auto r = Run(nullptr);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_TRUE((*r)->UDP);
  EXPECT_TRUE((*r)->IPv4);
  EXPECT_EQ((*r)->GlobalV4.addr(), netip::MustParseAddr("203.0.113.1"));
  EXPECT_NE((*r)->PreferredZUZU.value(), 0);
  EXPECT_EQ((*r)->RegionV4Latency.size(), 2u);
  // Both flows leave from one socket, and plain masquerading keeps the source port where it can,
  // so both relays see the same port.
  EXPECT_EQ((*r)->MappingVariesByDestIP.String(), "false");
}

TEST_F(NetcheckInteropTest, FullyRandomMappingVariesByDestination) {
  // Each new flow gets a random source port, so the two relays see one address with different
  // ports.
  ASSERT_FALSE(Gateway("masquerade random,fully-random"));
  auto r = Run(nullptr);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_TRUE((*r)->UDP);
  EXPECT_EQ((*r)->GlobalV4.addr(), netip::MustParseAddr("203.0.113.1"));
  EXPECT_EQ((*r)->MappingVariesByDestIP.String(), "true");
}

TEST_F(NetcheckInteropTest, BlockedUDPFallsBackToHTTPS) {
  ASSERT_FALSE(Gateway("masquerade", "udp dport 3478 drop"));
  auto roots = tlsconn::CertPool::FromPEM(net_->certs->PEM("ca"));
  ASSERT_TRUE(roots.ok());
  // The stub counts across tests, so the check below takes the difference: one request for each of
  // the two regions.
  const int served = net_->stub->served();
  auto r = Run(*roots);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_FALSE((*r)->UDP);
  EXPECT_TRUE((*r)->IPv4);
  EXPECT_EQ((*r)->RegionLatency.size(), 2u);
  EXPECT_EQ(net_->stub->served() - served, 2);
  EXPECT_TRUE((*r)->RegionV4Latency.empty());
  EXPECT_NE((*r)->PreferredZUZU.value(), 0);
}

// Without trusted relay certificates HTTPS fails, so ICMP alone measures
// both regions, through the gateway's masquerade.
TEST_F(NetcheckInteropTest, BlockedUDPMeasuresICMPLatency) {
  ASSERT_FALSE(Gateway("masquerade", "udp dport 3478 drop"));
  ping::SeenRequest stale;
  while (net_->responder.seen.TryRecv(&stale)) {
  }
  // A report is bounded in real time, and a loaded machine can hold the
  // echo responder up past a report's end several times running, so a run
  // short of a region is repeated.
  auto r = Run(nullptr);
  int attempts = 1;
  // One first run and up to five more. A failed run ends the loop and is reported by the assertion
  // after it. Draining before each repeat leaves just the last run's echoes to be counted, two for
  // two regions.
  for (; attempts < 6 && r.ok() && (*r)->RegionLatency.size() < 2; attempts++) {
    while (net_->responder.seen.TryRecv(&stale)) {
    }
    r = Run(nullptr);
  }
  std::cerr << "both regions measured in report " << attempts << "\n";
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_FALSE((*r)->UDP);
  EXPECT_TRUE((*r)->ICMPv4);
  EXPECT_TRUE((*r)->IPv4);
  EXPECT_EQ((*r)->RegionLatency.size(), 2u);
  for (const auto& [region, latency] : (*r)->RegionLatency) EXPECT_GT(latency, Duration(0)) << region.value();
  EXPECT_TRUE((*r)->RegionV4Latency.empty());
  int answered = 0;
  while (net_->responder.seen.TryRecv(&stale)) answered++;
  EXPECT_EQ(answered, 2) << "one echo per region";
}

}  // namespace
}  // namespace halvern::netcheck
