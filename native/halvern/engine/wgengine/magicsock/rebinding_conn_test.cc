/*
 * Exercises RebindingUDPConn over real loopback sockets: which ports a bind tries, and what reads,
 * writes and socket options do when the socket is replaced or closed. The fixture supplies bind
 * options, a one-datagram reader and a peer socket that sends to the connection or receives from
 * it. Tests that block in a read run it on a second thread, which is joined before its result is
 * looked at. Bind, Close and the write calls return an Error that is true on failure, so
 * ASSERT_FALSE means success.
 */
#include "wgengine/magicsock/rebinding_conn.h"

#include <gtest/gtest.h>
#include <netinet/in.h>

#include <thread>

#include "net/netio/conn.h"
#include "net/netio/socket.h"

namespace halvern::magicsock {
namespace {

// Order matters because ports are tried front to back: the preferred one, then the current one if
// it is kept, then 0 for any free port. With preferred 50000, current 5000 and keep set, the list
// is 50000, 5000, 0. Zeros and repeats collapse, so 50000 twice gives 50000, 0.
TEST(CandidatePortsTest, KeepAndDropOrder) {
  struct Case {
    uint16_t preferred, current;
    bool keep;
    std::vector<uint16_t> want;
  } cases[] = {
      {0, 0, true, {0}},
      {0, 5000, true, {5000, 0}},
      {0, 5000, false, {0}},
      {50000, 50000, true, {50000, 0}},
      {50000, 5000, true, {50000, 5000, 0}},
      {50000, 0, true, {50000, 0}},  // a placeholder's port is 0
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CandidatePorts(c.preferred, c.current, c.keep), c.want) << c.preferred << " " << c.current;
  }
}

class RebindingUDPConnTest : public ::testing::Test {
 protected:
  RebindingUDPConn::BindOptions Opts(std::vector<uint16_t> ports, bool df = false) {
    RebindingUDPConn::BindOptions o;
    o.ports = std::move(ports);
    o.logf = logger::Discard;
    o.dont_fragment = df;
    return o;
  }
  netip::AddrPort Loopback(uint16_t port) { return netip::AddrPort(netip::MustParseAddr("127.0.0.1"), port); }

  // Reads one datagram's bytes.
  Result<std::string> ReadOne(RebindingUDPConn& c) {
    // Larger than any UDP payload, so a datagram is never cut short here.
    std::vector<uint8_t> buf(65536);
    wireguard::RecvPacket p{buf.data(), buf.size()};
    netip::AddrPort from;
    HV_ASSIGN_OR_RETURN(size_t n, c.ReadBatch({&p, 1}, {&from, 1}));
    if (n != 1) return Error::New("not one datagram");
    // The bytes are copied into the string before buf goes away, starting at the offset the
    // connection reported.
    return std::string(reinterpret_cast<char*>(p.data + p.offset), p.size);
  }

  std::shared_ptr<netio::PacketConn> peer_ = *netio::ListenUDP(Loopback(0));
};

// The reader is started before the bind replaces the socket and must come
// back with what arrives on the new one, whichever of the two it waited on.
TEST_F(RebindingUDPConnTest, ReaderAcrossRebindGetsDataFromNewSocket) {
  RebindingUDPConn c(AF_INET);
  ASSERT_FALSE(c.Bind(Opts({0})));
  Result<std::string> got = Error::New("no read");
  // No handshake tells whether the reader is already blocked when the second Bind runs; either
  // order has to pass. The datagram waits in the new socket's receive buffer until the reader gets
  // there.
  std::thread reader([&] { got = ReadOne(c); });
  ASSERT_FALSE(c.Bind(Opts({0})));
  ASSERT_NE(c.Port(), 0);
  std::string msg = "after rebind";
  ASSERT_TRUE(peer_->WriteTo({reinterpret_cast<const uint8_t*>(msg.data()), msg.size()}, Loopback(c.Port())).ok());
  reader.join();
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(*got, msg);
  // Close ends a blocked read with an error instead.
  std::thread closed_reader([&] { got = ReadOne(c); });
  c.Close();
  closed_reader.join();
  EXPECT_FALSE(got.ok());
  EXPECT_EQ(c.Port(), 0);
}

// A rebind that keeps the port must not find it still held by the old
// socket, which a waiting reader keeps open until it wakes.
TEST_F(RebindingUDPConnTest, RebindKeepsThePortWhileAReaderWaits) {
  RebindingUDPConn c(AF_INET);
  ASSERT_FALSE(c.Bind(Opts({0})));
  const uint16_t port = c.Port();
  Result<std::string> got = Error::New("no read");
  std::thread reader([&] { got = ReadOne(c); });
  int failed = 0;
  for (int i = 0; i < 200; i++) {
    // Counts failures instead of stopping at the first, because an early return would destroy a
    // thread that is still joinable and end the process.
    failed += bool(c.Bind(Opts({port})));
    std::this_thread::yield();  // lets the reader move to the new socket, or not
  }
  EXPECT_EQ(failed, 0) << "rebinds of 200 that found the port taken";
  std::string msg = "same port";
  if (failed) c.Close();  // the reader waits on a placeholder
  EXPECT_TRUE(peer_->WriteTo({reinterpret_cast<const uint8_t*>(msg.data()), msg.size()}, Loopback(port)).ok());
  reader.join();
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(*got, msg);
}

TEST_F(RebindingUDPConnTest, DontFragmentSurvivesRebind) {
  RebindingUDPConn c(AF_INET);
  ASSERT_FALSE(c.Bind(Opts({0}, true)));
  EXPECT_TRUE(*c.DontFragment());
  // The port in use is asked for first, with 0 as the fallback, so the option is checked on a
  // replaced socket.
  ASSERT_FALSE(c.Bind(Opts({c.Port(), 0}, true)));
  EXPECT_TRUE(*c.DontFragment());
  ASSERT_FALSE(c.SetDontFragment(false));
  EXPECT_FALSE(*c.DontFragment());
}

TEST_F(RebindingUDPConnTest, BusyPreferredPortFallsBackToAny) {
  RebindingUDPConn a(AF_INET), b(AF_INET);
  ASSERT_FALSE(a.Bind(Opts({0})));
  // a still holds its port, so this bind has to move on to the 0 entry.
  ASSERT_FALSE(b.Bind(Opts({a.Port(), 0})));
  EXPECT_NE(b.Port(), 0);
  EXPECT_NE(b.Port(), a.Port());
}

TEST_F(RebindingUDPConnTest, WireGuardBatchFramesByVNI) {
  RebindingUDPConn c(AF_INET);
  ASSERT_FALSE(c.Bind(Opts({0})));
  netip::AddrPort to = Loopback(peer_->LocalAddr().ip.port());
  // Eight filler bytes reserve room for the header; the payload is the two bytes after them.
  std::vector<uint8_t> buf = {0xee, 0xee, 0xee, 0xee, 0xee, 0xee, 0xee, 0xee, 'w', 'g'};
  std::span<const uint8_t> bufs[] = {buf};
  EpAddr direct{to, {}};
  EXPECT_TRUE(c.WriteWireGuardBatchTo(bufs, direct, 0));  // the header's room is required

  ASSERT_FALSE(c.WriteWireGuardBatchTo(bufs, direct, 8));
  std::vector<uint8_t> in(64);
  netip::AddrPort from;
  auto n = peer_->ReadFrom(in, &from);
  ASSERT_TRUE(n.ok());
  // A direct address has no VNI, so sending starts at offset 8 and the filler stays off the wire.
  EXPECT_EQ(std::vector<uint8_t>(in.begin(), in.begin() + *n), (std::vector<uint8_t>{'w', 'g'}));

  EpAddr relayed{to, {}};
  // The VNI appears most significant byte first in bytes 4 to 6, so 0x010203 arrives as 1, 2, 3.
  // The header takes the place of all eight filler bytes.
  relayed.vni.Set(0x010203);
  ASSERT_FALSE(c.WriteWireGuardBatchTo(bufs, relayed, 8));
  n = peer_->ReadFrom(in, &from);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(std::vector<uint8_t>(in.begin(), in.begin() + *n),
            (std::vector<uint8_t>{0, 0, 0x7A, 0x12, 1, 2, 3, 0, 'w', 'g'}));
}

TEST_F(RebindingUDPConnTest, PlaceholderSwallowsWritesAndBlocksReadsUntilClose) {
  RebindingUDPConn c(AF_INET);
  EXPECT_TRUE(Is(c.Close(), ErrNilPConn()));
  c.BindPlaceholder();
  EXPECT_EQ(c.Port(), 0);
  std::vector<uint8_t> b = {1};
  // The write reports success although there is no socket to carry it.
  EXPECT_FALSE(c.WriteTo(b, Loopback(9)));
  EXPECT_TRUE(Is(c.DontFragment().error(), ErrUnsupportedConnType()));
  // Starts out as a success, so the last check can pass only if the reader stored an error.
  Result<std::string> got = std::string();
  std::thread reader([&] { got = ReadOne(c); });
  c.Close();
  reader.join();
  EXPECT_TRUE(Is(got.error(), netio::ErrClosed()));
}

}  // namespace
}  // namespace halvern::magicsock
