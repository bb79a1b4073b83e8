#include "platform/wireguard/flood_filter.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <iterator>

#include "net/netio/fd.h"
#include "platform/wireguard/messages.h"

namespace halvern::wireguard {
namespace {

constexpr uint32_t kPass = 0xffffffff;  // keep the whole datagram
constexpr uint32_t kTypeOffset = 8;  // the filter sees the datagram from its UDP header on

sock_filter Stmt(uint16_t code, uint32_t k) { return BPF_STMT(code, k); }
sock_filter Jump(uint16_t code, uint32_t k, uint8_t jt, uint8_t jf) { return BPF_JUMP(code, k, jt, jf); }

uint32_t Word(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

// Passes the datagram when the source address equals `a` (`words` 32-bit
// words, loaded from the network header at `off`); falls through otherwise.
void MatchSource(std::vector<sock_filter>& prog, const uint8_t* a, int words, uint32_t off) {
  for (int i = 0; i < words; i++) {
    prog.push_back(Stmt(BPF_LD | BPF_W | BPF_ABS, uint32_t(SKF_NET_OFF) + off + 4 * uint32_t(i)));
    // On a mismatch skip the rest of this address's words and its return.
    const auto rest = uint8_t(2 * (words - 1 - i) + 1);
    prog.push_back(Jump(BPF_JMP | BPF_JEQ | BPF_K, Word(a + 4 * i), 0, rest));
  }
  prog.push_back(Stmt(BPF_RET | BPF_K, kPass));
}

}  // namespace

std::vector<sock_filter> FloodFilterProgram(const FloodFilter& f, int family) {
  std::vector<sock_filter> prog;
  auto mask = [](uint32_t sample) { return sample > 0 ? sample - 1 : 0; };
  if (f.garbage) {
    // The type word, little-endian, loads as the type in its top byte: one
    // of ours jumps past the draw that the rest must win. A datagram too
    // short to hold the word ends the program there, dropped.
    const uint32_t types[] = {kMessageInitiationType, kMessageResponseType, kMessageCookieReplyType,
                              kMessageTransportType};
    constexpr uint8_t kDraw = 5;  // the draw's instructions, below
    prog.push_back(Stmt(BPF_LD | BPF_W | BPF_ABS, kTypeOffset));
    for (size_t i = 0; i < std::size(types); i++) {
      prog.push_back(Jump(BPF_JMP | BPF_JEQ | BPF_K, types[i] << 24, uint8_t(std::size(types) - 1 - i + kDraw), 0));
    }
    prog.push_back(Stmt(BPF_LD | BPF_W | BPF_ABS, uint32_t(SKF_AD_OFF + SKF_AD_RANDOM)));
    prog.push_back(Stmt(BPF_ALU | BPF_AND | BPF_K, mask(f.garbage_sample)));
    prog.push_back(Jump(BPF_JMP | BPF_JEQ | BPF_K, 0, 0, 1));
    prog.push_back(Stmt(BPF_RET | BPF_K, kPass));
    prog.push_back(Stmt(BPF_RET | BPF_K, 0));
  }
  // The message type is a little-endian word: its first byte tells. A
  // filtered type jumps over the other types' tests and the return.
  prog.push_back(Stmt(BPF_LD | BPF_B | BPF_ABS, kTypeOffset));
  std::vector<uint32_t> types;
  if (f.initiations) types.push_back(kMessageInitiationType);
  if (f.transport) types.push_back(kMessageTransportType);
  for (size_t i = 0; i < types.size(); i++) {
    prog.push_back(Jump(BPF_JMP | BPF_JEQ | BPF_K, types[i], uint8_t(types.size() - i), 0));
  }
  prog.push_back(Stmt(BPF_RET | BPF_K, kPass));
  size_t kept = 0;
  for (const netip::Addr& addr : f.keep) {
    const netip::Addr a = addr.Unmap();
    if (kept == kMaxFilterAddresses) break;
    if (family == AF_INET && a.Is4()) {
      const auto b = a.As4();
      MatchSource(prog, b.data(), 1, 12);
    } else if (family == AF_INET6 && a.Is6()) {
      const auto b = a.As16();
      MatchSource(prog, b.data(), 4, 8);
    } else {
      continue;
    }
    kept++;
  }
  // The draw, with the sample of the datagram's kind.
  prog.push_back(Stmt(BPF_LD | BPF_B | BPF_ABS, kTypeOffset));
  prog.push_back(Jump(BPF_JMP | BPF_JEQ | BPF_K, kMessageTransportType, 0, 3));
  prog.push_back(Stmt(BPF_LD | BPF_W | BPF_ABS, uint32_t(SKF_AD_OFF + SKF_AD_RANDOM)));
  prog.push_back(Stmt(BPF_ALU | BPF_AND | BPF_K, mask(f.transport_sample)));
  prog.push_back(Stmt(BPF_JMP | BPF_JA, 2));
  prog.push_back(Stmt(BPF_LD | BPF_W | BPF_ABS, uint32_t(SKF_AD_OFF + SKF_AD_RANDOM)));
  prog.push_back(Stmt(BPF_ALU | BPF_AND | BPF_K, mask(f.sample)));
  prog.push_back(Jump(BPF_JMP | BPF_JEQ | BPF_K, 0, 0, 1));
  prog.push_back(Stmt(BPF_RET | BPF_K, kPass));
  prog.push_back(Stmt(BPF_RET | BPF_K, 0));
  return prog;
}

Error AttachFloodFilter(int fd, int family, const FloodFilter& f) {
  std::vector<sock_filter> prog = FloodFilterProgram(f, family);
  sock_fprog fp{};
  fp.len = static_cast<unsigned short>(prog.size());
  fp.filter = prog.data();
  if (setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &fp, sizeof fp) != 0) {
    return netio::ErrnoError("SO_ATTACH_FILTER", errno);
  }
  return Error();
}

Error DetachFloodFilter(int fd) {
  int zero = 0;
  if (setsockopt(fd, SOL_SOCKET, SO_DETACH_FILTER, &zero, sizeof zero) != 0 && errno != ENOENT) {
    return netio::ErrnoError("SO_DETACH_FILTER", errno);
  }
  return Error();
}

}  // namespace halvern::wireguard
