// Clearing network-map fields by name, for "/debug/netmap" "omitFields".
#include <map>
#include <type_traits>

#include "ipn/c2n/c2n.h"

namespace halvern::c2n {

namespace {

using clearFn = void (*)(netmap::NetworkMap&);

template <auto M>
void clearField(netmap::NetworkMap& nm) {
  using T = std::remove_cvref_t<decltype(nm.*M)>;
  nm.*M = T();
}

const std::map<std::string_view, clearFn>& fieldTable() {
  static const auto& t = *new std::map<std::string_view, clearFn>{
      {"Cached", clearField<&netmap::NetworkMap::Cached>},
      {"SelfNode", clearField<&netmap::NetworkMap::SelfNode>},
      {"AllCaps", clearField<&netmap::NetworkMap::AllCaps>},
      {"NodeKey", clearField<&netmap::NetworkMap::NodeKey>},
      {"MachineKey", clearField<&netmap::NetworkMap::MachineKey>},
      {"Peers", clearField<&netmap::NetworkMap::Peers>},
      {"DNS", clearField<&netmap::NetworkMap::DNS>},
      {"PacketFilter", clearField<&netmap::NetworkMap::PacketFilter>},
      {"PacketFilterRules", clearField<&netmap::NetworkMap::PacketFilterRules>},
      {"SSHPolicy", clearField<&netmap::NetworkMap::SSHPolicy>},
      {"CollectServices", clearField<&netmap::NetworkMap::CollectServices>},
      {"ZUZUMap", clearField<&netmap::NetworkMap::ZUZUMap>},
      {"DisplayMessages", clearField<&netmap::NetworkMap::DisplayMessages>},
      {"QKAEnabled", clearField<&netmap::NetworkMap::QKAEnabled>},
      {"QKAHead", clearField<&netmap::NetworkMap::QKAHead>},
      {"Domain", clearField<&netmap::NetworkMap::Domain>},
      {"DomainAuditLogID", clearField<&netmap::NetworkMap::DomainAuditLogID>},
      {"UserProfiles", clearField<&netmap::NetworkMap::UserProfiles>},
  };
  return t;
}

}  // namespace

bool isNetmapField(std::string_view name) { return fieldTable().contains(name); }

bool clearNetmapField(netmap::NetworkMap& nm, std::string_view name) {
  auto it = fieldTable().find(name);
  if (it == fieldTable().end()) return false;
  it->second(nm);
  return true;
}

}  // namespace halvern::c2n
