#include "net/dns/resolver/host_tables.h"

namespace halvern::resolver {

bool nameInZone(std::string_view name, std::string_view zone) {
  if (zone == ".") return true;
  if (name == zone) return true;
  return name.size() > zone.size() && name.ends_with(zone) && name[name.size() - zone.size() - 1] == '.';
}

const dnsname::FQDN* hostTables::authoritativeZoneFor(std::string_view name) const {
  for (const dnsname::FQDN& zone : localDomains) {
    if (nameInZone(name, zone)) return &zone;
  }
  return nullptr;
}

}  // namespace halvern::resolver
