// Socket binding in a namespace with two uplinks to peer namespaces and a
// TUN that captures everything (0.0.0.0/1 and 128.0.0.0/1) and holds a mesh
// address, as when an exit node is in use:
//
//   peer B (10.1.0.2, 198.51.100.1, microsocks) --- a1 -+
//                                                       +- namespace A --- velmora0 (TUN, 100.64.0.5)
//   peer C (10.2.0.2, 203.0.113.1)              --- a2 -+
//
// A's default route leaves by a1; 203.0.113.0/24 by a2.
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "net/netns/netns.h"
#include "net/netns/socks5.h"
#include "platform/nstest/nstest.h"
#include "runtime/task.h"

namespace halvern::netns {
namespace {

constexpr uint16_t kEchoPort = 7007;

class NetnsInteropTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string why = nstest::Unavailable({"microsocks"}); !why.empty()) GTEST_SKIP() << why;
    const std::string sfx = nstest::UniqueSuffix();
    for (const char* n : {"nsa", "nsb", "nsc"}) {
      auto ns = nstest::Namespace::Create(std::string(n) + sfx);
      ASSERT_TRUE(ns.ok()) << ns.error().Message();
      ns_.push_back(std::move(*ns));
    }
    const std::string a = ns_[0].name(), b = ns_[1].name(), c = ns_[2].name();
    Run({"ip", "link", "add", "a1", "netns", a, "type", "veth", "peer", "name", "b1", "netns", b});
    Run({"ip", "link", "add", "a2", "netns", a, "type", "veth", "peer", "name", "c1", "netns", c});
    In(0, {"ip", "addr", "add", "10.1.0.1/24", "dev", "a1"});
    In(0, {"ip", "addr", "add", "10.2.0.1/24", "dev", "a2"});
    In(1, {"ip", "addr", "add", "10.1.0.2/24", "dev", "b1"});
    In(1, {"ip", "addr", "add", "198.51.100.1/32", "dev", "lo"});
    In(2, {"ip", "addr", "add", "10.2.0.2/24", "dev", "c1"});
    In(2, {"ip", "addr", "add", "203.0.113.1/32", "dev", "lo"});
    for (int i = 0; i < 3; ++i) In(i, {"ip", "link", "set", "lo", "up"});
    In(0, {"ip", "link", "set", "a1", "up"});
    In(0, {"ip", "link", "set", "a2", "up"});
    In(1, {"ip", "link", "set", "b1", "up"});
    In(2, {"ip", "link", "set", "c1", "up"});
    In(0, {"ip", "route", "add", "default", "via", "10.1.0.2", "dev", "a1"});
    In(0, {"ip", "route", "add", "203.0.113.0/24", "via", "10.2.0.2", "dev", "a2"});
    In(0, {"ip", "tuntap", "add", "velmora0", "mode", "tun"});
    In(0, {"ip", "link", "set", "velmora0", "up"});
    In(0, {"ip", "addr", "add", "100.64.0.5/32", "dev", "velmora0"});
    In(0, {"ip", "route", "add", "0.0.0.0/1", "dev", "velmora0"});
    In(0, {"ip", "route", "add", "128.0.0.0/1", "dev", "velmora0"});

    echo_b_ = StartEcho(1, "0.0.0.0");
    InA([&] {
      auto m = netmon::Monitor::New(bus_, logger::Discard);
      ASSERT_TRUE(m.ok()) << m.error().Message();
      mon_ = *m;
      EXPECT_EQ(mon_->InterfaceState()->DefaultRouteInterface, "a1");
    });
  }
  void TearDown() override {
    SetBindToInterfaceByRoute(logger::Discard, false);
    SetDisableBindConnToInterface(logger::Discard, false);
    for (auto& e : echoes_) (void)e->Close();
    for (auto& l : listeners_) (void)l->Close();
    tasks_.clear();
    if (mon_) (void)mon_->Close();
    bus_->Close();
  }

  void Run(std::vector<std::string> argv) {
    Error e = nstest::Run(argv);
    ASSERT_FALSE(e) << e.Message();
  }
  void In(int ns, std::vector<std::string> argv) {
    Error e = ns_[ns].Exec(std::move(argv));
    ASSERT_FALSE(e) << e.Message();
  }
  void InNs(int ns, const std::function<void()>& body) {
    Error e = nstest::InNamespace(ns_[ns].name(), [&] {
      body();
      return Error();
    });
    ASSERT_FALSE(e) << e.Message();
  }
  void InA(const std::function<void()>& body) { InNs(0, body); }

  // A UDP echo server in a peer namespace.
  std::shared_ptr<netio::PacketConn> StartEcho(int ns, const char* ip) {
    std::shared_ptr<netio::PacketConn> pc;
    InNs(ns, [&] {
      auto r = netio::ListenUDP(netip::AddrPort(netip::MustParseAddr(ip), kEchoPort));
      ASSERT_TRUE(r.ok()) << r.error().Message();
      pc = *r;
    });
    if (!pc) return nullptr;
    echoes_.push_back(pc);
    tasks_.push_back(Go("echo", [pc] {
      uint8_t buf[1500];
      netip::AddrPort from;
      for (;;) {
        auto n = pc->ReadFrom(buf, &from);
        if (!n.ok()) return;
        (void)pc->WriteTo(std::span<const uint8_t>(buf, *n), from);
      }
    }));
    return pc;
  }

  // A TCP server in a peer namespace that greets with "hi".
  std::shared_ptr<netio::Listener> StartGreeter(int ns, const char* at) {
    std::shared_ptr<netio::Listener> ln;
    InNs(ns, [&] {
      auto r = netio::ListenTCP(netip::MustParseAddrPort(at));
      ASSERT_TRUE(r.ok()) << r.error().Message();
      ln = *r;
    });
    if (!ln) return nullptr;
    listeners_.push_back(ln);
    tasks_.push_back(Go("greeter", [ln] {
      for (;;) {
        auto c = ln->Accept();
        if (!c.ok()) return;
        (void)(*c)->Write("hi");
        (void)(*c)->Close();
      }
    }));
    return ln;
  }

  // Sends one datagram from a socket made through Listener and returns the
  // echo's text, or the error.
  Result<std::string> Echo(const char* to) {
    Result<std::string> out = Error::New("not run");
    InA([&] {
      auto pc = Listener(logger::Discard, mon_).ListenPacket(Background(), "udp4", ":0");
      if (!pc.ok()) {
        out = pc.error();
        return;
      }
      const std::string msg = std::string("hello ") + to;
      (void)(*pc)->WriteTo(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(msg.data()), msg.size()),
                           netip::AddrPort(netip::MustParseAddr(to), kEchoPort));
      // A bound on a test that fails, not a condition of passing.
      (void)(*pc)->SetReadDeadline(Time::Now().Add(30 * kSecond));
      uint8_t buf[1500];
      auto n = (*pc)->ReadFrom(buf, nullptr);
      if (!n.ok()) {
        out = n.error();
        return;
      }
      out = std::string(reinterpret_cast<char*>(buf), *n);
    });
    return out;
  }

  // The device a socket made through the hook is bound to; "" for none.
  std::string BoundDevice(const char* network, const char* address) {
    std::string dev = "?";
    InA([&] {
      const int fd = ::socket(std::string(network).ends_with("6") ? AF_INET6 : AF_INET,
                              std::string(network).starts_with("tcp") ? SOCK_STREAM : SOCK_DGRAM, 0);
      ASSERT_GE(fd, 0);
      Error e = BindingControl(logger::Discard, mon_)(network, address, fd);
      EXPECT_FALSE(e) << e.Message();
      char name[IF_NAMESIZE + 1] = {};
      socklen_t len = sizeof(name);
      ASSERT_EQ(getsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, name, &len), 0);
      dev = name;
      ::close(fd);
    });
    return dev;
  }

  std::vector<nstest::Namespace> ns_;
  std::shared_ptr<eventbus::Bus> bus_ = eventbus::Bus::New();
  std::shared_ptr<netmon::Monitor> mon_;
  std::vector<std::shared_ptr<netio::PacketConn>> echoes_;
  std::vector<std::shared_ptr<netio::Listener>> listeners_;
  std::vector<Task> tasks_;
  std::shared_ptr<netio::PacketConn> echo_b_;
};

TEST_F(NetnsInteropTest, HookChoosesTheInterface) {
  struct Case {
    const char* what;
    bool route_mode, disabled;
    const char* network;
    const char* address;
    const char* device;
  };
  const Case cases[] = {
      {"default route", false, false, "udp4", "198.51.100.1:7007", "a1"},
      {"default route for a listen", false, false, "udp4", ":0", "a1"},
      {"default route, IPv6 socket", false, false, "tcp6", "[2001:db8::1]:443", "a1"},
      {"localhost", false, false, "tcp4", "localhost:8080", ""},
      {"loopback v4", false, false, "tcp4", "127.0.0.1:80", ""},
      {"loopback v6", false, false, "udp6", "[::1]:53", ""},
      {"switched off", false, true, "udp4", "198.51.100.1:7007", ""},
      {"route mode, per destination", true, false, "udp4", "203.0.113.1:7007", "a2"},
      {"route mode, route into the mesh", true, false, "udp4", "198.51.100.1:7007", "a1"},
      {"route mode, unspecified host", true, false, "udp4", ":0", "a1"},
  };
  for (const Case& c : cases) {
    SetBindToInterfaceByRoute(logger::Discard, c.route_mode);
    SetDisableBindConnToInterface(logger::Discard, c.disabled);
    EXPECT_EQ(BoundDevice(c.network, c.address), c.device) << c.what;
  }
}

TEST_F(NetnsInteropTest, BoundEchoLeavesByTheUplink) {
  // Unbound, the datagram follows the TUN's routes into the mesh: read it
  // off the TUN.
  InA([&] {
    const int tun = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    ASSERT_GE(tun, 0);
    ifreq ifr{};
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
    std::strncpy(ifr.ifr_name, "velmora0", IFNAMSIZ - 1);
    ASSERT_EQ(ioctl(tun, TUNSETIFF, &ifr), 0) << std::strerror(errno);
    auto pc = netio::ListenUDP(netip::AddrPort(netip::Addr::IPv4Unspecified(), 0));
    ASSERT_TRUE(pc.ok());
    const uint8_t msg[] = {'l', 'o', 's', 't'};
    // The device drops what comes before its carrier is up: send again
    // until one arrives.
    bool seen = false;
    uint8_t pkt[2048];
    for (int i = 0; i < 100 && !seen; ++i) {
      ASSERT_TRUE((*pc)->WriteTo(msg, netip::AddrPort(netip::MustParseAddr("198.51.100.1"), kEchoPort)).ok());
      pollfd p{tun, POLLIN, 0};
      while (!seen && poll(&p, 1, 300) == 1) {
        const ssize_t n = ::read(tun, pkt, sizeof(pkt));
        // IPv4 to 198.51.100.1.
        seen = n >= 20 && (pkt[0] >> 4) == 4 && pkt[16] == 198 && pkt[17] == 51 && pkt[18] == 100 && pkt[19] == 1;
      }
    }
    EXPECT_TRUE(seen);
    ::close(tun);
  });

  auto echo = Echo("198.51.100.1");
  ASSERT_TRUE(echo.ok()) << echo.error().Message();
  EXPECT_EQ(*echo, "hello 198.51.100.1");

}

TEST_F(NetnsInteropTest, RouteModeDialsByTheDestinationsLink) {
  // A listen socket is pinned when it is made, before any destination is
  // known; a dial is pinned per destination.
  auto ln = StartGreeter(2, "203.0.113.1:9001");
  ASSERT_TRUE(ln);
  SetBindToInterfaceByRoute(logger::Discard, true);
  InA([&] {
    auto d = std::make_shared<NetDialer>();
    d->os.control = BindingControl(logger::Discard, mon_);
    auto c = d->Dial("tcp", "203.0.113.1:9001");
    ASSERT_TRUE(c.ok()) << c.error().Message();
    uint8_t buf[2];
    ASSERT_FALSE(netio::ReadFull(**c, buf));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 2), "hi");
  });
}

TEST_F(NetnsInteropTest, SocksProxyFromEnvironment) {
  auto ln = StartGreeter(1, "198.51.100.1:9000");
  ASSERT_TRUE(ln);
  auto proxy = nstest::Process::Start(
      ns_[1].ExecArgv({"microsocks", "-i", "10.1.0.2", "-p", "1080", "-u", "velmora", "-P", "s3cret"}));
  ASSERT_TRUE(proxy.ok()) << proxy.error().Message();

  // The only dialer of this program built through FromDialer: it reads the
  // environment once.
  setenv("ALL_PROXY", "socks5://velmora:s3cret@10.1.0.2:1080", 1);
  std::shared_ptr<Dialer> d;
  InA([&] { d = NewDialer(logger::Discard, mon_); });
  unsetenv("ALL_PROXY");
  ASSERT_TRUE(IsSOCKSDialer(d));
  EXPECT_FALSE(IsSOCKSDialer(std::make_shared<NetDialer>()));
  EXPECT_FALSE(IsSOCKSDialer(nullptr));

  // The proxy may still be starting: retry refused connections.
  Result<std::shared_ptr<netio::Conn>> c = Error::New("not dialed");
  for (int i = 0; i < 200 && !c.ok(); ++i) {
    InA([&] { c = d->Dial("tcp", "198.51.100.1:9000"); });
    if (!c.ok()) usleep(50000);
  }
  ASSERT_TRUE(c.ok()) << c.error().Message();
  uint8_t buf[2];
  ASSERT_FALSE(netio::ReadFull(**c, buf));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 2), "hi");
  // The proxy made the connection: the dial went to the proxy's address.
  EXPECT_EQ((*c)->RemoteAddr().String(), "10.1.0.2:1080");

  // Wrong credentials are refused with a clear error.
  auto bad = ParseSocksURL("socks5://velmora:wrong@10.1.0.2:1080");
  auto plain = std::make_shared<NetDialer>();
  InA([&] {
    auto r = SocksDialer(*bad, plain, "").Dial("tcp", "198.51.100.1:9000");
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().Message().find("authentication failed"), std::string::npos) << r.error().Message();
  });
}

}  // namespace
}  // namespace halvern::netns
