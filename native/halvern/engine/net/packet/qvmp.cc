/*
 * Writes and reads the control messages that travel as the payload of IP protocol kQVMP, each led
 * by a byte that tells its kind. The writers put an IP header in front of the message, either in
 * the caller's buffer or in a new packet from Generate. The readers are methods of Parsed and work
 * on a packet that Decode has already handled; they return false beside the value when length or
 * kind does not fit. Port numbers are big-endian.
 */
#include "net/packet/qvmp.h"

#include <cstring>

#include "base/sprintf.h"
#include "net/packet/byteorder.h"
#include "net/packet/packet.h"

namespace halvern::packet {

namespace {

constexpr uint8_t kPing = 'p';
constexpr uint8_t kPong = 'o';
constexpr uint8_t kReject = '!';
constexpr uint8_t kDiscoKeyAdvertisement = 'a';

// These count the leading kind byte: a ping is 1 + 8, a pong 1 + 8 + 2, a rejection 1 + 1 + 1 + 2
// + 2 and an advertisement 1 + 32.
constexpr size_t kPingLen = 9;
constexpr size_t kPongLen = 11;
constexpr size_t kRejectLen = 7;
constexpr size_t kDiscoKeyAdvertisementLen = 33;

constexpr uint8_t kRejectFlagMaybeBroken = 0x01;

}  // namespace

const Error& errBogusSrcIP() {
  // Allocated once and never freed, so the reference stays valid even while other statics are
  // destroyed at exit.
  static const Error& e = *new Error(Error::New("bogus src IP"));
  return e;
}

// Pong

int QVMPPongReply::Len() const { return (IPHeader ? IPHeader->Len() : 0) + static_cast<int>(kPongLen); }

Error QVMPPongReply::Marshal(std::span<uint8_t> buf) const {
  if (buf.size() < static_cast<size_t>(Len())) return errSmallBuffer();
  // Len counts a missing header as zero, so 11 bytes would pass the size check; this stops the
  // dereference below.
  if (!IPHeader) return Error::New("QVMP pong without an IP header");
  HV_RETURN_IF_ERROR(IPHeader->Marshal(buf));
  uint8_t* p = buf.data() + IPHeader->Len();
  p[0] = kPong;
  std::memcpy(p + 1, Data.data(), Data.size());
  PutBE16(p + 9, PeerAPIPort);
  return Error();
}

// Rejected connection

std::string CorvaneRejectReason::String() const {
  switch (v_) {
    case 'A': return "acl";
    case 'F': return "host-ip-forwarding-unavailable";
    case 'S': return "shields";
    case 'T': return "app-connector-transit-ip-unknown";
    case 'W': return "host-firewall";
  }
  return Sprintf("0x%02x", v_);
}

int CorvaneRejectedHeader::Len() const {
  // The header's share follows the family of Src: over IPv4 a rejection takes 20 + 7 = 27 bytes,
  // or 28 with the flag byte.
  int n = static_cast<int>(kRejectLen);
  if (Src.addr().Is4()) {
    n += IP4Header::kLen;
  } else if (Src.addr().IsValid()) {
    n += IP6Header::kLen;
  }
  return MaybeBroken ? n + 1 : n;
}

Error CorvaneRejectedHeader::Marshal(std::span<uint8_t> buf) const {
  if (buf.size() < static_cast<size_t>(Len())) return errSmallBuffer();
  if (buf.size() > 65535) return errLargePacket();
  int hlen;
  // The flow's source picks the header, but IPSrc and IPDst are written into it, so both pairs
  // must be of the same family.
  if (Src.addr().Is4()) {
    HV_RETURN_IF_ERROR(packet::IP4Header(ipproto::kQVMP, 0, IPSrc, IPDst).Marshal(buf));
    hlen = IP4Header::kLen;
  } else if (Src.addr().IsValid()) {
    HV_RETURN_IF_ERROR(packet::IP6Header(ipproto::kQVMP, 0, IPSrc, IPDst).Marshal(buf));
    hlen = IP6Header::kLen;
  } else {
    return errBogusSrcIP();
  }
  uint8_t* p = buf.data() + hlen;
  p[0] = kReject;
  p[1] = Proto;
  p[2] = Reason;
  PutBE16(p + 3, Src.port());
  PutBE16(p + 5, Dst.port());
  // The eighth byte exists just when the flag is set, in step with Len.
  if (MaybeBroken) p[7] = kRejectFlagMaybeBroken;
  return Error();
}

std::string CorvaneRejectedHeader::String() const {
  return Sprintf("QVMP-reject-flow{%s %s > %s}: %s", Proto, Src, Dst, Reason);
}

// Discovery-key advertisement

Result<std::vector<uint8_t>> QVMPDiscoKeyAdvertisement::Marshal() const {
  uint8_t payload[kDiscoKeyAdvertisementLen];
  payload[0] = kDiscoKeyAdvertisement;
  std::memcpy(payload + 1, Key.Raw32().data(), Key.Raw32().size());
  if (Src.Is4()) return Generate(packet::IP4Header(ipproto::kQVMP, 0, Src, Dst), payload);
  return Generate(packet::IP6Header(ipproto::kQVMP, 0, Src, Dst), payload);
}

// Readers

std::pair<std::array<uint8_t, 8>, bool> Parsed::AsQVMPPing() const {
  std::array<uint8_t, 8> data{};
  if (IPProto != ipproto::kQVMP) return {data, false};
  const auto p = Payload();
  // The size is tested before p[0] is read, which also covers an empty payload.
  if (p.size() < kPingLen || p[0] != kPing) return {data, false};
  std::memcpy(data.data(), p.data() + 1, data.size());
  return {data, true};
}

std::pair<QVMPPongReply, bool> Parsed::AsQVMPPong() const {
  QVMPPongReply r;
  if (IPProto != ipproto::kQVMP) return {std::move(r), false};
  const auto p = Payload();
  // The minimum is the ping's length on purpose of the check: a pong of 9 or 10 bytes is accepted
  // without a port, which then keeps its default.
  if (p.size() < kPingLen || p[0] != kPong) return {std::move(r), false};
  std::memcpy(r.Data.data(), p.data() + 1, r.Data.size());
  if (p.size() >= kPongLen) r.PeerAPIPort = BE16(p.data() + 9);
  return {std::move(r), true};
}

std::pair<CorvaneRejectedHeader, bool> Parsed::AsCorvaneRejectedHeader() const {
  CorvaneRejectedHeader h;
  const auto p = Payload();
  if (p.size() < kRejectLen || p[0] != kReject) return {std::move(h), false};
  h.IPSrc = Src.addr();
  h.IPDst = Dst.addr();
  // The flow ran the other way: from this packet's destination to its source.
  h.Src = netip::AddrPort(Dst.addr(), BE16(p.data() + 3));
  h.Dst = netip::AddrPort(Src.addr(), BE16(p.data() + 5));
  h.Proto = p[1];
  h.Reason = p[2];
  // A rejection of 7 bytes has no flag byte and reads as not broken.
  h.MaybeBroken = p.size() > kRejectLen && (p[7] & kRejectFlagMaybeBroken) != 0;
  return {std::move(h), true};
}

std::pair<QVMPDiscoKeyAdvertisement, bool> Parsed::AsQVMPDiscoAdvertisement() const {
  QVMPDiscoKeyAdvertisement a;
  if (IPProto != ipproto::kQVMP) return {std::move(a), false};
  const auto p = Payload();
  if (p.size() < kDiscoKeyAdvertisementLen || p[0] != kDiscoKeyAdvertisement) return {std::move(a), false};
  a.Src = Src.addr();
  a.Dst = Dst.addr();
  a.Key = key::DiscoPublicFromRaw32(p.subspan(1, 32));
  return {std::move(a), true};
}

}  // namespace halvern::packet
