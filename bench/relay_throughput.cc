// Packets through our relay server over TLS on loopback, beside a reference
// measured in the same run: the same bytes over two TLS connections joined
// by a minimal forwarder (decrypt, copy, encrypt), the least any relay must
// do. Each iteration moves 2000 packets of 1400 bytes from one client to
// the other. The relay drops what does not fit a client's send queue rather
// than stall the sender, so the sender in both runs keeps at most one
// queue's worth of packets in flight, as a transport with its own flow
// control would.
//
// The last line is "ratio=<ours/reference>" of the throughputs (the
// reference's time per iteration over ours); the goal is at least 0.7.
#include <benchmark/benchmark.h>

#include "devnet/zuzu/zuzutest/zuzutest.h"
#include "net/netio/socket.h"
#include "net/tlsconn/conn.h"
#include "ratio_reporter.h"
#include "runtime/task.h"

namespace halvern::devzuzu {
namespace {

constexpr size_t kPacket = 1400;
constexpr int kPackets = 2000;
const int kWindow = static_cast<int>(ServerOptions{}.send_queue_depth);

// Packets sent but not yet counted by the receiver.
class InFlight {
 public:
  void Received(int n) HV_EXCLUDES(mu_) {
    MutexLock lock(mu_);
    received_ += n;
    cv_.SignalAll();
  }
  // The receiver gave up: nobody waits for it any more.
  void Ended() HV_EXCLUDES(mu_) { Received(kPackets); }
  // Waits until fewer than kWindow of the first `sent` packets are in flight.
  void WaitForRoom(int sent) HV_EXCLUDES(mu_) {
    MutexLock lock(mu_);
    while (sent - received_ >= kWindow) cv_.Wait(mu_);
  }
  void Reset() HV_EXCLUDES(mu_) {
    MutexLock lock(mu_);
    received_ = 0;
  }

 private:
  Mutex mu_;
  CondVar cv_;
  int received_ HV_GUARDED_BY(mu_) = 0;
};

void BM_Relay(benchmark::State& state) {
  auto relay = TestRelay::Start("127.0.0.1");
  if (!relay.ok()) return state.SkipWithError(relay.error().Message().c_str());
  auto a = ConnectClient(**relay, Upgrade::kFastStart);
  auto b = ConnectClient(**relay, Upgrade::kFastStart);
  if (!a.ok() || !b.ok()) return state.SkipWithError("connect failed");
  // Both registered once their server info arrives.
  (void)RecvSkippingKeepAlives(*a->client);
  (void)RecvSkippingKeepAlives(*b->client);
  const std::vector<uint8_t> pkt(kPacket, 0x5a);
  const key::NodePublic dst = b->key.Public();
  InFlight in_flight;
  for (auto _ : state) {
    in_flight.Reset();
    Task reader = Go("bench-recv", [&] {
      for (int got = 0; got < kPackets;) {
        auto m = b->client->Recv();
        if (!m.ok()) return in_flight.Ended();
        if (std::holds_alternative<zuzu::ReceivedPacket>(*m)) {
          got++;
          in_flight.Received(1);
        }
      }
    });
    for (int i = 0; i < kPackets; i++) {
      in_flight.WaitForRoom(i);
      if (a->client->Send(dst, pkt)) return state.SkipWithError("send failed");
    }
    reader.Join();
  }
  state.SetBytesProcessed(state.iterations() * kPackets * kPacket);
}

// Two TLS clients of one TLS server whose only work is copying between them.
void BM_TLSForwarder(benchmark::State& state) {
  auto relay = TestRelay::Start("127.0.0.1");
  if (!relay.ok()) return state.SkipWithError(relay.error().Message().c_str());
  auto pair = tlsconn::KeyPair::FromPEM((*relay)->tls.chain_pem, (*relay)->tls.key_pem);
  auto listener = netio::ListenTCP(netip::MustParseAddrPort("127.0.0.1:0"));
  auto roots = tlsconn::CertPool::FromPEM((*relay)->tls.ca_pem);
  if (!pair.ok() || !listener.ok() || !roots.ok()) return state.SkipWithError("set-up failed");
  const auto cert = std::make_shared<tlsconn::KeyPair>(std::move(*pair));

  auto accept_tls = [&]() -> std::shared_ptr<tlsconn::Conn> {
    auto raw = (*listener)->Accept();
    if (!raw.ok()) return nullptr;
    auto c = tlsconn::Server(*raw, {.certificate = cert});
    return c.ok() && !(*c)->Handshake() ? *c : nullptr;
  };
  auto dial_tls = [&]() -> std::shared_ptr<tlsconn::Conn> {
    auto raw = netio::DialTCP(Background(), (*listener)->LocalAddr().ip);
    if (!raw.ok()) return nullptr;
    auto c = tlsconn::Client(*raw, {.root_cas = *roots, .server_name = std::string(kTestHostName)});
    return c.ok() ? *c : nullptr;
  };
  std::shared_ptr<tlsconn::Conn> in, out;
  Task acceptor = Go("bench-accept", [&] {
    in = accept_tls();
    out = accept_tls();
  });
  auto sender = dial_tls();
  auto receiver = dial_tls();
  if (!sender || !receiver || sender->Handshake() || receiver->Handshake()) return state.SkipWithError("dial failed");
  acceptor.Join();
  if (!in || !out) return state.SkipWithError("accept failed");
  Task forwarder = Go("bench-forward", [&] {
    std::vector<uint8_t> buf(16 << 10);
    for (;;) {
      auto n = in->Read(buf);
      if (!n.ok() || !out->Write(std::span(buf).first(*n)).ok()) return;
    }
  });

  const std::vector<uint8_t> pkt(kPacket, 0x5a);
  InFlight in_flight;
  for (auto _ : state) {
    in_flight.Reset();
    Task reader = Go("bench-recv", [&] {
      std::vector<uint8_t> buf(kPacket);
      size_t partial = 0;
      for (size_t left = kPackets * kPacket; left > 0;) {
        auto n = receiver->Read(std::span(buf).first(std::min(left, buf.size())));
        if (!n.ok()) return in_flight.Ended();
        left -= *n;
        partial += *n;
        in_flight.Received(static_cast<int>(partial / kPacket));
        partial %= kPacket;
      }
    });
    for (int i = 0; i < kPackets; i++) {
      in_flight.WaitForRoom(i);
      if (!sender->Write(pkt).ok()) return state.SkipWithError("write failed");
    }
    reader.Join();
  }
  state.SetBytesProcessed(state.iterations() * kPackets * kPacket);
  sender->Close();
  in->Close();
  out->Close();
  forwarder.Join();
}

BENCHMARK(BM_Relay)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_TLSForwarder)->UseRealTime()->MinTime(2.0);

}  // namespace
}  // namespace halvern::devzuzu

int main(int argc, char** argv) {
  // Times per iteration: the reference's over ours is our share of its
  // throughput.
  return halvern::bench::RunAndPrintRatio(argc, argv, "BM_TLSForwarder/min_time:2.000/real_time",
                                          "BM_Relay/min_time:2.000/real_time");
}
