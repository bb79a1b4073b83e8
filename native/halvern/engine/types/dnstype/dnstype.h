// File: types/dnstype/dnstype.h
//
// Resolver: one upstream DNS resolver as the coordination server names it,
// and its read-only view.
#pragma once

#include <string>
#include <utility>

#include "net/netip/netip.h"
#include "types/views/record_view.h"
#include "types/wire/codec.h"

namespace halvern::dnstype {

struct Resolver {
  // An IP address, an IP address and port, or a URL (the URL forms begin
  // with h or t: DNS over HTTPS or TLS).
  std::string Addr;
  // Addresses of the resolver's host name, for the URL forms.
  wire::List<netip::Addr> BootstrapResolution;
  // Keep using this resolver while an exit node is in use.
  bool UseWithExitNode = false;

  // The address and port of a plain resolver (port 53 when Addr has none);
  // false for URL forms, host names and an empty Addr.
  std::pair<netip::AddrPort, bool> IPPort() const;
  // Addr, UseWithExitNode and the bootstrap addresses in order (zones
  // included; absent equals empty).
  bool Equal(const Resolver& other) const;
};
HV_WIRE_DECLARE(Resolver);

// Absent equals absent; an absent and a present resolver differ.
bool Equal(const wire::Ref<Resolver>& a, const wire::Ref<Resolver>& b);

class ResolverView : public views::RecordView<Resolver> {
 public:
  using RecordView::RecordView;
  bool Equal(const ResolverView& other) const;
};

}  // namespace halvern::dnstype
