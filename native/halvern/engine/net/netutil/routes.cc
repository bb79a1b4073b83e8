#include "net/netutil/routes.h"

#include <algorithm>
#include <set>

#include "base/sprintf.h"
#include "net/qvaddr/qvaddr.h"

namespace halvern::netutil {

Error ValidateViaPrefix(const netip::Prefix& p) {
  if (!qvaddr::IsViaPrefix(p)) return Errorf("%v is not a 4-in-6 prefix", p);
  if (p.bits() < 96) return Errorf("%v 4-in-6 prefix must be at least a /%v", p, 96);
  const auto b = p.addr().As16();
  const uint32_t site = (uint32_t{b[8]} << 24) | (uint32_t{b[9]} << 16) | (uint32_t{b[10]} << 8) | b[11];
  if (site > 0xffff) return Errorf("route %v contains invalid site ID %08x; must be 0xffff or less", p, site);
  return Error();
}

Result<std::vector<netip::Prefix>> CalcAdvertiseRoutes(std::string_view routes, bool advertise_default) {
  std::set<netip::Prefix> set;
  bool v4_default = false, v6_default = false;
  if (!routes.empty()) {
    for (;;) {
      const size_t comma = routes.find(',');
      const std::string_view piece = routes.substr(0, comma);
      auto p = netip::ParsePrefix(piece);
      if (!p.ok()) return Errorf("%q is not a valid IP address or CIDR prefix", piece);
      if (p->Masked() != *p) return Errorf("%s has non-address bits set; expected %s", *p, p->Masked());
      if (qvaddr::IsViaPrefix(*p)) HV_RETURN_IF_ERROR(ValidateViaPrefix(*p));
      v4_default |= *p == qvaddr::DefaultRouteV4();
      v6_default |= *p == qvaddr::DefaultRouteV6();
      set.insert(*p);
      if (comma == std::string_view::npos) break;
      routes = routes.substr(comma + 1);
    }
  }
  if (v4_default && !v6_default) {
    return Errorf("%s advertised without its IPv6 counterpart, please also advertise %s", qvaddr::DefaultRouteV4(),
                  qvaddr::DefaultRouteV6());
  }
  if (v6_default && !v4_default) {
    return Errorf("%s advertised without its IPv4 counterpart, please also advertise %s", qvaddr::DefaultRouteV6(),
                  qvaddr::DefaultRouteV4());
  }
  if (advertise_default) {
    set.insert(qvaddr::DefaultRouteV4());
    set.insert(qvaddr::DefaultRouteV6());
  }
  std::vector<netip::Prefix> out(set.begin(), set.end());
  std::sort(out.begin(), out.end(), [](const netip::Prefix& a, const netip::Prefix& b) {
    if (a.bits() != b.bits()) return a.bits() < b.bits();
    if (a.addr().Is4() != b.addr().Is4()) return a.addr().Is4();
    return a.addr() < b.addr();
  });
  return out;
}

}  // namespace halvern::netutil
