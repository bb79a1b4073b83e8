// 1 GiB through a control channel Conn pair over loopback TCP, against a
// minimal record layer on the same kind of pair: raw OpenSSL
// ChaCha20-Poly1305, 4077-byte chunks, one write per record, a header read
// and a body read per record. Prints ratio=<our throughput / reference>;
// the goal is at least 0.8.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstring>
#include <vector>

#include "base/check.h"
#include "control/controlbase/handshake.h"
#include "net/netio/forwarding_conn.h"
#include "net/netio/socket.h"
#include "ratio_reporter.h"
#include "runtime/task.h"

namespace {

using namespace halvern;

// Both benchmarks drive the same Transfer loop over a loopback socket pair and differ only in the
// Conn wrapped around each socket. The first completes the controlbase handshake before timing
// begins; the second wraps the sockets in MinimalRecords, which needs no handshake because both
// ends set the same key.
constexpr size_t kTotal = size_t(1) << 30;
// Divides kTotal exactly into 16384 writes, so an iteration leaves no bytes behind for the next
// reader.
constexpr size_t kWriteSize = 64 << 10;

struct TCPPair {
  std::shared_ptr<netio::Conn> a, b;
};

TCPPair LoopbackPair() {
  auto ln = netio::ListenTCP(netip::AddrPort(netip::MustParseAddr("127.0.0.1"), 0));
  HV_CHECK(ln.ok(), "listen");
  // Port 0 lets the kernel choose, so the address is read back from the listener. Dialling before
  // Accept works on one thread because the kernel completes connections from the backlog.
  auto a = netio::DialTCP(Background(), (*ln)->LocalAddr().ip);
  HV_CHECK(a.ok(), "dial");
  auto b = (*ln)->Accept();
  HV_CHECK(b.ok(), "accept");
  (*ln)->Close();
  return {*a, *b};
}

// Sends kTotal bytes from `w` to `r` and waits until all arrived.
void Transfer(netio::Conn& w, netio::Conn& r) {
  // Writing needs its own task: socket buffers cannot hold 1 GiB, so a single thread would block
  // in Write with nobody reading.
  Task writer = Go("bench-writer", [&w] {
    std::vector<uint8_t> buf(kWriteSize, 0x5a);
    for (size_t sent = 0; sent < kTotal; sent += kWriteSize) HV_CHECK(w.Write(buf).ok(), "write");
  });
  std::vector<uint8_t> buf(kWriteSize);
  for (size_t got = 0; got < kTotal;) {
    Result<size_t> n = r.Read(buf);
    HV_CHECK(n.ok(), "read");
    got += *n;
  }
}

void BM_NoiseConn(benchmark::State& state) {
  TCPPair p = LoopbackPair();
  const key::MachinePrivate server_key = key::NewMachine();
  auto init = controlbase::ClientDeferred(key::NewMachine(), server_key.Public(), 148);
  HV_CHECK(init.ok(), "ClientDeferred");
  // One thread plays both sides, so the order matters: the initiation waits in the socket until b
  // reads it, and Server must answer before the continuation runs.
  HV_CHECK(p.a->Write(std::span<const uint8_t>(init->message)).ok(), "send initiation");
  uint8_t msg[controlbase::kInitiationSize];
  HV_CHECK(!netio::ReadFull(*p.b, msg), "read initiation");
  auto server = controlbase::Server(Background(), p.b, server_key, msg);
  HV_CHECK(server.ok(), "server handshake");
  auto client = init->continuation(Background(), p.a);
  HV_CHECK(client.ok(), "client handshake");
  for (auto _ : state) Transfer(**client, **server);
  state.SetBytesProcessed(int64_t(state.iterations() * kTotal));
  (*client)->Close();
  (*server)->Close();
}
BENCHMARK(BM_NoiseConn)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// The reference: records sealed and opened with one EVP context a side.
class MinimalRecords final : public netio::ForwardingConn {
 public:
  explicit MinimalRecords(std::shared_ptr<netio::Conn> c) : ForwardingConn(std::move(c)) {
    static const uint8_t key[32] = {7};
    // Cipher and key are set once; the calls made per record pass null for both and change only
    // the nonce.
    EVP_CipherInit_ex(seal_, EVP_chacha20_poly1305(), nullptr, key, nullptr, 1);
    EVP_CipherInit_ex(open_, EVP_chacha20_poly1305(), nullptr, key, nullptr, 0);
  }
  ~MinimalRecords() override {
    EVP_CIPHER_CTX_free(seal_);
    EVP_CIPHER_CTX_free(open_);
  }
  Result<size_t> Write(std::span<const uint8_t> b) override {
    for (size_t off = 0; off < b.size(); off += 4077) {
      const size_t n = std::min<size_t>(4077, b.size() - off);
      // The nonce is four zero bytes, then the counter in host byte order. tx_ advances before the
      // socket write, so a failed write cannot cause a nonce to be reused.
      uint8_t nonce[12] = {};
      std::memcpy(nonce + 4, &tx_, 8);
      tx_++;
      EVP_CipherInit_ex(seal_, nullptr, nullptr, nullptr, nonce, 1);
      int len = 0;
      EVP_CipherUpdate(seal_, rec_ + 3, &len, b.data() + off, int(n));
      EVP_CipherFinal_ex(seal_, rec_ + 3 + n, &len);
      // The tag exists only after the final call. A full record fills rec_ exactly: 3 + 4077 + 16
      // = 4096.
      EVP_CIPHER_CTX_ctrl(seal_, EVP_CTRL_AEAD_GET_TAG, 16, rec_ + 3 + n);
      rec_[0] = 4, rec_[1] = uint8_t((n + 16) >> 8), rec_[2] = uint8_t(n + 16);
      HV_RETURN_IF_ERROR(c_->Write(std::span<const uint8_t>(rec_, n + 19)).error());
    }
    return b.size();
  }
  Result<size_t> Read(std::span<uint8_t> b) override {
    uint8_t hdr[3];
    HV_RETURN_IF_ERROR(netio::ReadFull(*c_, hdr));
    const size_t len = size_t(hdr[1]) << 8 | hdr[2];
    HV_RETURN_IF_ERROR(netio::ReadFull(*c_, std::span(in_, len)));
    uint8_t nonce[12] = {};
    std::memcpy(nonce + 4, &rx_, 8);
    rx_++;
    EVP_CipherInit_ex(open_, nullptr, nullptr, nullptr, nonce, 0);
    int n = 0;
    EVP_CipherUpdate(open_, in_, &n, in_, int(len - 16));
    // The final call compares this tag, so it must be set first; plaintext reaches the caller only
    // after that check.
    EVP_CIPHER_CTX_ctrl(open_, EVP_CTRL_AEAD_SET_TAG, 16, in_ + len - 16);
    HV_CHECK(EVP_CipherFinal_ex(open_, in_ + len - 16, &n) == 1, "reference record did not open");
    // No remainder is kept between calls, so the caller's buffer must hold a whole record, at most
    // 4077 bytes from Write.
    HV_CHECK(b.size() >= len - 16, "reference reads whole records");
    std::memcpy(b.data(), in_, len - 16);
    return len - 16;
  }
  using netio::Conn::Write;

 private:
  EVP_CIPHER_CTX* seal_ = EVP_CIPHER_CTX_new();
  EVP_CIPHER_CTX* open_ = EVP_CIPHER_CTX_new();
  uint64_t tx_ = 0, rx_ = 0;
  uint8_t rec_[4096];
  uint8_t in_[4096];
};

void BM_MinimalRecords(benchmark::State& state) {
  TCPPair p = LoopbackPair();
  MinimalRecords w(p.a), r(p.b);
  for (auto _ : state) Transfer(w, r);
  state.SetBytesProcessed(int64_t(state.iterations() * kTotal));
  w.Close();
  r.Close();
}
// Iterations and UseRealTime add the name suffixes that main passes, so a change here needs one
// there.
BENCHMARK(BM_MinimalRecords)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // RunAndPrintRatio prints first / second: reference time over ours is our
  // throughput over the reference's.
  return halvern::bench::RunAndPrintRatio(argc, argv, "BM_MinimalRecords/iterations:1/real_time",
                                          "BM_NoiseConn/iterations:1/real_time");
}
