// dig and kdig against a loopback front that hands every query to the
// forwarder, with dnsmasq upstream.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/check.h"
#include "net/dns/resolver/forwarder_test_util.h"
#include "platform/nstest/nstest.h"

namespace halvern::resolver {
namespace {

using fwdtest::Bytes;

// Answers UDP and TCP clients on one loopback port through the forwarder.
class Front {
 public:
  // Binds both sockets before either thread starts, so the threads see udp_, tcp_ and port_ in
  // their final state.
  explicit Front(std::shared_ptr<forwarder> fwd) : fwd_(std::move(fwd)) {
    // The TCP twin of a free UDP port may be taken by another process.
    for (int attempt = 0; attempt < 100 && !tcp_; attempt++) {
      // Port 0 lets the system choose. The TCP listener then has to take that same number, because
      // dig uses one -p value for UDP and for its retry over TCP. If TCP fails, the UDP socket is
      // closed and a new pair is tried.
      udp_ = *netio::ListenUDP(netip::MustParseAddrPort("127.0.0.1:0"));
      port_ = udp_->LocalAddr().ip.port();
      Result<std::shared_ptr<netio::Listener>> tcp =
          netio::ListenTCP(netip::AddrPort(netip::MustParseAddr("127.0.0.1"), port_));
      if (tcp.ok()) {
        tcp_ = *tcp;
      } else {
        (void)udp_->Close();
      }
    }
    HV_CHECK(tcp_ != nullptr, "no loopback port free for both UDP and TCP");
    udpThread_ = std::thread([this] { serveUDP(); });
    tcpThread_ = std::thread([this] { serveTCP(); });
  }
  // Closing the sockets makes the blocked ReadFrom and Accept fail, which ends the loops. The
  // joins must come after that, or they would wait forever, and before the members the threads use
  // are destroyed.
  ~Front() {
    udp_->Close();
    tcp_->Close();
    udpThread_.join();
    tcpThread_.join();
  }
  uint16_t port() const { return port_; }

 private:
  // Sends one query through the forwarder and waits for the answer. The family tells the forwarder
  // how the client asked, which decides whether a large answer has to be truncated.
  Result<packet> forward(Bytes q, const std::string& family, netip::AddrPort from) {
    auto [ctx, cancel] = WithTimeout(Background(), 10 * kSecond);
    // Room for one packet lets the answer be stored during the call below, before this thread
    // reaches Recv.
    Chan<packet> out(1);
    Error err = fwd_->forwardWithDestChan(ctx, packet{std::move(q), family, from}, out);
    cancel();
    if (err) return err;
    return out.Recv();
  }

  void serveUDP() {
    // Larger than any UDP payload, so no query is cut short.
    Bytes buf(65536);
    for (;;) {
      netip::AddrPort from;
      Result<size_t> n = udp_->ReadFrom(buf, &from);
      if (!n.ok()) return;
      // A failed forward sends nothing back, and the client sees a timeout.
      if (Result<packet> p = forward(Bytes(buf.begin(), buf.begin() + *n), "udp", from); p.ok()) {
        (void)udp_->WriteTo(p->bs, from);
      }
    }
  }

  void serveTCP() {
    for (;;) {
      Result<std::shared_ptr<netio::Conn>> c = tcp_->Accept();
      if (!c.ok()) return;
      // DNS over TCP puts a two-byte big-endian length before each message: 0x01 0x2c announces
      // 300 bytes.
      uint8_t len[2];
      // A client that leaves early ends only its own turn; the loop goes on to the next
      // connection.
      if (netio::ReadFull(**c, len)) continue;
      Bytes q(size_t{len[0]} << 8 | len[1]);
      if (netio::ReadFull(**c, q)) continue;
      // One query is answered per connection and clients are served one after another, which is
      // enough for tools that run in sequence.
      if (Result<packet> p = forward(q, "tcp", (*c)->RemoteAddr().ip); p.ok()) {
        // The reply needs the same length prefix, written in one buffer with the message so that
        // both go out in a single Write.
        Bytes msg = {static_cast<uint8_t>(p->bs.size() >> 8), static_cast<uint8_t>(p->bs.size())};
        msg.insert(msg.end(), p->bs.begin(), p->bs.end());
        (void)(*c)->Write(std::span<const uint8_t>(msg));
      }
      (*c)->Close();
    }
  }

  std::shared_ptr<forwarder> fwd_;
  std::shared_ptr<netio::PacketConn> udp_;
  std::shared_ptr<netio::Listener> tcp_;
  uint16_t port_ = 0;
  std::thread udpThread_, tcpThread_;
};

using DigTest = fwdtest::ForwarderTest;

// Runs the real client tools against Front, so that the forwarder's answers are judged by
// independent DNS implementations over UDP and TCP, with and without EDNS.
TEST_F(DigTest, DigAndKdig) {
  for (const char* tool : {"/usr/sbin/dnsmasq", "/usr/bin/dig", "/usr/bin/kdig"}) {
    if (!std::filesystem::exists(tool)) GTEST_SKIP() << tool << " is not installed (scripts/setup installs it)";
  }
  const uint16_t upPort = nstest::FreeLoopbackPort();
  Result<nstest::Process> dnsmasq = nstest::Process::Start(fwdtest::dnsmasq(upPort).argv);
  ASSERT_TRUE(dnsmasq.ok()) << dnsmasq.error().Message();
  const std::string upAddr = "127.0.0.1:" + std::to_string(upPort);
  // Starts as an error so that the loop below runs at least once.
  Result<Bytes> up = Error::New("not tried");
  // dnsmasq needs a moment to bind its port. Up to 100 tries of at most 200 ms each wait for it
  // without a fixed sleep.
  for (int i = 0; i < 100 && !up.ok(); i++) up = sendOne(upAddr, fwdtest::makeQuery(1, "a.test."), "udp", kSecond / 5);
  ASSERT_TRUE(up.ok()) << up.error().Message();
  // The root suffix matches every name, so all queries go to dnsmasq.
  fwd_->setRoutes({{dnsname::FQDN("."), {fwdtest::res(upAddr)}}}, true);

  Front front(fwd_);
  const std::string at = "@127.0.0.1", port = std::to_string(front.port());
  struct Case {
    std::vector<std::string> argv;
    std::string want;
  };
  const std::string big = fwdtest::kBigText + "3";
  // "+ignore" stops the tool from repeating a truncated query over TCP, which leaves the tc flag
  // visible. With a 1232-byte EDNS buffer the same TXT answer has to fit in one UDP reply.
  const Case cases[] = {
      {{"dig", at, "-p", port, "+short", "a.test"}, "192.0.2.7"},
      {{"dig", at, "-p", port, "+short", "+tcp", "a.test"}, "192.0.2.7"},
      // Above 512 bytes without EDNS: truncated over UDP, then dig asks over TCP.
      {{"dig", at, "-p", port, "+noedns", "big.test", "TXT"}, big},
      {{"dig", at, "-p", port, "+bufsize=1232", "+ignore", "big.test", "TXT"}, big},
      {{"dig", at, "-p", port, "+noedns", "+ignore", "big.test", "TXT"}, "flags: qr aa tc rd"},
      {{"kdig", at, "-p", port, "+short", "a.test"}, "192.0.2.7"},
      {{"kdig", at, "-p", port, "+tcp", "big.test", "TXT"}, big},
      {{"kdig", at, "-p", port, "+noedns", "+ignore", "big.test", "TXT"}, "Flags: qr aa tc"},
      {{"kdig", at, "-p", port, "+bufsize=1232", "big.test", "TXT"}, big},
  };
  for (const Case& c : cases) {
    std::string out;
    Error err = nstest::Run(c.argv, &out);
    ASSERT_FALSE(err) << c.argv[0] << " " << c.argv.back() << ": " << err.Message();
    // A substring match, because the full output also holds ids and timings that differ from run
    // to run.
    EXPECT_NE(out.find(c.want), std::string::npos) << out;
  }
}

}  // namespace
}  // namespace halvern::resolver
