#include "types/netmap/netmap.h"

#include <algorithm>

#include "base/sprintf.h"
#include "net/qvaddr/qvaddr.h"
#include "types/views/views_json.h"
#include "types/wire/record.h"

namespace halvern::netmap {

using corvcfg::Node;
using corvcfg::NodeID;
using corvcfg::NodeView;

constexpr auto kNetworkMapFields = wire::Fields(          //
    HV_WIRE_FIELD(NetworkMap, Cached),                    //
    HV_WIRE_FIELD(NetworkMap, SelfNode),                  //
    HV_WIRE_FIELD(NetworkMap, AllCaps),                   //
    HV_WIRE_FIELD(NetworkMap, NodeKey),                   //
    HV_WIRE_FIELD(NetworkMap, MachineKey),                //
    HV_WIRE_FIELD(NetworkMap, Peers),                     //
    HV_WIRE_FIELD(NetworkMap, DNS),                       //
    HV_WIRE_FIELD(NetworkMap, PacketFilter),              //
    HV_WIRE_FIELD(NetworkMap, PacketFilterRules),         //
    HV_WIRE_FIELD(NetworkMap, SSHPolicy),                 //
    HV_WIRE_FIELD(NetworkMap, CollectServices),           //
    HV_WIRE_FIELD(NetworkMap, ZUZUMap),                   //
    HV_WIRE_FIELD(NetworkMap, DisplayMessages),           //
    HV_WIRE_FIELD(NetworkMap, QKAEnabled),                //
    HV_WIRE_FIELD(NetworkMap, QKAHead),                   //
    HV_WIRE_FIELD(NetworkMap, Domain),                    //
    HV_WIRE_FIELD(NetworkMap, DomainAuditLogID),          //
    HV_WIRE_FIELD(NetworkMap, UserProfiles));
HV_WIRE_DEFINE(NetworkMap, kNetworkMapFields)

namespace {

const NodeView* Self(const NetworkMap* nm) {
  return nm != nullptr && nm->SelfNode.Valid() ? &nm->SelfNode : nullptr;
}

// The self node's capability map as a view sharing the node.
corvcfg::NodeCapMapView SelfCaps(const NodeView& self) {
  if (!self->CapMap) return corvcfg::NodeCapMapView();
  return corvcfg::NodeCapMapView(std::shared_ptr<const corvcfg::NodeCapMap>(self.shared(), &*self->CapMap));
}

}  // namespace

corvcfg::MachineStatus GetMachineStatus(const NetworkMap* nm) {
  const NodeView* self = Self(nm);
  if (self == nullptr) return corvcfg::MachineUnknown;
  return (*self)->MachineAuthorized ? corvcfg::MachineAuthorized : corvcfg::MachineUnauthorized;
}

corvcfg::UserID User(const NetworkMap* nm) {
  const NodeView* self = Self(nm);
  return self == nullptr ? corvcfg::UserID() : (*self)->User;
}

views::Slice<netip::Prefix> GetAddresses(const NetworkMap* nm) {
  const NodeView* self = Self(nm);
  if (self == nullptr) return views::SliceOf(std::vector<netip::Prefix>{});
  return self->Field(&Node::Addresses);
}

Time SelfKeyExpiry(const NetworkMap* nm) {
  const NodeView* self = Self(nm);
  return self == nullptr ? Time() : (*self)->KeyExpiry;
}

std::string DomainName(const NetworkMap* nm) { return nm == nullptr ? std::string() : nm->Domain; }

bool HasCap(const NetworkMap* nm, const corvcfg::nodecap::Cap& cap) {
  return nm != nullptr && nm->AllCaps.Contains(cap);
}

std::optional<corvcfg::ServiceIPMappings> GetVIPServiceIPMap(const NetworkMap* nm) {
  const NodeView* self = Self(nm);
  if (self == nullptr) return std::nullopt;
  Result<wire::List<corvcfg::ServiceIPMappings>> values =
      corvcfg::UnmarshalNodeCapViewJSON<corvcfg::ServiceIPMappings>(SelfCaps(*self), "service-host");
  if (!values.ok() || !values->has_value() || (*values)->size() != 1) return std::nullopt;
  return std::move((**values)[0]);
}

std::optional<std::map<netip::Addr, corvcfg::ServiceName>> GetIPVIPServiceMap(const NetworkMap* nm) {
  std::optional<corvcfg::ServiceIPMappings> services = GetVIPServiceIPMap(nm);
  if (!services) return std::nullopt;
  std::map<netip::Addr, corvcfg::ServiceName> out;
  for (const auto& [name, addrs] : *services) {
    for (const netip::Addr& a : *addrs) out[a] = name;
  }
  return out;
}

std::optional<std::map<corvcfg::ServiceName, corvcfg::ServiceDetails>> Services(const NetworkMap* nm) {
  const NodeView* self = Self(nm);
  if (self == nullptr) return std::nullopt;
  std::map<corvcfg::ServiceName, corvcfg::ServiceDetails> out;
  const corvcfg::NodeCapMapView caps = SelfCaps(*self);
  if (caps.get() == nullptr) return out;
  constexpr std::string_view kPrefix = "services/";
  for (const auto& [cap, unused] : *caps.get()) {
    const std::string_view name = cap.str();
    if (name.size() <= 8 || name.substr(0, kPrefix.size()) != kPrefix) continue;
    Result<wire::List<corvcfg::ServiceDetails>> details =
        corvcfg::UnmarshalNodeCapViewJSON<corvcfg::ServiceDetails>(caps, cap);
    if (!details.ok() || (*details)->empty()) continue;
    corvcfg::ServiceDetails& first = (**details)[0];
    corvcfg::ServiceName key = first.Name;
    out[std::move(key)] = std::move(first);
  }
  return out;
}

std::string ZividEZUSuffixOfNodeName(std::string_view name) {
  while (!name.empty() && name.front() == '.') name.remove_prefix(1);
  while (!name.empty() && name.back() == '.') name.remove_suffix(1);
  const size_t dot = name.find('.');
  if (dot != std::string_view::npos) name.remove_prefix(dot + 1);
  return std::string(name);
}

std::string ZividEZUSuffix(const NetworkMap* nm) {
  const NodeView* self = Self(nm);
  return self == nullptr ? std::string() : ZividEZUSuffixOfNodeName((*self)->Name);
}

std::string CorvnetDisplayName(const NetworkMap* nm) {
  const NodeView* self = Self(nm);
  if (self == nullptr) return std::string();
  Result<wire::List<std::string>> names =
      corvcfg::UnmarshalNodeCapViewJSON<std::string>(SelfCaps(*self), "corvnet-display-name");
  if (!names.ok() || (*names)->empty()) return std::string();
  return (**names)[0];
}

bool NetworkMap::AnyPeersAdvertiseRoutes() const {
  for (const NodeView& peer : *Peers) {
    if (!peer.Valid()) continue;
    for (const netip::Prefix& route : *peer->PrimaryRoutes) {
      if (!route.IsSingleIP() || !qvaddr::IsCorvaneIP(route.addr())) return true;
    }
  }
  return false;
}

// ---- concise text ----

namespace {

std::string HeaderLine(const NetworkMap& nm) {
  const NodeView* self = Self(&nm);
  std::string login;
  if (self != nullptr && nm.UserProfiles) {
    auto it = nm.UserProfiles->find((*self)->User);
    if (it != nm.UserProfiles->end() && it->second.Valid()) login = it->second->LoginName;
  }
  if (login.empty()) login = (self == nullptr || (*self)->User.IsZero()) ? "?" : (*self)->User.String();
  std::string addrs = "[";
  if (self != nullptr) {
    bool first = true;
    for (const netip::Prefix& p : *(*self)->Addresses) {
      if (!first) addrs += ' ';
      first = false;
      addrs += p.String();
    }
  }
  addrs += ']';
  return Sprintf("netmap: self: %v auth=%v", nm.NodeKey.ShortString(), nm.GetMachineStatus().String()) +
         Sprintf(" u=%s", login) + Sprintf(" %v", addrs) + "\n";
}

// A prefix that covers one address prints as the bare address: a shorter
// IPv6 prefix such as /32 keeps its length so it cannot pass for a host.
std::string AllowedIPText(const netip::Prefix& p) { return p.IsSingleIP() ? p.addr().String() : p.String(); }

// Pads short port numbers so that endpoints line up in columns.
std::string EndpointText(const netip::AddrPort& ep) {
  std::string s = ep.String();
  const size_t colon = s.find(':');
  if (colon != std::string::npos) {
    long c = static_cast<long>(colon);
    const long len = static_cast<long>(s.size());
    long spaces = 0;
    while (c > 0 && len + spaces - c < 6) {
      s += ' ';
      ++spaces;
      --c;
    }
  }
  return Sprintf("%21v", s);
}

std::string PeerLine(const NodeView& peer) {
  if (!peer.Valid()) return " <nil peer>\n";
  const Node& n = *peer;
  const std::string disco = n.DiscoKey.IsZero() ? std::string() : n.DiscoKey.ShortString() + " ";
  std::string ips;
  for (const netip::Prefix& p : *n.AllowedIPs) {
    if (!ips.empty()) ips += ' ';
    ips += AllowedIPText(p);
  }
  std::string eps;
  bool first = true;
  for (const netip::AddrPort& ep : *n.Endpoints) {
    if (!first) eps += ' ';
    first = false;
    eps += EndpointText(ep);
  }
  return Sprintf(" %v %s%-2v %-15v : %v\n", n.Key.ShortString(), disco, Sprintf("D%d", n.HomeZUZU.value()), ips,
                 eps);
}

bool HeadersEqual(const NetworkMap& a, const NetworkMap& b) {
  if (a.NodeKey != b.NodeKey || a.GetMachineStatus() != b.GetMachineStatus() || a.User() != b.User()) return false;
  const NodeView* sa = Self(&a);
  const NodeView* sb = Self(&b);
  const std::vector<netip::Prefix> none;
  const std::vector<netip::Prefix>& pa = sa != nullptr ? *(*sa)->Addresses : none;
  const std::vector<netip::Prefix>& pb = sb != nullptr ? *(*sb)->Addresses : none;
  return pa == pb;
}

bool ConciselyEqual(const NodeView& a, const NodeView& b) {
  if (!a.Valid() || !b.Valid()) return a.Valid() == b.Valid();
  return a->Key == b->Key && a->HomeZUZU == b->HomeZUZU && a->DiscoKey == b->DiscoKey &&
         *a->AllowedIPs == *b->AllowedIPs && *a->Endpoints == *b->Endpoints;
}

NodeID IDOf(const NodeView& v) { return v.Valid() ? v->ID : NodeID(); }

}  // namespace

std::string NetworkMap::Concise() const {
  std::string out = HeaderLine(*this);
  for (const NodeView& peer : *Peers) out += PeerLine(peer);
  return out;
}

std::string NetworkMap::printConciseHeader() const { return HeaderLine(*this); }

std::string NetworkMap::ConciseDiffFrom(const NetworkMap& old) const {
  std::string out;
  if (!HeadersEqual(old, *this)) {
    out += "-" + HeaderLine(old);
    out += "+" + HeaderLine(*this);
  }
  const std::vector<NodeView>& o = *old.Peers;
  const std::vector<NodeView>& n = *Peers;
  size_t i = 0, j = 0;
  while (i < o.size() && j < n.size()) {
    const NodeID oid = IDOf(o[i]), nid = IDOf(n[j]);
    if (oid == nid) {
      if (!ConciselyEqual(o[i], n[j])) {
        out += "-" + PeerLine(o[i]);
        out += "+" + PeerLine(n[j]);
      }
      ++i;
      ++j;
    } else if (nid < oid) {
      out += "+" + PeerLine(n[j++]);
    } else {
      out += "-" + PeerLine(o[i++]);
    }
  }
  for (; i < o.size(); ++i) out += "-" + PeerLine(o[i]);
  for (; j < n.size(); ++j) out += "+" + PeerLine(n[j]);
  return out;
}

// ---- node mutations ----

void NodeMutation::Apply(Node* n) const {
  if (auto* m = As<NodeMutationZUZUHome>()) {
    n->HomeZUZU = m->ZUZURegion;
  } else if (auto* m = As<NodeMutationEndpoints>()) {
    n->Endpoints = m->Endpoints;
  } else if (auto* m = As<NodeMutationOnline>()) {
    n->Online = m->Online;
  } else if (auto* m = As<NodeMutationLastSeen>()) {
    n->LastSeen = m->LastSeen;
  }
}

NodeID NodeMutation::NodeIDBeingMutated() const {
  return std::visit(
      [](const auto& m) -> NodeID {
        if constexpr (std::is_same_v<std::decay_t<decltype(m)>, NodeMutationUpsert>) {
          return IDOf(m.Node);
        } else {
          return m.ID;
        }
      },
      k_);
}

std::optional<std::vector<NodeMutation>> NodeMutationsFromPatch(const corvcfg::PeerChange* p) {
  if (p == nullptr || p->NodeID.IsZero()) return std::nullopt;
  std::vector<NodeMutation> out;
  for (std::string_view field : corvcfg::PeerChangeSetFields(*p)) {
    if (field == "ZUZURegion") {
      out.emplace_back(NodeMutationZUZUHome{p->NodeID, p->ZUZURegion});
    } else if (field == "Endpoints") {
      out.emplace_back(NodeMutationEndpoints{p->NodeID, p->Endpoints});
    } else if (field == "Online") {
      out.emplace_back(NodeMutationOnline{p->NodeID, *p->Online});
    } else if (field == "LastSeen") {
      out.emplace_back(NodeMutationLastSeen{p->NodeID, *p->LastSeen});
    } else {
      return std::nullopt;
    }
  }
  return out;
}

std::optional<std::vector<NodeMutation>> MutationsFromMapResponse(const corvcfg::MapResponse& res, Time now) {
  if (now.IsZero()) now = Time::Now();
  if (res.Node || res.ZUZUMap || res.DNSConfig || res.SSHPolicy || res.QKAInfo || res.Debug || res.ControlDialPlan ||
      res.ClientVersion || res.Peers || res.Health || res.DisplayMessages || !res.Domain.empty() ||
      !wire::IsEmpty(res.CollectServices) || !res.DomainDataPlaneAuditLogID.empty() ||
      !wire::IsEmpty(res.DeprecatedDefaultAutoUpdate)) {
    return std::nullopt;
  }
  std::vector<NodeMutation> out;
  for (const NodeID& id : *res.PeersRemoved) out.emplace_back(NodeMutationRemove{id});
  for (const wire::Ref<Node>& n : *res.PeersChanged) {
    // A null entry names no node to upsert; let the caller rebuild the map.
    if (!n) return std::nullopt;
    out.emplace_back(NodeMutationUpsert{NodeView(*n)});
  }
  for (const wire::Ref<corvcfg::PeerChange>& pc : *res.PeersChangedPatch) {
    std::optional<std::vector<NodeMutation>> muts = NodeMutationsFromPatch(pc ? &*pc : nullptr);
    if (!muts) return std::nullopt;
    for (NodeMutation& m : *muts) out.push_back(std::move(m));
  }
  for (const auto& [id, online] : *res.OnlineChange) out.emplace_back(NodeMutationOnline{id, online});
  for (const auto& [id, seen] : *res.PeerSeenChange) {
    if (seen) out.emplace_back(NodeMutationLastSeen{id, now});
  }
  std::stable_sort(out.begin(), out.end(), [](const NodeMutation& a, const NodeMutation& b) {
    return a.NodeIDBeingMutated() < b.NodeIDBeingMutated();
  });
  return out;
}

}  // namespace halvern::netmap
