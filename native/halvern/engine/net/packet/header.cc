#include "net/packet/header.h"

#include <algorithm>
#include <cstring>

#include "net/inetsum/inetsum.h"
#include "net/packet/byteorder.h"

namespace halvern::packet {

const Error& errSmallBuffer() {
  static const Error& e = *new Error(Error::New("buffer too small"));
  return e;
}

const Error& errLargePacket() {
  static const Error& e = *new Error(Error::New("packet too large"));
  return e;
}

const Error& errWrongFamily() {
  static const Error& e = *new Error(Error::New("wrong address family for src/dst IP"));
  return e;
}

namespace {

constexpr size_t kMaxPacketSize = 65535;

Error CheckSize(std::span<const uint8_t> buf, int header_len) {
  if (buf.size() < static_cast<size_t>(header_len)) return errSmallBuffer();
  if (buf.size() > kMaxPacketSize) return errLargePacket();
  return Error();
}

}  // namespace

Result<std::vector<uint8_t>> Generate(const Header& h, std::span<const uint8_t> payload) {
  const size_t hlen = static_cast<size_t>(h.Len());
  std::vector<uint8_t> buf(hlen + payload.size());
  if (!payload.empty()) std::memcpy(buf.data() + hlen, payload.data(), payload.size());
  HV_RETURN_IF_ERROR(h.Marshal(buf));
  if (auto* c = dynamic_cast<const HeaderChecksummer*>(&h)) c->WriteChecksum(buf);
  return buf;
}

// IPv4

Error IP4Header::Marshal(std::span<uint8_t> buf) const {
  HV_RETURN_IF_ERROR(CheckSize(buf, kLen));
  if (!Src.Is4() || !Dst.Is4()) return errWrongFamily();
  buf[0] = 0x45;
  buf[1] = 0;
  PutBE16(&buf[2], static_cast<uint16_t>(buf.size()));
  PutBE16(&buf[4], IPID);
  buf[6] = 0;
  buf[7] = 0;
  buf[8] = 64;
  buf[9] = IPProto;
  buf[10] = 0;
  buf[11] = 0;
  const auto src = Src.As4(), dst = Dst.As4();
  std::memcpy(&buf[12], src.data(), 4);
  std::memcpy(&buf[16], dst.data(), 4);
  PutBE16(&buf[10], inetsum::Checksum().Add(buf.first(kLen)).Finish());
  return Error();
}

void IP4Header::ToResponse() {
  std::swap(Src, Dst);
  IPID = static_cast<uint16_t>(~IPID);
}

// IPv6

Error IP6Header::Marshal(std::span<uint8_t> buf) const {
  HV_RETURN_IF_ERROR(CheckSize(buf, kLen));
  buf[0] = 0x60;
  buf[1] = static_cast<uint8_t>((IPID >> 16) & 0x0F);
  PutBE16(&buf[2], static_cast<uint16_t>(IPID));
  PutBE16(&buf[4], static_cast<uint16_t>(buf.size() - kLen));
  buf[6] = IPProto;
  buf[7] = 64;
  const auto src = Src.As16(), dst = Dst.As16();
  std::memcpy(&buf[8], src.data(), 16);
  std::memcpy(&buf[24], dst.data(), 16);
  return Error();
}

void IP6Header::ToResponse() {
  std::swap(Src, Dst);
  IPID = ~IPID & 0xFFFFF;
}

// ICMPv4

std::string ICMP4Type::String() const {
  switch (v_) {
    case 0: return "EchoReply";
    case 3: return "Unreachable";
    case 8: return "EchoRequest";
    case 11: return "TimeExceeded";
    case 12: return "ParamProblem";
  }
  return "Unknown";
}

Error ICMP4Header::Marshal(std::span<uint8_t> buf) const {
  HV_RETURN_IF_ERROR(CheckSize(buf, kLen));
  IP4Header ip = *this;
  ip.IPProto = ipproto::kICMPv4;
  HV_RETURN_IF_ERROR(ip.IP4Header::Marshal(buf));
  buf[20] = Type;
  buf[21] = Code;
  // The sum must start from zeroed checksum bytes, whatever the buffer held.
  buf[22] = 0;
  buf[23] = 0;
  // The IPv4 header's own valid checksum makes its words add nothing.
  PutBE16(&buf[22], inetsum::Checksum().Add(buf).Finish());
  return Error();
}

void ICMP4Header::ToResponse() {
  IP4Header::ToResponse();
  Type = kICMP4EchoReply;
  Code = 0;
}

// ICMPv6

std::string ICMP6Type::String() const {
  switch (v_) {
    case 1: return "Unreachable";
    case 2: return "PacketTooBig";
    case 3: return "TimeExceeded";
    case 4: return "ParamProblem";
    case 128: return "EchoRequest";
    case 129: return "EchoReply";
  }
  return "Unknown";
}

Error ICMP6Header::Marshal(std::span<uint8_t> buf) const {
  HV_RETURN_IF_ERROR(CheckSize(buf, kLen));
  IP6Header ip = *this;
  ip.IPProto = ipproto::kICMPv6;
  HV_RETURN_IF_ERROR(ip.IP6Header::Marshal(buf));
  buf[40] = Type;
  buf[41] = Code;
  buf[42] = 0;
  buf[43] = 0;
  return Error();
}

void ICMP6Header::WriteChecksum(std::span<uint8_t> buf) const {
  if (buf.size() < static_cast<size_t>(kLen)) return;
  inetsum::Checksum c;
  c.Add(buf.subspan(8, 32));                                      // source and destination
  c.AddU32(static_cast<uint32_t>(buf.size() - IP6Header::kLen));  // upper-layer length
  c.AddU32(ipproto::kICMPv6);
  c.AddU16(static_cast<uint16_t>(buf[40] << 8 | buf[41]));        // checksum taken as zero
  c.Add(buf.subspan(kLen));                                       // the message body
  PutBE16(&buf[42], c.Finish());
}

void ICMP6Header::ToResponse() {
  IP6Header::ToResponse();
  Type = kICMP6EchoReply;
  Code = 0;
}

}  // namespace halvern::packet
