#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>

#include "halvern/bridge/bridge.h"
#include "halvern/bridge/protect.h"
#include "net/dns/resolver/forwarder_test_util.h"
#include "net/dnsmessage/message.h"

namespace halvern::bridge {
namespace {

using ResolvedAddrs = std::vector<netip::Addr>;
using DNSWire = std::vector<uint8_t>;
using resolver::fwdtest::StubUpstream;

// Refuses the first `refusals` sockets it is given, then lets every one pass;
// counts the sockets by type.
class CountingProtector final : public SocketProtector {
 public:
  explicit CountingProtector(int refusals = 0) : refusals_(refusals) {}
  Error Protect(int32_t fd) override {
    int type = 0;
    socklen_t len = sizeof type;
    ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len);
    if (refusals_.fetch_sub(1) > 0) return Error::New("protect refused");
    (type == SOCK_DGRAM ? udp : tcp)++;
    return {};
  }
  std::atomic<int> udp{0}, tcp{0};

 private:
  std::atomic<int> refusals_;
};

// peer.test is 10.9.8.7 and fd00::7; over UDP the A answer comes back
// truncated and empty when `truncate_a` is set.
DNSWire PeerTestAnswer(const DNSWire& query, bool over_tcp, bool truncate_a) {
  dnsmessage::Message m = *dnsmessage::Message::Parse(query);
  m.Header.Response = true;
  const dnsmessage::Question& q = m.Questions.at(0);
  const dnsmessage::ResourceHeader rh{q.Name, q.Type, dnsmessage::Class::INET, 60, 0};
  if (q.Type == dnsmessage::Type::A) {
    if (truncate_a && !over_tcp) {
      m.Header.Truncated = true;
    } else {
      m.Answers.push_back({rh, dnsmessage::AResource{{10, 9, 8, 7}}});
    }
  } else if (q.Type == dnsmessage::Type::AAAA) {
    m.Answers.push_back({rh, dnsmessage::AAAAResource{netip::MustParseAddr("fd00::7").As16()}});
  }
  return *m.Build(false);
}

class ProtectedDNSTest : public ::testing::Test {
 protected:
  uint16_t Port() const { return netip::MustParseAddrPort(server_.Addr()).port(); }

  Result<ResolvedAddrs> LookUp(std::vector<std::string> servers, bool trim, std::shared_ptr<SocketProtector> p) {
    auto r = dnsclient::NewResolver(NameServerDial(std::move(servers), trim, ProtectHook(std::move(p)), Port()));
    return r->LookupNetIP(Background(), "peer.test");
  }

  // Where the dial for `asked` lands: the connection's remote address.
  std::string Landing(std::vector<std::string> servers, bool trim, const std::string& network,
                      const std::string& asked) {
    Result<std::shared_ptr<netio::Conn>> c =
        NameServerDial(std::move(servers), trim, {}, Port())(Background(), network, asked);
    if (!c.ok()) return c.error().Message();
    const std::string at = (*c)->RemoteAddr().ip.String();
    (void)(*c)->Close();
    return at;
  }

  std::atomic<bool> truncate_a_{false};
  StubUpstream server_{[this](const DNSWire& q, bool tcp) { return PeerTestAnswer(q, tcp, truncate_a_); }};
};

TEST_F(ProtectedDNSTest, AsksTheFirstEntryOverProtectedUDPThenTCP) {
  auto p = std::make_shared<CountingProtector>();
  Result<ResolvedAddrs> r = LookUp({"", " 127.0.0.1 ", "127.0.0.2"}, /*trim=*/true, p);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(*r, (ResolvedAddrs{netip::MustParseAddr("10.9.8.7"), netip::MustParseAddr("fd00::7")}));
  EXPECT_EQ(p->udp, 1);
  EXPECT_EQ(p->tcp, 0);

  truncate_a_ = true;
  r = LookUp({"127.0.0.1"}, /*trim=*/true, p);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(*r, (ResolvedAddrs{netip::MustParseAddr("10.9.8.7"), netip::MustParseAddr("fd00::7")}));
  EXPECT_EQ(p->udp, 2);
  EXPECT_EQ(p->tcp, 1);
  EXPECT_EQ(server_.tcpConns(), 1);
}

TEST_F(ProtectedDNSTest, ARefusedSocketMovesOnToTheNextEntry) {
  auto p = std::make_shared<CountingProtector>(/*refusals=*/1);
  Result<ResolvedAddrs> r = LookUp({"127.0.0.3", "127.0.0.1"}, /*trim=*/true, p);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(p->udp, 1);

  // Refused everywhere, the asked-for server included: the protector's error.
  r = LookUp({"127.0.0.1"}, /*trim=*/true, std::make_shared<CountingProtector>(/*refusals=*/100));
  EXPECT_EQ(r.error().Message(), "lookup peer.test: protect refused");
}

TEST_F(ProtectedDNSTest, TheFirstConnectionMadeIsUsed) {
  const std::string port = std::to_string(Port());
  const std::string asked = "127.0.0.1:" + port;
  struct Case {
    const char* name;
    std::vector<std::string> servers;
    bool trim;
    std::string network, want;
  } cases[] = {
      // Nothing listens on 127.0.0.2: TCP is refused there, while UDP
      // connects without asking the server.
      {"refused first entry", {"127.0.0.2", "127.0.0.1"}, true, "tcp", "127.0.0.1:" + port},
      {"UDP takes the first entry", {"127.0.0.2", "127.0.0.1"}, true, "udp", "127.0.0.2:" + port},
      {"IPv6 entry", {"::1"}, true, "udp", "[::1]:" + port},
      {"untrimmed blanks and names are passed over", {" 127.0.0.2", "dns.example"}, false, "tcp", asked},
      {"no entry connects", {"127.0.0.2"}, true, "tcp", asked},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Landing(c.servers, c.trim, c.network, asked), c.want);
  }
}

// The process's resolver changes only when servers come with a protector,
// and is not put back.
TEST(ProtectedDNSGlobal, OnlyServersWithAProtectorReplaceTheResolver) {
  const std::shared_ptr<netio::SystemResolver> original = netio::DefaultSystemResolver();
  auto b = std::make_shared<Bridge>("", BridgeOptions{});
  b->SetSystemDNS("127.0.0.1");
  SetAndroidProtector(std::make_shared<CountingProtector>());
  EXPECT_EQ(netio::DefaultSystemResolver(), original);  // the stored list is not applied later
  b->SetSystemDNS("");
  EXPECT_EQ(netio::DefaultSystemResolver(), original);

  b->SetSystemDNS(" 127.0.0.1 ");
  const std::shared_ptr<netio::SystemResolver> replaced = netio::DefaultSystemResolver();
  EXPECT_NE(replaced, original);
  SetAndroidProtector(nullptr);
  EXPECT_EQ(netio::DefaultSystemResolver(), replaced);
  netio::SetDefaultSystemResolver(original);
  b->SetSystemDNS("");
}

TEST(ProtectedDNSGlobal, SystemDNSListIsStoredAsGiven) {
  auto b = std::make_shared<Bridge>("", BridgeOptions{});
  b->SetSystemDNS("8.8.8.8, fd00::53,,");
  EXPECT_EQ(LoadSystemDNS(), (std::vector<std::string>{"8.8.8.8", " fd00::53", "", ""}));
  b->SetSystemDNS("");
  EXPECT_TRUE(LoadSystemDNS().empty());
}

}  // namespace
}  // namespace halvern::bridge
