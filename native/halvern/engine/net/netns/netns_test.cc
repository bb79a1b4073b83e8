#include "net/netns/netns.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "net/netns/socks5.h"

namespace halvern::netns {
namespace {

TEST(NetnsTest, Localhost) {
  struct Case {
    const char* address;
    bool local;
  };
  const Case cases[] = {
      {"localhost:8080", true}, {"[::1]:53", true},          {"127.0.0.1:80", true},   {"127.9.9.9", true},
      {"ip6-localhost:1", true}, {"10.0.0.1:80", false},     {"[2001:db8::1]:443", false},
      {"example.com:80", false}, {"localhost.example:1", false}, {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsLocalhost(c.address), c.local) << c.address;
  EXPECT_EQ(HostOf("[fe80::1]:53"), "fe80::1");
  EXPECT_EQ(HostOf("::1"), "::1");
  EXPECT_EQ(HostOf(":0"), "");
}

TEST(NetnsTest, SwitchesLogOnlyChanges) {
  std::vector<std::string> lines;
  logger::Logf logf = logger::FromLines([&](std::string_view l) { lines.emplace_back(l); });
  SetDisableBindConnToInterface(logf, true);
  SetDisableBindConnToInterface(logf, true);
  SetDisableBindConnToInterface(logf, false);
  SetBindToInterfaceByRoute(logf, false);
  EXPECT_EQ(lines, (std::vector<std::string>{"netns: disableBindConnToInterface changed to true",
                                             "netns: disableBindConnToInterface changed to false"}));
}

class IdleOSMonitor final : public netmon::OSMonitor {
 public:
  Error Close() override { return Error(); }
  Result<netmon::OSMessage> Receive() override { return Error::New("idle"); }
};

TEST(NetnsTest, UnboundSocketsLogEachReasonOnce) {
  netmon::MonitorOptions opts;
  opts.open_os_monitor = [](logger::Logf) -> Result<std::unique_ptr<netmon::OSMonitor>> {
    return std::unique_ptr<netmon::OSMonitor>(std::make_unique<IdleOSMonitor>());
  };
  // A snapshot without a default route.
  opts.get_state = []() -> Result<netmon::StatePtr> { return netmon::BuildState({}, 0); };
  auto bus = eventbus::Bus::New();
  auto mon = netmon::Monitor::New(bus, logger::Discard, opts);
  ASSERT_TRUE(mon.ok());
  std::vector<std::string> lines;
  auto hook = BindingControl(logger::FromLines([&](std::string_view l) { lines.emplace_back(l); }), *mon);
  for (int i = 0; i < 3; ++i) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    EXPECT_FALSE(hook("udp4", "192.0.2.1:53", fd));  // the socket goes ahead
    ::close(fd);
  }
  EXPECT_EQ(lines, std::vector<std::string>{"netns: socket left unbound: interface state invalid"});
  (void)(*mon)->Close();
  bus->Close();
}

// A protector takes over from the binding, even where binding is switched
// off, and its error fails the socket; loopback sockets never reach it.
TEST(NetnsTest, ProtectorReplacesTheBinding) {
  netmon::MonitorOptions opts;
  opts.open_os_monitor = [](logger::Logf) -> Result<std::unique_ptr<netmon::OSMonitor>> {
    return std::unique_ptr<netmon::OSMonitor>(std::make_unique<IdleOSMonitor>());
  };
  opts.get_state = []() -> Result<netmon::StatePtr> { return netmon::BuildState({}, 0); };
  auto bus = eventbus::Bus::New();
  auto mon = netmon::Monitor::New(bus, logger::Discard, opts);
  ASSERT_TRUE(mon.ok());
  auto hook = BindingControl(logger::Discard, *mon);
  std::vector<int> seen;
  SetSocketProtector([&](int fd) -> Error {
    seen.push_back(fd);
    return fd == -7 ? Error::New("protect refused") : Error();
  });
  SetDisableBindConnToInterface(logger::Discard, true);
  EXPECT_FALSE(hook("tcp4", "192.0.2.1:443", 11));
  EXPECT_FALSE(hook("udp4", ":0", 12));
  EXPECT_FALSE(hook("tcp4", "127.0.0.1:80", 13));
  EXPECT_EQ(hook("udp4", "192.0.2.1:53", -7).Message(), "protect refused");
  EXPECT_EQ(seen, (std::vector<int>{11, 12, -7}));
  SetDisableBindConnToInterface(logger::Discard, false);
  // No protector: the binding is back (here it finds no interface).
  SetSocketProtector(nullptr);
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  EXPECT_FALSE(hook("udp4", "192.0.2.1:53", fd));
  ::close(fd);
  EXPECT_EQ(seen.size(), 3u);
  (void)(*mon)->Close();
  bus->Close();
}

TEST(SocksTest, ProxyURL) {
  auto p = ParseSocksURL("socks5://user:p%40ss@10.1.0.2:1081");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->host, "10.1.0.2");
  EXPECT_EQ(p->port, 1081);
  EXPECT_EQ(p->user, "user");
  EXPECT_EQ(p->password, "p@ss");

  p = ParseSocksURL("socks5h://[2001:db8::1]");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->host, "2001:db8::1");
  EXPECT_EQ(p->port, 1080);
  EXPECT_FALSE(p->user);

  for (const char* bad : {"", "http://proxy:3128", "10.1.0.2:1080", "socks5://", "socks5://host:99999",
                          "socks5://[::1"}) {
    EXPECT_FALSE(ParseSocksURL(bad)) << bad;
  }
}

TEST(SocksTest, NoProxy) {
  struct Case {
    const char* list;
    const char* host;
    bool direct;
  };
  const Case cases[] = {
      {"*", "anything", true},
      {"example.com", "example.com", true},
      {"example.com", "api.example.com", true},
      {".example.com", "api.example.com", true},
      {"example.com", "badexample.com", false},
      {"10.0.0.0/8, 192.168.1.1", "10.2.3.4", true},
      {"10.0.0.0/8, 192.168.1.1", "192.168.1.1", true},
      {"10.0.0.0/8, 192.168.1.1", "192.168.1.2", false},
      {"", "example.com", false},
  };
  for (const Case& c : cases) EXPECT_EQ(NoProxyMatches(c.list, c.host), c.direct) << c.list << " " << c.host;
}

}  // namespace
}  // namespace halvern::netns
