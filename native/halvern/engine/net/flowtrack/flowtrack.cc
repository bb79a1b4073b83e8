#include "net/flowtrack/flowtrack.h"

#include "base/sprintf.h"
#include "types/wire/record.h"

namespace halvern::flowtrack {
namespace {

netip::AddrPort PairOf(const std::array<uint8_t, 16>& a, uint16_t port) {
  return netip::AddrPort(netip::Addr::From16(a).Unmap(), port);
}

// The JSON object of a tuple.
struct TupleJSON {
  ipproto::Proto proto;
  netip::AddrPort src;
  netip::AddrPort dst;
};
constexpr auto kTupleJSONFields =
    wire::Fields(HV_WIRE_FIELD(TupleJSON, proto), HV_WIRE_FIELD(TupleJSON, src), HV_WIRE_FIELD(TupleJSON, dst));
HV_WIRE_DEFINE(TupleJSON, kTupleJSONFields)

}  // namespace

Tuple MakeTuple(ipproto::Proto proto, const netip::AddrPort& src, const netip::AddrPort& dst) {
  Tuple t;
  t.src_ = src.addr().As16();
  t.dst_ = dst.addr().As16();
  t.src_port_ = src.port();
  t.dst_port_ = dst.port();
  t.proto_ = proto;
  return t;
}

netip::AddrPort Tuple::Src() const { return PairOf(src_, src_port_); }
netip::AddrPort Tuple::Dst() const { return PairOf(dst_, dst_port_); }
netip::Addr Tuple::SrcAddr() const { return netip::Addr::From16(src_).Unmap(); }
netip::Addr Tuple::DstAddr() const { return netip::Addr::From16(dst_).Unmap(); }

std::string Tuple::String() const { return Sprintf("(%v %v => %v)", Proto().String(), Src(), Dst()); }

Result<std::string> Tuple::MarshalJSON() const { return wire::Marshal(TupleJSON{Proto(), Src(), Dst()}); }

Error Tuple::UnmarshalJSON(std::string_view raw) {
  TupleJSON j;
  HV_RETURN_IF_ERROR(wire::Unmarshal(raw, &j));
  *this = MakeTuple(j.proto, j.src, j.dst);
  return Error();
}

size_t Tuple::Hash() const {
  // FNV-1a over the packed bytes: cheap for a 37-byte key.
  const auto* p = reinterpret_cast<const uint8_t*>(this);
  uint64_t h = 1469598103934665603ull;
  for (size_t i = 0; i < sizeof(Tuple); ++i) {
    h ^= p[i];
    h *= 1099511628211ull;
  }
  return static_cast<size_t>(h);
}

}  // namespace halvern::flowtrack
