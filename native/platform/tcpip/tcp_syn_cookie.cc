/*
 * Packs the SYN options and a time slot into a sequence number, authenticated by a truncated keyed
 * hash. Make builds the nine field bits and hashes them with the connection's identity; Check
 * takes the same bits back out of the cookie, tests their age and recomputes the hash. No state is
 * kept per connection, so both calls need the same instance, whose key is drawn at construction.
 */
#include "platform/tcpip/tcp_syn_cookie.h"

#include <sodium.h>

#include <cstring>

namespace halvern::tcpip {

namespace {

// MSS values a cookie can express: common path MTUs minus headers. The peer
// gets the largest one not above what it offered.
constexpr uint16_t kMssSteps[4] = {536, 1220, 1440, 1460};

constexpr int kMacBits = 23;
constexpr uint32_t kMacMask = (1u << kMacBits) - 1;
constexpr uint32_t kNoWindowScale = 15;

uint32_t SlotOf(Duration uptime) { return static_cast<uint32_t>(uptime / SynCookies::kSlot) & 3; }

}  // namespace

SynCookies::SynCookies() { randombytes_buf(key_.data(), key_.size()); }

uint32_t SynCookies::Mac(const TransportId& id, SeqNum peer_isn, uint32_t fields) const {
  uint8_t in[16 + 16 + 2 + 2 + 4 + 4] = {};
  size_t n = 0;
  for (const IpAddress* a : {&id.local_address, &id.remote_address}) {
    const auto b = a->bytes();
    std::memcpy(in + n, b.data(), b.size());
    // The stride is fixed, so an address shorter than 16 bytes leaves zeros behind it and the
    // fields after it keep their place.
    n += 16;
  }
  for (uint32_t v : {uint32_t{id.local_port}, uint32_t{id.remote_port}}) {
    in[n++] = static_cast<uint8_t>(v >> 8);
    in[n++] = static_cast<uint8_t>(v);
  }
  for (uint32_t v : {peer_isn.value(), fields}) {
    for (int s = 24; s >= 0; s -= 8) in[n++] = static_cast<uint8_t>(v >> s);
  }
  uint8_t out[crypto_shorthash_BYTES];
  crypto_shorthash(out, in, n, key_.data());
  uint32_t m;
  std::memcpy(&m, out, sizeof m);
  return m & kMacMask;
}

SeqNum SynCookies::Make(const TransportId& id, SeqNum peer_isn, const TcpOptionValues& syn, Duration uptime) const {
  uint32_t step = 0;
  for (uint32_t i = 0; i < 4; ++i) {
    // The steps ascend, so the last match is the largest: an offer of 1300 ends at step 1 (1220).
    // No match leaves step 0.
    if (syn.mss != 0 && kMssSteps[i] <= syn.mss) step = i;
  }
  const uint32_t ws = syn.window_scale >= 0 && syn.window_scale <= kTcpMaxWindowScale
                          ? static_cast<uint32_t>(syn.window_scale)
                          : kNoWindowScale;
  // In slot 0, MSS step 3, window scale 7 and SACK give 96 + 14 + 1 = 111.
  const uint32_t fields = SlotOf(uptime) << 7 | step << 5 | ws << 1 | (syn.sack_permitted ? 1 : 0);
  return SeqNum(fields << kMacBits | Mac(id, peer_isn, fields));
}

std::optional<TcpOptionValues> SynCookies::Check(const TransportId& id, SeqNum peer_isn, SeqNum cookie,
                                                 Duration uptime) const {
  const uint32_t fields = cookie.value() >> kMacBits;
  const uint32_t slot = fields >> 7;
  // The difference is taken modulo 4, so a cookie from slot 3 still passes in slot 0, where (0 -
  // 3) & 3 = 1.
  if (((SlotOf(uptime) - slot) & 3) > 1) return std::nullopt;
  if (Mac(id, peer_isn, fields) != (cookie.value() & kMacMask)) return std::nullopt;
  TcpOptionValues o;
  o.mss = kMssSteps[(fields >> 5) & 3];
  const uint32_t ws = (fields >> 1) & 15;
  o.window_scale = ws == kNoWindowScale ? -1 : static_cast<int8_t>(ws);
  o.sack_permitted = (fields & 1) != 0;
  return o;
}

}  // namespace halvern::tcpip
