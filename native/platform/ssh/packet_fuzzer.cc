// Three ways into the transport, chosen by the first byte:
//   0: the rest is a client's byte stream to our server handshake (version
//      line, plaintext packets, the key exchange). Nothing may crash.
//   1: the rest is packets under one of our ciphers with fixed keys. Nothing
//      may crash, and no packet may open: its tag cannot be right.
//   2: the rest, cut into payloads, is sealed under a cipher and read back
//      with the same keys; every payload must come back unchanged.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "net/netio/pipe.h"
#include "platform/fuzzing/max_len.h"
#include "platform/ssh/cipher.h"
#include "platform/ssh/handshake.h"
#include "platform/ssh/packet_io.h"
#include "qvtime/fake_clock.h"

namespace halvern::ssh {
namespace {

struct CipherChoice {
  std::string_view cipher, mac;
};

constexpr CipherChoice kChoices[] = {
    {kCipherChacha20Poly1305, ""}, {kCipherAes128Gcm, ""},
    {kCipherAes256Gcm, ""},        {kCipherAes128Ctr, kMacHmacSha256Etm},
    {kCipherAes256Ctr, kMacHmacSha512}, {kCipherAes128Ctr, kMacHmacSha256},
};

void Check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "%s\n", what);
  abort();
}

Secret Filled(size_t n, uint8_t v) {
  Secret s(n);
  for (size_t i = 0; i < n; ++i) s.data()[i] = static_cast<uint8_t>(v + i);
  return s;
}

std::unique_ptr<PacketCipher> FixedCipher(const CipherChoice& c) {
  const KeySizes sizes = KeySizesOf(c.cipher, c.mac);
  DirectionKeys keys{Filled(sizes.iv, 1), Filled(sizes.key, 2), Filled(sizes.mac_key, 3)};
  Result<std::unique_ptr<PacketCipher>> cipher = NewPacketCipher(c.cipher, c.mac, keys);
  Check(cipher.ok(), "fixed cipher");
  return std::move(*cipher);
}

// A connection whose peer has sent `bytes` and finished sending; the
// peer's end (second) takes what ours writes.
std::pair<std::shared_ptr<netio::Conn>, std::shared_ptr<netio::Conn>> Replay(ByteView bytes) {
  auto ends = netio::Pipe(1 << 20);
  Check(ends.second->Write(bytes).ok() && !ends.second->CloseWrite(), "replay");
  return ends;
}

void ServerStream(ByteView data) {
  static const std::shared_ptr<const HostKeys> keys = *GenerateHostKeys();
  ServerHandshakeConfig cfg;
  cfg.host_keys = keys;
  cfg.authorize = [](const netio::Addr&, const std::string&) { return true; };
  cfg.clock = qvtime::FakeClock::New();
  auto [ours, theirs] = Replay(data);
  (void)ServerHandshake(ours, cfg);
}

void SealedStream(const CipherChoice& c, ByteView data) {
  auto [ours, theirs] = Replay(data);
  BufferedReader in(*ours);
  PacketReader reader(in);
  reader.SetCipher(FixedCipher(c));
  Check(!reader.Read().ok(), "a packet with a made-up tag opened");
}

void RoundTrip(const CipherChoice& c, ByteView data) {
  auto [a, b] = netio::Pipe(1 << 22);
  PacketWriter writer(*a);
  writer.SetCipher(FixedCipher(c));
  std::vector<Bytes> sent;
  size_t off = 0;
  while (off < data.size()) {
    const size_t n = std::min<size_t>(1 + data[off], data.size() - off);
    sent.emplace_back(data.begin() + static_cast<ptrdiff_t>(off), data.begin() + static_cast<ptrdiff_t>(off + n));
    Check(!writer.Write(sent.back()), "write");
    off += n;
  }
  BufferedReader in(*b);
  PacketReader reader(in);
  reader.SetCipher(FixedCipher(c));
  for (const Bytes& want : sent) {
    Result<Bytes> got = reader.Read();
    Check(got.ok() && *got == want, "a sealed payload did not come back");
  }
}

}  // namespace
}  // namespace halvern::ssh

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  halvern::fuzzing::DefaultMaxLen(argc, argv, 16384);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace halvern::ssh;
  if (size < 2) return 0;
  const ByteView rest(data + 2, size - 2);
  const CipherChoice& choice = kChoices[data[1] % std::size(kChoices)];
  switch (data[0] % 3) {
    case 0:
      ServerStream(ByteView(data + 1, size - 1));
      break;
    case 1:
      SealedStream(choice, rest);
      break;
    default:
      RoundTrip(choice, rest);
      break;
  }
  return 0;
}
