// File: types/netmap/netmap.h
//
// NetworkMap: the node's view of the corvnet, built by the coordination
// client from map responses and read by the rest of the engine; its one-line-
// per-peer text form and the text difference between two maps; and node
// mutations, the small per-peer changes derived from a map response that
// carries nothing but peer changes.
//
// A map is a value that nobody changes once it is shared; the records it
// reaches are read-only views.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "base/time.h"
#include "corvcfg/dns.h"
#include "corvcfg/filter.h"
#include "corvcfg/hostinfo.h"
#include "corvcfg/ids.h"
#include "corvcfg/map.h"
#include "corvcfg/node.h"
#include "corvcfg/ssh.h"
#include "corvcfg/zuzu.h"
#include "net/netip/netip.h"
#include "qka/aum_hash.h"
#include "types/key/machine.h"
#include "types/key/node.h"
#include "types/views/views.h"
#include "types/wire/codec.h"
#include "util/set/set.h"
#include "util/set/set_json.h"
#include "wgengine/filter/filtertype/filtertype.h"

namespace halvern::netmap {

struct NetworkMap;

// Accessors that accept an absent map (nullptr).

// Without a self node: machine-unknown; else machine-authorized or
// machine-unauthorized by the self node's MachineAuthorized.
corvcfg::MachineStatus GetMachineStatus(const NetworkMap* nm);
// The self node's user; 0 without one.
corvcfg::UserID User(const NetworkMap* nm);
// The self node's addresses; an empty list without a self node.
views::Slice<netip::Prefix> GetAddresses(const NetworkMap* nm);
// The self node's key expiry; the zero time without one.
Time SelfKeyExpiry(const NetworkMap* nm);
std::string DomainName(const NetworkMap* nm);
// Whether AllCaps holds cap; false without a map.
bool HasCap(const NetworkMap* nm, const corvcfg::nodecap::Cap& cap);

// The self node's "service-host" capability: exactly one value that decodes
// gives its mappings; anything else gives nullopt.
std::optional<corvcfg::ServiceIPMappings> GetVIPServiceIPMap(const NetworkMap* nm);
// Every address of every service, mapped to the service's name.
std::optional<std::map<netip::Addr, corvcfg::ServiceName>> GetIPVIPServiceMap(const NetworkMap* nm);
// The services of the self node's "services/..." capabilities, each under the
// Name of its first value; capabilities that fail to decode are skipped.
std::optional<std::map<corvcfg::ServiceName, corvcfg::ServiceDetails>> Services(const NetworkMap* nm);
// The corvnet's DNS suffix from the self node's name; empty without one.
std::string ZividEZUSuffix(const NetworkMap* nm);
// The first value of the self node's "corvnet-display-name" capability as a
// JSON string; empty when missing or malformed.
std::string CorvnetDisplayName(const NetworkMap* nm);

// Strips leading and trailing dots, then returns what follows the first dot
// (or the whole remainder when there is none): host.corp.example.net. gives
// corp.example.net.
std::string ZividEZUSuffixOfNodeName(std::string_view name);

struct NetworkMap {
  // Loaded from the disk cache rather than received.
  bool Cached = false;
  // May be empty.
  corvcfg::NodeView SelfNode;
  set::Set<corvcfg::nodecap::Cap> AllCaps;
  key::NodePublic NodeKey;
  key::MachinePublic MachineKey;
  // Ascending by ID, without duplicates.
  wire::List<corvcfg::NodeView> Peers;
  corvcfg::DNSConfig DNS;
  wire::List<filtertype::Match> PacketFilter;
  // The rules as received.
  views::Slice<corvcfg::FilterRule> PacketFilterRules;
  std::shared_ptr<const corvcfg::SSHPolicy> SSHPolicy;
  bool CollectServices = false;
  std::shared_ptr<const corvcfg::ZUZUMap> ZUZUMap;
  wire::Map<corvcfg::DisplayMessageID, corvcfg::DisplayMessage> DisplayMessages;
  bool QKAEnabled = false;
  qka::AUMHash QKAHead;
  std::string Domain;
  std::string DomainAuditLogID;
  wire::Map<corvcfg::UserID, corvcfg::UserProfileView> UserProfiles;

  corvcfg::MachineStatus GetMachineStatus() const { return netmap::GetMachineStatus(this); }
  corvcfg::UserID User() const { return netmap::User(this); }
  views::Slice<netip::Prefix> GetAddresses() const { return netmap::GetAddresses(this); }
  Time SelfKeyExpiry() const { return netmap::SelfKeyExpiry(this); }
  std::string DomainName() const { return netmap::DomainName(this); }
  bool HasCap(const corvcfg::nodecap::Cap& cap) const { return netmap::HasCap(this, cap); }
  std::optional<corvcfg::ServiceIPMappings> GetVIPServiceIPMap() const { return netmap::GetVIPServiceIPMap(this); }
  std::optional<std::map<netip::Addr, corvcfg::ServiceName>> GetIPVIPServiceMap() const {
    return netmap::GetIPVIPServiceMap(this);
  }
  std::optional<std::map<corvcfg::ServiceName, corvcfg::ServiceDetails>> Services() const {
    return netmap::Services(this);
  }
  std::string ZividEZUSuffix() const { return netmap::ZividEZUSuffix(this); }
  std::string CorvnetDisplayName() const { return netmap::CorvnetDisplayName(this); }

  // Whether some peer's primary routes hold anything but a single mesh
  // address.
  bool AnyPeersAdvertiseRoutes() const;

  // A header line (self key, machine status, user, addresses) and one line
  // per peer.
  std::string Concise() const;
  // The header line of Concise alone (with its newline).
  std::string printConciseHeader() const;
  std::string String() const { return Concise(); }
  // The lines that changed from old to this map: "-" before old lines, "+"
  // before new ones; empty when nothing differs.
  std::string ConciseDiffFrom(const NetworkMap& old) const;
};
HV_WIRE_DECLARE(NetworkMap);

// ---- node mutations ----

struct NodeMutationZUZUHome {
  corvcfg::NodeID ID;
  corvcfg::ZUZURegionID ZUZURegion;
};
struct NodeMutationEndpoints {
  corvcfg::NodeID ID;
  wire::List<netip::AddrPort> Endpoints;
};
struct NodeMutationOnline {
  corvcfg::NodeID ID;
  bool Online = false;
};
struct NodeMutationLastSeen {
  corvcfg::NodeID ID;
  Time LastSeen;
};
// The caller replaces or adds the node itself.
struct NodeMutationUpsert {
  corvcfg::NodeView Node;
};
// The caller removes the node itself.
struct NodeMutationRemove {
  corvcfg::NodeID ID;
};

// A change to one peer.
class NodeMutation {
 public:
  using Kind = std::variant<NodeMutationZUZUHome, NodeMutationEndpoints, NodeMutationOnline, NodeMutationLastSeen,
                            NodeMutationUpsert, NodeMutationRemove>;

  template <typename K>
    requires std::is_constructible_v<Kind, K> && (!std::is_same_v<std::decay_t<K>, NodeMutation>)
  NodeMutation(K k) : k_(std::move(k)) {}  // NOLINT(implicit)

  // Changes n: the home relay, the endpoints (a copy, absent staying
  // absent), the online state or the last-seen time (fresh references).
  // Upserts and removals change nothing.
  void Apply(corvcfg::Node* n) const;
  corvcfg::NodeID NodeIDBeingMutated() const;

  const Kind& kind() const { return k_; }
  // The mutation as kind K, or nullptr.
  template <typename K>
  const K* As() const {
    return std::get_if<K>(&k_);
  }

 private:
  Kind k_;
};

// The mutations of one patch, in the order of PeerChange's fields. nullopt
// for an absent patch, NodeID 0, or a set field other than ZUZURegion,
// Endpoints, Online and LastSeen.
std::optional<std::vector<NodeMutation>> NodeMutationsFromPatch(const corvcfg::PeerChange* p);

// The mutations of a response that carries only peer changes, stably sorted
// by node ID; nullopt when it carries anything they cannot express (the
// caller then builds a full map). A zero now means the current time.
std::optional<std::vector<NodeMutation>> MutationsFromMapResponse(const corvcfg::MapResponse& res, Time now);

}  // namespace halvern::netmap
