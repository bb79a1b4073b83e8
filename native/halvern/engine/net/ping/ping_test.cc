// The pinger's bookkeeping over in-memory ICMP sockets; the real sockets are
// exercised in ping_interop_test.cc.
#include "net/ping/ping.h"

#include <gtest/gtest.h>

#include <atomic>

#include "base/mutex.h"
#include "base/sprintf.h"

namespace halvern::ping {
namespace {

using Bytes = std::vector<uint8_t>;

// An ICMP socket whose peer is the test: it sees every message written and
// hands the pinger what the test injects.
class FakeSocket final : public netio::PacketConn {
 public:
  explicit FakeSocket(bool echo) : echo_(echo) {}

  Result<size_t> ReadFrom(std::span<uint8_t> buf, netip::AddrPort*) override {
    Bytes m;
    bool ok = false;
    if (Select(Recv(inbox_, &m, &ok), Recv(closed_)) == 1) return netio::ErrClosed();
    const size_t n = std::min(buf.size(), m.size());
    std::copy_n(m.begin(), n, buf.begin());
    return n;
  }
  Result<size_t> WriteTo(std::span<const uint8_t> buf, const netip::AddrPort&) override {
    Bytes m(buf.begin(), buf.end());
    if (echo_) Inject(Reply(m));
    written.Send(std::move(m));
    return buf.size();
  }
  Error Close() override {
    if (closing_.exchange(true)) return netio::ErrClosed();
    closed_.Close();
    return Error();
  }
  Error SetReadDeadline(Time) override { return Error(); }
  Error SetWriteDeadline(Time) override { return Error(); }
  netio::Addr LocalAddr() const override { return {}; }

  void Inject(Bytes m) { inbox_.Send(std::move(m)); }

  // The reply a well-behaved peer gives to an echo request.
  static Bytes Reply(Bytes request) {
    request[0] = request[0] == 8 ? 0 : 129;
    return request;
  }

  Chan<Bytes> written{64};

 private:
  const bool echo_;
  Chan<Bytes> inbox_{64};
  DoneChan closed_{0};
  std::atomic<bool> closing_{false};
};

class FakeListener final : public ListenPacketer {
 public:
  explicit FakeListener(bool echo) : echo_(echo) {}
  Result<std::shared_ptr<netio::PacketConn>> ListenPacket(const Context&, std::string_view network,
                                                          std::string_view) override {
    auto s = std::make_shared<FakeSocket>(echo_);
    kinds.Send(std::string(network));
    opened.Send(s);
    return std::shared_ptr<netio::PacketConn>(s);
  }

  // Every socket opened, in order, and its kind.
  Chan<std::shared_ptr<FakeSocket>> opened{16};
  Chan<std::string> kinds{16};

 private:
  const bool echo_;
};

uint16_t SeqOf(const Bytes& m) { return static_cast<uint16_t>(m[6] << 8 | m[7]); }

const Bytes kData = {1, 2, 3, 4};

class PingerTest : public ::testing::Test {
 protected:
  void Make(bool echo) {
    lp_ = std::make_shared<FakeListener>(echo);
    pinger_ = Pinger::New(Background(), logger::FromLines([this](std::string_view l) {
                            MutexLock lk(log_mu_);
                            log_.emplace_back(l);
                          }),
                          lp_);
    pinger_->verbose = true;
  }
  bool Logged(std::string_view line) {
    MutexLock lk(log_mu_);
    return std::find(log_.begin(), log_.end(), line) != log_.end();
  }
  // Starts a Send on its own task; its result arrives on the returned queue.
  Chan<Result<Duration>> SendAsync(Context ctx, std::string dest) {
    Chan<Result<Duration>> done(1);
    tasks_.push_back(Go("send", [this, ctx, dest, done] { done.Send(pinger_->Send(ctx, dest, kData)); }));
    return done;
  }

  // Destroyed bottom-up: the pinger closes (failing any waiting Send)
  // before the send tasks are joined and the log goes.
  Mutex log_mu_;
  std::vector<std::string> log_ HV_GUARDED_BY(log_mu_);
  std::vector<Task> tasks_;
  std::shared_ptr<FakeListener> lp_;
  std::unique_ptr<Pinger> pinger_;
};

TEST_F(PingerTest, SequenceStartsAtOneAndWrapsToZero) {
  Make(/*echo=*/true);
  ASSERT_TRUE(pinger_->Send(Background(), "192.0.2.1", kData).ok());
  auto sock = lp_->opened.Recv();
  EXPECT_EQ(SeqOf(sock->written.Recv()), 1);
  // A destination that does not parse still takes a number, without sending.
  for (int i = 2; i <= 65535; i++) ASSERT_FALSE(pinger_->Send(Background(), "bogus", kData).ok());
  ASSERT_TRUE(pinger_->Send(Background(), "192.0.2.1", kData).ok());
  EXPECT_EQ(SeqOf(sock->written.Recv()), 0);
  EXPECT_EQ(sock->written.Len(), 0u);
}

TEST_F(PingerTest, ReplyWithOtherDataIsIgnored) {
  Make(/*echo=*/false);
  auto done = SendAsync(Background(), "192.0.2.1");
  auto sock = lp_->opened.Recv();
  const Bytes req = sock->written.Recv();
  Bytes bad = FakeSocket::Reply(req);
  ASSERT_EQ(bad.size(), 8 + kData.size());
  bad[8] ^= 0xFF;
  sock->Inject(bad);
  sock->Inject(FakeSocket::Reply(req));
  EXPECT_TRUE(done.Recv().ok());
  EXPECT_TRUE(Logged("handleResponse: got response for Seq 1 with mismatched data"));
}

TEST_F(PingerTest, ReplyWithOtherIdentifierIsDropped) {
  Make(/*echo=*/false);
  auto done = SendAsync(Background(), "2001:db8::1");
  auto sock = lp_->opened.Recv();
  const Bytes req = sock->written.Recv();
  Bytes other = FakeSocket::Reply(req);
  other[5] ^= 0x01;
  sock->Inject(other);
  sock->Inject(FakeSocket::Reply(req));
  EXPECT_TRUE(done.Recv().ok());
  EXPECT_TRUE(Logged(Sprintf("handleResponse: wanted ID=%d; got %d", pinger_->id(), pinger_->id() ^ 1)));
}

TEST_F(PingerTest, CloseFailsWaitingSend) {
  Make(/*echo=*/false);
  auto done = SendAsync(Background(), "192.0.2.1");
  (void)lp_->opened.Recv()->written.Recv();
  EXPECT_FALSE(pinger_->Close());
  EXPECT_EQ(done.Recv().error(), netio::ErrClosed());
  EXPECT_EQ(pinger_->Send(Background(), "192.0.2.1", kData).error(), netio::ErrClosed());
}

// The caller that opened the socket gives up; its entry goes, the socket
// stays for the next caller, and the late reply is dropped.
TEST_F(PingerTest, GivenUpSendLeavesNoEntryAndKeepsTheSocket) {
  Make(/*echo=*/false);
  auto [ctx, cancel] = WithCancel(Background());
  auto done = SendAsync(ctx, "192.0.2.1");
  auto sock = lp_->opened.Recv();
  const Bytes first = sock->written.Recv();
  cancel();
  EXPECT_EQ(done.Recv().error(), ErrContextCanceled());
  EXPECT_EQ(pinger_->OutstandingForTest(), 0u);

  sock->Inject(FakeSocket::Reply(first));
  auto again = SendAsync(Background(), "192.0.2.1");
  sock->Inject(FakeSocket::Reply(sock->written.Recv()));
  EXPECT_TRUE(again.Recv().ok());
  EXPECT_TRUE(Logged("handleResponse: got response for unknown Seq 1"));
  EXPECT_EQ(lp_->opened.Len(), 0u);
  EXPECT_EQ(pinger_->OutstandingForTest(), 0u);
}

TEST_F(PingerTest, OneSocketPerKind) {
  Make(/*echo=*/true);
  auto a = SendAsync(Background(), "192.0.2.1");
  auto b = SendAsync(Background(), "192.0.2.2");
  EXPECT_TRUE(a.Recv().ok());
  EXPECT_TRUE(b.Recv().ok());
  EXPECT_TRUE(pinger_->Send(Background(), "2001:db8::1", kData).ok());
  EXPECT_EQ(lp_->kinds.Recv(), "ip4:icmp");
  EXPECT_EQ(lp_->kinds.Recv(), "ip6:icmp");
  EXPECT_EQ(lp_->kinds.Len(), 0u);
}

TEST_F(PingerTest, DestinationMustBeABareAddress) {
  Make(/*echo=*/true);
  for (const char* dest : {"192.0.2.1:80", "[2001:db8::1]:80", "example.com", ""}) {
    EXPECT_FALSE(pinger_->Send(Background(), dest, kData).ok()) << dest;
  }
  EXPECT_EQ(lp_->opened.Len(), 0u);
}

}  // namespace
}  // namespace halvern::ping
