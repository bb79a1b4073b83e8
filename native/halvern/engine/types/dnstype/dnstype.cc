/*
 * Reads a resolver's address text as a plain IP endpoint where it can, and compares resolvers
 * through their wire fields, with absent ones handled first.
 */
#include "types/dnstype/dnstype.h"

#include "types/wire/record.h"

namespace halvern::dnstype {

constexpr auto kResolverFields = wire::Fields(                                     //
    HV_WIRE_FIELD(Resolver, Addr, wire::kOmitEmpty),                               //
    HV_WIRE_FIELD(Resolver, BootstrapResolution, wire::kOmitEmpty | wire::kEqLoose),  //
    HV_WIRE_FIELD(Resolver, UseWithExitNode, wire::kOmitEmpty));
HV_WIRE_DEFINE(Resolver, kResolverFields)

std::pair<netip::AddrPort, bool> Resolver::IPPort() const {
  // No numeric IP address starts with h or t, so this early exit cannot reject a plain resolver.
  if (Addr.empty() || Addr[0] == 'h' || Addr[0] == 't') return {netip::AddrPort(), false};
  // A bare address is tried first because only that form needs port 53 filled in.
  if (Result<netip::Addr> ip = netip::ParseAddr(Addr); ip.ok()) return {netip::AddrPort(*ip, 53), true};
  if (Result<netip::AddrPort> ipp = netip::ParseAddrPort(Addr); ipp.ok()) return {*ipp, true};
  return {netip::AddrPort(), false};
}

bool Resolver::Equal(const Resolver& other) const { return this == &other || WireEqual(*this, other); }

bool Equal(const wire::Ref<Resolver>& a, const wire::Ref<Resolver>& b) {
  if (!a || !b) return !a && !b;
  return a->Equal(*b);
}

bool ResolverView::Equal(const ResolverView& other) const {
  // Settles the cases with an absent side before either view is dereferenced.
  if (!Valid() || !other.Valid()) return Valid() == other.Valid();
  return (**this).Equal(*other);
}

}  // namespace halvern::dnstype
