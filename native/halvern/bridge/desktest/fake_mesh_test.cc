/*
 * Checks the mesh over real sockets: addressing, WhoIs scripts, pumps for streams and datagrams,
 * and send buffers. Tests of delay and cuts give the mesh a fake clock, so pumped data becomes due
 * only when the test advances it, while read deadlines run on real time. A read that times out
 * thus shows that data is still held back. `Connect` builds the usual stream from nodea to nodeb,
 * and `ReadSome` turns a read's result or error into one string to compare.
 */
#include "halvern/bridge/desktest/fake_mesh.h"

#include <memory>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "client/local/local.h"
#include "halvern/bridge/bridge_test_util.h"
#include "net/netio/socket.h"
#include "qvtime/fake_clock.h"

namespace halvern::desktest {
namespace {

using namespace std::chrono_literals;
using bridgetest::WaitUntil;

// Does a single read of at most 256 bytes, so it suits short messages. A failure comes back as
// text, such as "error: EOF", and can be compared like data.
std::string ReadSome(netio::Conn& c) {
  uint8_t buf[256];
  Result<size_t> n = c.Read(buf);
  if (!n.ok()) return "error: " + n.error().Message();
  return std::string(reinterpret_cast<char*>(buf), *n);
}

// A stream from nodea to nodeb's listener on `port`, both ends.
struct Stream {
  // Kept with the connections because the mesh listener closes when its last owner lets go.
  std::shared_ptr<netio::Listener> ln;
  std::shared_ptr<netio::Conn> dialed, accepted;
};

// On a failure it returns what it has so far, so callers must check `accepted` before using the
// stream. One thread is enough: the kernel completes the connection for a listening socket, and
// `Accept` can follow the dial.
Stream Connect(FakeMesh& mesh, std::string_view target, uint16_t port = 47661) {
  Stream s;
  Result<std::shared_ptr<netio::Listener>> ln = mesh.b()->Listen("tcp", ":" + std::to_string(port));
  EXPECT_TRUE(ln.ok()) << ln.error().Message();
  if (!ln.ok()) return s;
  s.ln = *ln;
  Result<std::shared_ptr<netio::Conn>> c =
      mesh.a()->Dial(Background(), "tcp", std::string(target) + ":" + std::to_string(port));
  EXPECT_TRUE(c.ok()) << c.error().Message();
  if (!c.ok()) return s;
  s.dialed = *c;
  Result<std::shared_ptr<netio::Conn>> a = s.ln->Accept();
  EXPECT_TRUE(a.ok());
  if (a.ok()) s.accepted = *a;
  return s;
}

TEST(FakeMesh, NodesLiveOnLoopbackAddressesOfOneMesh) {
  FakeMesh mesh;
  const auto a4 = mesh.a()->addr().As4(), b4 = mesh.b()->addr().As4();
  EXPECT_EQ(a4[0], 127);
  EXPECT_EQ(a4[1], b4[1]);
  EXPECT_EQ(a4[2], b4[2]);
  EXPECT_EQ(a4[3], 1);
  EXPECT_EQ(b4[3], 2);
  EXPECT_EQ(mesh.a()->name(), "nodea");
  EXPECT_EQ(mesh.b()->id(), "nB");
  // The address must be the same by each route: `CorvaneIPs`, `Up` and Status.
  EXPECT_EQ(mesh.b()->CorvaneIPs().first, mesh.b()->addr());
  Result<std::vector<netip::Addr>> up = mesh.b()->Up(Background());
  ASSERT_TRUE(up.ok());
  EXPECT_EQ(*up, std::vector<netip::Addr>{mesh.b()->addr()});
  Result<ipnstate::Status> st = mesh.a()->Status(Background());
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(st->Self->ID.str(), "nA");
  EXPECT_EQ((*st->Self->CorvaneIPs)[0], mesh.a()->addr());
}

// Programs running side by side draw their blocks apart, or their nodes'
// fixed ports would meet; meshes alive at once stand in for them (with
// independent draws, 400 of them share a block more often than not).
TEST(FakeMesh, MeshesAliveAtOnceNeverShareALoopbackBlock) {
  std::vector<std::unique_ptr<FakeMesh>> meshes;
  std::set<std::pair<uint8_t, uint8_t>> blocks;
  // All meshes stay in the vector, so their claims are held together. Independent draws of 400
  // from 64516 blocks make 79800 pairs, about 1.2 expected matches, and so a repeat in roughly 7
  // runs of 10.
  for (int i = 0; i < 400; ++i) {
    meshes.push_back(std::make_unique<FakeMesh>());
    const auto a4 = meshes.back()->a()->addr().As4();
    EXPECT_TRUE(blocks.insert({a4[1], a4[2]}).second) << "mesh " << i << " drew 127." << int(a4[1]) << "." << int(a4[2]);
  }
}

TEST(FakeMesh, DialLeavesFromTheDialersAddress) {
  FakeMesh mesh;
  // Three spellings of one node: short name, address, and mesh name without the final dot.
  for (const std::string& target : {std::string("nodeb"), mesh.b()->addr().String(), std::string("nodeb.corv.test")}) {
    Stream s = Connect(mesh, target);
    ASSERT_TRUE(s.accepted) << target;
    EXPECT_EQ(s.accepted->RemoteAddr().ip.addr(), mesh.a()->addr()) << target;
    EXPECT_EQ(s.accepted->LocalAddr().ip, netip::AddrPort(mesh.b()->addr(), 47661));
    EXPECT_EQ(mesh.b()->ListenAddr(47661), mesh.b()->addr().String() + ":47661");
    ASSERT_TRUE(s.dialed->Write(std::string_view("hello")).ok());
    EXPECT_EQ(ReadSome(*s.accepted), "hello");
    ASSERT_TRUE(s.accepted->Write(std::string_view("back")).ok());
    EXPECT_EQ(ReadSome(*s.dialed), "back");
    // An Error tests true when it is set, so ASSERT_FALSE here demands success. Only the writing
    // side is closed, which the far end reads as EOF.
    ASSERT_FALSE(s.dialed->CloseWrite());
    EXPECT_EQ(ReadSome(*s.accepted), "error: EOF");
    // The next pass listens on the same port, so it has to be free again; the node must also stop
    // reporting it.
    ASSERT_FALSE(s.ln->Close());
    EXPECT_EQ(mesh.b()->ListenAddr(47661), "");
  }
}

TEST(FakeMesh, WhoIsKnowsNodesByAddressAndFollowsItsScript) {
  FakeMesh mesh;
  // Nothing is bound to port 40000; WhoIs goes by the address alone.
  const std::string a_addr = mesh.a()->addr().String() + ":40000";
  mesh.a()->SetTags({"tag:desk"});
  Result<apitype::WhoIsResponse> who = mesh.b()->WhoIs(Background(), a_addr);
  ASSERT_TRUE(who.ok());
  EXPECT_EQ(who->Node->StableID.str(), "nA");
  EXPECT_EQ(who->Node->Name, "nodea.corv.test.");
  EXPECT_EQ((*who->Node->Tags)[0], "tag:desk");
  EXPECT_EQ(who->UserProfile->LoginName, "owner@corv.test");

  corvcfg::UserProfile guest;
  guest.ID = corvcfg::UserID(9);
  guest.LoginName = "guest@corv.test";
  mesh.a()->SetUser(guest);
  EXPECT_EQ(mesh.b()->WhoIs(Background(), a_addr)->UserProfile->LoginName, "guest@corv.test");
  // The new user must show in nodea's own Status as well as in what others learn by WhoIs.
  EXPECT_EQ(mesh.a()->Status(Background())->Self->UserID, corvcfg::UserID(9));

  Result<apitype::WhoIsResponse> stranger = mesh.b()->WhoIs(Background(), "127.0.0.1:5000");
  ASSERT_FALSE(stranger.ok());
  EXPECT_EQ(stranger.error(), local::ErrPeerNotFound());

  mesh.a()->SetWhoIs(WhoIsMode::kError, Error::New("boom"));
  EXPECT_EQ(mesh.b()->WhoIs(Background(), a_addr).error().Message(), "boom");
  mesh.a()->SetWhoIs(WhoIsMode::kEmpty);
  Result<apitype::WhoIsResponse> empty = mesh.b()->WhoIs(Background(), a_addr);
  ASSERT_TRUE(empty.ok());
  EXPECT_FALSE(empty->Node.has_value());

  // Held: until the asker gives up, or until released.
  mesh.a()->SetWhoIs(WhoIsMode::kHeld);
  auto [ctx, cancel] = WithCancel(Background());
  Task giver = Go("cancel", [&, cancel = cancel] {
    std::this_thread::sleep_for(20ms);
    cancel();
  });
  // nodea is not released yet, so only the cancelled context can end this wait.
  EXPECT_FALSE(mesh.b()->WhoIs(ctx, a_addr).ok());
  giver.Join();
  Task releaser = Go("release", [&] {
    std::this_thread::sleep_for(20ms);
    mesh.a()->ReleaseWhoIs();
  });
  // The background context does not end, so an answer here can only come from the release.
  Result<apitype::WhoIsResponse> late = mesh.b()->WhoIs(Background(), a_addr);
  releaser.Join();
  ASSERT_TRUE(late.ok());
  EXPECT_EQ(late->Node->StableID.str(), "nA");
  // Seven questions went to nodeb: the first, the guest, the stranger, the error, the empty answer
  // and the two held ones. Those that failed count as well.
  EXPECT_EQ(mesh.b()->Api([](bridgetest::FakeApi& api) { return api.whois_asked.size(); }), 7u);
}

TEST(FakeMesh, OutsideProgramsBypassThePumps) {
  auto clock = qvtime::FakeClock::New();
  FakeMesh mesh(clock);
  // With this direction cut and the clock standing still, a byte can arrive below only if it
  // bypasses the pump.
  mesh.Link(*mesh.a(), *mesh.b())->Set({.cut = true});
  Result<std::shared_ptr<netio::Listener>> ln = mesh.b()->Listen("tcp", ":47661");
  ASSERT_TRUE(ln.ok());
  Result<netip::AddrPort> at = netip::ParseAddrPort(FakeMesh::ListenAddr(*mesh.b(), 47661));
  ASSERT_TRUE(at.ok());
  Result<std::shared_ptr<netio::Conn>> outside = netio::DialTCP(Background(), *at);
  ASSERT_TRUE(outside.ok());
  Result<std::shared_ptr<netio::Conn>> c = (*ln)->Accept();
  ASSERT_TRUE(c.ok());
  // The plain dial is not bound to a node's address, so the acceptor sees a caller that is no node
  // and wraps nothing.
  EXPECT_FALSE(mesh.At((*c)->RemoteAddr().ip.addr()));
  ASSERT_TRUE((*outside)->Write(std::string_view("x")).ok());
  EXPECT_EQ(ReadSome(**c), "x");
}

TEST(FakeMesh, StreamsWaitOutTheLinkAndStallWhileCut) {
  auto clock = qvtime::FakeClock::New();
  FakeMesh mesh(clock);
  std::shared_ptr<Pump> ab = mesh.Link(*mesh.a(), *mesh.b());
  // Set before the stream exists; `Link` returns the same pump when `Dial` asks for this
  // direction.
  ab->Set({.delay = 50ms});
  Stream s = Connect(mesh, "nodeb");
  ASSERT_TRUE(s.accepted);
  ASSERT_TRUE(s.dialed->Write(std::string_view("late")).ok());
  // Not before the delay: the read times out.
  ASSERT_FALSE(s.accepted->SetReadDeadline(Time::Now().Add(50ms)));
  EXPECT_EQ(ReadSome(*s.accepted), "error: i/o timeout");
  // A zero time removes the deadline, so the next read waits as long as it must.
  ASSERT_FALSE(s.accepted->SetReadDeadline(Time()));
  // Exactly the delay is enough: data written at clock time 0 is due at 50ms.
  clock->Advance(50ms);
  EXPECT_EQ(ReadSome(*s.accepted), "late");

  // The other direction has its own pump, here without delay.
  ASSERT_TRUE(s.accepted->Write(std::string_view("now")).ok());
  EXPECT_EQ(ReadSome(*s.dialed), "now");

  ab->Set({.cut = true});
  ASSERT_TRUE(s.dialed->Write(std::string_view("held")).ok());
  // A whole second passes on the fake clock, which shows that a cut holds data however late it is,
  // unlike a delay.
  clock->Advance(1s);
  ASSERT_FALSE(s.accepted->SetReadDeadline(Time::Now().Add(50ms)));
  EXPECT_EQ(ReadSome(*s.accepted), "error: i/o timeout");
  ASSERT_FALSE(s.accepted->SetReadDeadline(Time()));
  // Lifting the cut is enough to deliver what was written during it; the clock is not moved again.
  ab->Set({});
  EXPECT_EQ(ReadSome(*s.accepted), "held");
  ASSERT_FALSE(s.dialed->Close());
  EXPECT_EQ(ReadSome(*s.accepted), "error: EOF");
}

TEST(FakeMesh, DatagramsCrossTheLinkFromTheSendersAddress) {
  auto clock = qvtime::FakeClock::New();
  FakeMesh mesh(clock);
  mesh.Link(*mesh.a(), *mesh.b())->Set({.delay = 30ms});
  // Port 0 lets the kernel choose. One node gives an empty host and the other its own address, and
  // both forms must be accepted.
  Result<std::shared_ptr<netio::PacketConn>> pa = mesh.a()->ListenMeshPacket("udp4", ":0");
  Result<std::shared_ptr<netio::PacketConn>> pb = mesh.b()->ListenMeshPacket("udp4", mesh.b()->addr().String() + ":0");
  ASSERT_TRUE(pa.ok() && pb.ok());
  const netip::AddrPort to = (*pb)->LocalAddr().ip;
  EXPECT_EQ(to.addr(), mesh.b()->addr());
  ASSERT_TRUE((*pa)->WriteTo(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>("dg"), 2), to).ok());
  uint8_t buf[16];
  netip::AddrPort from;
  ASSERT_FALSE((*pb)->SetReadDeadline(Time::Now().Add(50ms)));
  // The delay has not passed on the fake clock, so this read runs into its real 50ms deadline.
  EXPECT_FALSE((*pb)->ReadFrom(buf, &from).ok());
  clock->Advance(30ms);
  // Ten real seconds are only an upper limit for the datagram to come through once it is due.
  ASSERT_FALSE((*pb)->SetReadDeadline(Time::Now().Add(10s)));
  Result<size_t> n = (*pb)->ReadFrom(buf, &from);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), *n), "dg");
  // The sender's port must match too, so a reply to `from` would reach nodea's socket.
  EXPECT_EQ(from, (*pa)->LocalAddr().ip);
  EXPECT_EQ(from.addr(), mesh.a()->addr());
  EXPECT_FALSE(mesh.a()->ListenMeshPacket("udp4", "127.0.0.1:0").ok());
}

TEST(FakeMesh, SendBufferFunctionSetsTheListenersBuffer) {
  FakeMesh mesh;
  // Must be installed before `Listen`, which reads the function when it opens the socket.
  mesh.b()->SetTCPSendBufferForPort([](uint16_t port) -> int64_t { return port == 47662 ? 131072 : 0; });
  EXPECT_EQ(mesh.b()->SendBufferFor(47662), 131072);
  EXPECT_EQ(mesh.b()->SendBufferFor(47661), 0);
  Result<std::shared_ptr<netio::Listener>> video = mesh.b()->Listen("tcp", ":47662");
  Result<std::shared_ptr<netio::Listener>> ctl = mesh.b()->Listen("tcp", ":47661");
  ASSERT_TRUE(video.ok() && ctl.ok());
  // The kernel reports twice the size asked for.
  EXPECT_EQ(mesh.b()->AppliedSendBuffer(47662), 2 * 131072);
  // Zero means that the function asked for nothing on this port, not that the socket has no
  // buffer.
  EXPECT_EQ(mesh.b()->AppliedSendBuffer(47661), 0);
  // A port taken is refused.
  EXPECT_FALSE(mesh.b()->Listen("tcp", ":47662").ok());
}

}  // namespace
}  // namespace halvern::desktest
