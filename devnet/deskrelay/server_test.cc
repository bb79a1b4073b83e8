#include "devnet/deskrelay/server.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net/netio/socket.h"
#include "qvtime/fake_clock.h"

namespace halvern::deskrelay {
namespace {

const netip::AddrPort kHost = netip::MustParseAddrPort("203.0.113.1:4000");
const netip::AddrPort kViewer = netip::MustParseAddrPort("203.0.113.2:5000");
const netip::AddrPort kViewerMoved = netip::MustParseAddrPort("203.0.113.2:5001");

std::vector<uint8_t> Reg(uint8_t role, std::string_view ticket) {
  std::vector<uint8_t> p{role};
  p.insert(p.end(), ticket.begin(), ticket.end());
  return Frame(Type::kRegister, p);
}
std::vector<uint8_t> Data(std::string_view s) {
  return Frame(Type::kData, std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
}

// Each answer as "type@endpoint", data with its payload.
std::vector<std::string> Show(const std::vector<Outgoing>& out) {
  std::vector<std::string> v;
  for (const Outgoing& o : out) {
    std::string s = std::to_string(o.datagram[5]) + "@" + o.to.String();
    if (o.datagram[5] == uint8_t(Type::kData)) s += ":" + std::string(o.datagram.begin() + 8, o.datagram.end());
    v.push_back(s);
  }
  return v;
}

struct Fixture {
  std::shared_ptr<qvtime::FakeClock> clock = qvtime::FakeClock::New();
  Server server{{.clock = clock}};
  std::vector<std::string> Send(const std::vector<uint8_t>& d, const netip::AddrPort& from) {
    return Show(server.Handle(d, from));
  }
  void Pair(std::string_view ticket = "t1") {
    Send(Reg(1, ticket), kHost);
    Send(Reg(2, ticket), kViewer);
  }
};

using V = std::vector<std::string>;
const std::string kPong = "4@", kPaired = "5@";

TEST(DeskRelayServer, PairsOnSameTicketAndAgainAfterANewEndpoint) {
  Fixture f;
  EXPECT_EQ(f.Send(Reg(1, "t1"), kHost), V{kPong + kHost.String()});
  EXPECT_EQ(f.Send(Reg(2, "other"), kViewer), V{kPong + kViewer.String()}) << "another ticket does not pair";
  EXPECT_EQ(f.Send(Reg(2, "t1"), kViewer),
            (V{kPong + kViewer.String(), kPaired + kHost.String(), kPaired + kViewer.String()}));
  EXPECT_EQ(f.Send(Reg(2, "t1"), kViewer), V{kPong + kViewer.String()}) << "same endpoint: pong only";
  EXPECT_EQ(f.Send(Reg(2, "t1"), kViewerMoved),
            (V{kPong + kViewerMoved.String(), kPaired + kHost.String(), kPaired + kViewerMoved.String()}));
  EXPECT_EQ(f.Send(Data("x"), kViewer), V{}) << "the old endpoint is forgotten";
  EXPECT_EQ(f.Send(Data("x"), kViewerMoved), V{"2@" + kHost.String() + ":x"});
  EXPECT_EQ(f.server.Pairs(), 1u);
}

TEST(DeskRelayServer, ForwardsDataUnchangedBothWaysAndOnlyWhenPaired) {
  Fixture f;
  f.Send(Reg(1, "t1"), kHost);
  EXPECT_EQ(f.Send(Data("early"), kHost), V{}) << "no viewer yet";
  f.Send(Reg(2, "t1"), kViewer);
  const std::vector<uint8_t> d = Data("rtp-bytes");
  std::vector<Outgoing> out = f.server.Handle(d, kHost);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].to, kViewer);
  EXPECT_EQ(out[0].datagram, d);
  EXPECT_EQ(f.Send(Data("back"), kViewer), V{"2@" + kHost.String() + ":back"});
  EXPECT_EQ(f.Send(Data("x"), netip::MustParseAddrPort("198.51.100.9:1")), V{}) << "a stranger is not forwarded";
}

TEST(DeskRelayServer, DropsMalformedDatagrams) {
  Fixture f;
  f.Pair();
  std::vector<uint8_t> bad_len = Data("abc");
  bad_len[7]++;
  std::vector<uint8_t> v2 = Data("abc");
  v2[4] = 2;
  std::vector<uint8_t> magic = Data("abc");
  magic[0] = 'X';
  for (const auto& d : {bad_len, v2, magic, std::vector<uint8_t>{'V', 'R', 'L'}, Reg(3, "t1"), Reg(1, "")}) {
    EXPECT_EQ(f.Send(d, kHost), V{});
  }
}

TEST(DeskRelayServer, KeepalivePongsKnownEndpointsAndCloseForgets) {
  Fixture f;
  EXPECT_EQ(f.Send(Frame(Type::kKeepalive), kHost), V{}) << "unknown endpoint";
  f.Pair();
  EXPECT_EQ(f.Send(Frame(Type::kKeepalive), kHost), V{kPong + kHost.String()});
  EXPECT_EQ(f.Send(Frame(Type::kClose), kHost), V{});
  EXPECT_EQ(f.Send(Frame(Type::kKeepalive), kHost), V{});
  EXPECT_EQ(f.Send(Data("x"), kViewer), V{}) << "the host end is gone";
  EXPECT_EQ(f.server.Pairs(), 1u);
  f.Send(Frame(Type::kClose), kViewer);
  EXPECT_EQ(f.server.Pairs(), 0u);
}

TEST(DeskRelayServer, TestSwitches) {
  Fixture f;
  f.Pair();
  f.server.drop_pongs = true;
  EXPECT_EQ(f.Send(Frame(Type::kKeepalive), kHost), V{});
  f.server.drop_pongs = false;
  f.server.repeat_paired = true;
  EXPECT_EQ(f.Send(Frame(Type::kKeepalive), kHost), (V{kPong + kHost.String(), kPaired + kHost.String()}));
  f.server.repeat_paired = false;
  f.server.drop_data = true;
  EXPECT_EQ(f.Send(Data("x"), kHost), V{});
  f.server.drop_data = false;
  f.server.corrupt_data = true;
  std::vector<Outgoing> out = f.server.Handle(Data("ab"), kHost);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].datagram.back(), uint8_t('b' ^ 0xff));
}

TEST(DeskRelayServer, IdlePairsExpireAfterAMinute) {
  Fixture f;
  f.Pair();
  f.clock->Advance(59 * kSecond);
  EXPECT_EQ(f.Send(Frame(Type::kKeepalive), kHost), V{kPong + kHost.String()}) << "heard within the minute";
  f.clock->Advance(60 * kSecond);
  EXPECT_EQ(f.Send(Frame(Type::kKeepalive), kHost), V{});
  EXPECT_EQ(f.server.Pairs(), 0u);
}

TEST(DeskRelayServer, CapsPairsAndRegistrationsPerSource) {
  auto clock = qvtime::FakeClock::New();
  Server s({.clock = clock, .max_pairs = 3});
  for (int i = 0; i < 3; i++) {
    EXPECT_EQ(s.Handle(Reg(1, "t" + std::to_string(i)), netip::AddrPort(netip::MustParseAddr("203.0.113.9"), 100 + i))
                  .size(),
              1u);
  }
  EXPECT_TRUE(s.Handle(Reg(1, "t9"), kHost).empty()) << "a fourth pair";
  EXPECT_EQ(s.Handle(Reg(2, "t0"), kViewer).size(), 3u) << "joining an existing pair is fine";
  Server per({.clock = clock, .max_per_source = 2});
  EXPECT_EQ(per.Handle(Reg(1, "a"), kViewer).size(), 1u);
  EXPECT_EQ(per.Handle(Reg(1, "b"), kViewerMoved).size(), 1u);
  EXPECT_TRUE(per.Handle(Reg(1, "c"), netip::MustParseAddrPort("203.0.113.2:5002")).empty())
      << "third endpoint of 203.0.113.2";
  EXPECT_EQ(per.Handle(Reg(1, "c"), kHost).size(), 1u);
}

TEST(DeskRelayServer, ServesOverUDP) {
  Server server;
  auto pc = netio::ListenUDP(netip::MustParseAddrPort("127.0.0.1:0"));
  ASSERT_TRUE(pc.ok());
  const netip::AddrPort at = (*pc)->LocalAddr().ip;
  ASSERT_FALSE(server.Serve(*pc));
  auto host = *netio::ListenUDP(netip::MustParseAddrPort("127.0.0.1:0"));
  auto viewer = *netio::ListenUDP(netip::MustParseAddrPort("127.0.0.1:0"));
  std::vector<uint8_t> buf(1600);
  auto read_type = [&](netio::PacketConn& c) -> int {
    (void)c.SetReadDeadline(Time::Now().Add(10 * kSecond));
    Result<size_t> n = c.ReadFrom(buf, nullptr);
    return n.ok() && *n >= 8 ? buf[5] : -1;
  };
  ASSERT_TRUE(host->WriteTo(Reg(1, "tk"), at).ok());
  EXPECT_EQ(read_type(*host), 4);
  ASSERT_TRUE(viewer->WriteTo(Reg(2, "tk"), at).ok());
  EXPECT_EQ(read_type(*viewer), 4);
  EXPECT_EQ(read_type(*viewer), 5);
  EXPECT_EQ(read_type(*host), 5);
  ASSERT_TRUE(host->WriteTo(Data("frame"), at).ok());
  EXPECT_EQ(read_type(*viewer), 2);
  server.Close();
}

}  // namespace
}  // namespace halvern::deskrelay
