// File: platform/tcpip/tcp_syn_cookie.h
//
// `SynCookies`: stateless SYN-ACKs for a listener whose queue is full
// (RFC 4987 section 3.6). The initial sequence number we choose carries
// a keyed MAC over the four-tuple, the peer's ISN and a coarse time slot,
// plus the SYN options we must remember: MSS (as one of four steps),
// window scale and SACK-permitted. Timestamps need no bit: the peer sends
// them on its ACK only when both SYNs carried them.
//
// Layout of the 32 bits: slot (2) | MSS step (2) | window scale (4, 15 =
// absent) | SACK-permitted (1) | MAC (23).
//
// The secret is drawn from the operating system per instance and never
// leaves it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "base/time.h"
#include "platform/tcpip/address.h"
#include "platform/tcpip/seqnum.h"
#include "platform/tcpip/tcp_options.h"

namespace halvern::tcpip {

class SynCookies {
 public:
  // A cookie stays valid for one to two slots.
  static constexpr Duration kSlot = 64 * kSecond;

  SynCookies();
  SynCookies(const SynCookies&) = delete;
  SynCookies& operator=(const SynCookies&) = delete;

  // Our ISN for a SYN with options `syn` from the peer whose ISN is
  // `peer_isn`; `uptime` is a monotonic reading of the stack.
  SeqNum Make(const TransportId& id, SeqNum peer_isn, const TcpOptionValues& syn, Duration uptime) const;
  // The SYN options recovered from `cookie` (the ACK's acknowledgement
  // number minus one), or none when it is forged or expired. Only mss,
  // window_scale and sack_permitted are set.
  std::optional<TcpOptionValues> Check(const TransportId& id, SeqNum peer_isn, SeqNum cookie,
                                       Duration uptime) const;

 private:
  uint32_t Mac(const TransportId& id, SeqNum peer_isn, uint32_t fields) const;

  std::array<uint8_t, 16> key_{};
};

}  // namespace halvern::tcpip
