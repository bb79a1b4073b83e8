#include "net/packet/geneve.h"

#include "net/packet/byteorder.h"

namespace halvern::packet {

const Error& ErrGeneveVNIUnset() {
  static const Error& e = *new Error(Error::New("VNI is unset"));
  return e;
}

const Error& ErrShortBuffer() {
  static const Error& e = *new Error(Error::New("short buffer"));
  return e;
}

namespace {
constexpr uint8_t kControlBit = 0x80;
}  // namespace

Error GeneveHeader::Encode(std::span<uint8_t> buf) const {
  if (buf.size() < static_cast<size_t>(kGeneveFixedHeaderLength)) return ErrShortBuffer();
  if (!VNI.IsSet()) return ErrGeneveVNIUnset();
  if (Version > 3) return Error::New("version must be <= 3");
  buf[0] = static_cast<uint8_t>(Version << 6);
  buf[1] = Control ? kControlBit : 0;
  PutBE16(&buf[2], Protocol);
  const uint32_t vni = VNI.Get();
  buf[4] = static_cast<uint8_t>(vni >> 16);
  buf[5] = static_cast<uint8_t>(vni >> 8);
  buf[6] = static_cast<uint8_t>(vni);
  buf[7] = 0;
  return Error();
}

Error GeneveHeader::Decode(std::span<const uint8_t> buf) {
  if (buf.size() < static_cast<size_t>(kGeneveFixedHeaderLength)) return ErrShortBuffer();
  Version = buf[0] >> 6;
  Control = (buf[1] & kControlBit) != 0;
  Protocol = BE16(&buf[2]);
  VNI.Set((uint32_t(buf[4]) << 16) | (uint32_t(buf[5]) << 8) | buf[6]);
  return Error();
}

}  // namespace halvern::packet
