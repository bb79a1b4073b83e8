/*
 * Turns the node records and policy of a Snapshot into the messages a polling node receives: whole
 * maps, small patches and the compressed frames that carry them. FullMap builds the response as a
 * struct, while FullMapJSON joins text around peer records cached by PeerJSON, so that unchanged
 * peers are not marshalled again. Both use NodeFor and FillMapTail, and a field added to one has
 * to be added to the other. The cache is shared between callers under frag_mu_.
 */
#include "devnet/control/map_builder.h"

#include <algorithm>

#include "devnet/control/qka_server.h"
#include "types/wire/codec.h"
#include "util/zstdframe/zstdframe.h"

namespace halvern::devcontrol {
namespace {

// Equal in every field a peer's record shows.
bool SameRecord(const NodeRecord& a, const NodeRecord& b) {
  // Both absent, or both present and equal. The first test makes it sound to dereference b's once
  // a's is known to be there.
  const bool same_hostinfo =
      a.Hostinfo.has_value() == b.Hostinfo.has_value() && (!a.Hostinfo || a.Hostinfo->Equal(*b.Hostinfo));
  // Has to cover every record field that NodeFor reads. One left out would let PeerJSON go on
  // serving the old text after that field changed.
  return same_hostinfo && a.ID == b.ID && a.StableID == b.StableID && a.User == b.User && a.Machine == b.Machine &&
         a.NodeKey == b.NodeKey && a.DiscoKey == b.DiscoKey && a.KeyExpiry == b.KeyExpiry &&
         a.KeySignature == b.KeySignature && a.Host == b.Host && a.IPv4 == b.IPv4 && a.IPv6 == b.IPv6 &&
         a.Endpoints == b.Endpoints && a.Tags == b.Tags && a.Attributes == b.Attributes && a.Cap == b.Cap &&
         a.MachineAuthorized == b.MachineAuthorized && a.Created == b.Created && a.LastSeen == b.LastSeen;
}

}  // namespace

std::string FrameMapMessage(std::string_view json) {
  std::string frame;
  zstdframe::AppendEncode(frame, json, {zstdframe::EncoderLevel{1}});
  std::string out(4, '\0');
  // The length is that of the compressed frame, without these four bytes, lowest byte first: 300
  // is 0x12C and is written as 2C 01 00 00.
  const uint32_t n = static_cast<uint32_t>(frame.size());
  for (int i = 0; i < 4; i++) out[i] = static_cast<char>((n >> (8 * i)) & 0xff);
  return out + frame;
}

bool Visible(const NodeRecord& n, Time now) {
  (void)now;
  // An expired key does not hide a node: it stays in the map, and NodeFor marks it as expired.
  return !n.User.IsZero() && n.MachineAuthorized && !n.NodeKey.IsZero();
}

void SetPacketFilter(corvcfg::MapResponse& r, std::vector<corvcfg::FilterRule> rules) {
  if (rules.empty()) {
    // With no rules, the response carries an explicit "*" entry without a value instead of an
    // empty list in PacketFilter.
    r.PacketFilters.emplace()["*"] = std::nullopt;
    return;
  }
  r.PacketFilter = std::move(rules);
}

corvcfg::Node MapBuilder::NodeFor(const NodeRecord& n, const Snapshot& s) {
  const Time now = state_.Now();
  corvcfg::Node out;
  out.ID = n.ID;
  out.StableID = n.StableID;
  // A full name with its final dot: host "beta" under "devnet.corvnet.invalid" becomes
  // "beta.devnet.corvnet.invalid.".
  out.Name = n.Host + "." + opts_.dns_suffix + ".";
  out.User = n.User;
  out.Key = n.NodeKey;
  out.KeyExpiry = n.KeyExpiry;
  if (!n.KeySignature.empty()) out.KeySignature = n.KeySignature;
  out.Machine = n.Machine;
  out.DiscoKey = n.DiscoKey;
  std::vector<netip::Prefix> addrs;
  // Each address becomes a prefix covering itself alone; one that was never assigned is left out.
  if (n.IPv4.IsValid()) addrs.emplace_back(n.IPv4, 32);
  if (n.IPv6.IsValid()) addrs.emplace_back(n.IPv6, 128);
  out.Addresses = addrs;
  out.AllowedIPs = addrs;
  const NodePolicy* pol = s.PolicyOf(n.ID);
  if (pol) {
    // The policy's list replaces the node's own addresses and is not added to them, so it must
    // name those too if they are to stay allowed.
    if (!pol->allowed_ips.empty()) out.AllowedIPs = pol->allowed_ips;
    if (!pol->primary_routes.empty()) out.PrimaryRoutes = pol->primary_routes;
  }
  if (!n.Endpoints.empty()) out.Endpoints = n.Endpoints;
  if (n.Hostinfo) out.Hostinfo = corvcfg::HostinfoView(*n.Hostinfo);
  // Peers reach a node through the relay region it calls home.
  if (n.Hostinfo && n.Hostinfo->NetInfo) out.HomeZUZU = n.Hostinfo->NetInfo->PreferredZUZU;
  out.Created = n.Created;
  out.Cap = n.Cap;
  if (!n.Tags.empty()) out.Tags = n.Tags;
  // Comes from the open polls and not from the record, so two equal records can still differ here.
  // PeerJSON compares it separately for that reason.
  const bool online = polls_.IsOnline(n.ID);
  out.Online = online;
  if (!n.LastSeen.IsZero()) out.LastSeen = n.LastSeen;
  out.MachineAuthorized = n.MachineAuthorized;
  // The policy's attributes, then the admin's.
  corvcfg::NodeCapMap cap_map;
  std::vector<corvcfg::nodecap::Cap> caps;
  if (pol) {
    caps = pol->capabilities;
    if (pol->cap_map) cap_map = *pol->cap_map;
  }
  for (const auto& [cap, values] : n.Attributes) {
    // A capability that the policy already grants is not listed twice, but its values in the map
    // are overwritten by the admin's.
    if (std::find(caps.begin(), caps.end(), cap) == caps.end()) caps.push_back(cap);
    cap_map[cap] = values;
  }
  if (!caps.empty()) out.Capabilities = caps;
  if (!cap_map.empty()) out.CapMap = cap_map;
  out.Expired = KeyExpired(n, now);
  return out;
}

corvcfg::MapResponse MapBuilder::FullMap(const NodeRecord& self, const Snapshot& s) {
  const Time now = state_.Now();
  corvcfg::MapResponse r;
  r.Node = NodeFor(self, s);
  if (opts_.zuzu_map) r.ZUZUMap = *opts_.zuzu_map;
  // Starts with the node's own user, so its profile is sent even when there are no peers. The set
  // keeps a user with several nodes from appearing twice.
  std::set<int64_t> user_ids{self.User.value()};
  auto& peers = r.Peers.emplace();
  for (const auto& n : s.nodes) {
    if (n->ID == self.ID || !Visible(*n, now)) continue;
    peers.push_back(NodeFor(*n, s));
    user_ids.insert(n->User.value());
  }
  FillMapTail(r, self, s, user_ids);
  return r;
}

std::string MapBuilder::FullMapJSON(const NodeRecord& self, const Snapshot& s) {
  const Time now = state_.Now();
  std::set<int64_t> user_ids{self.User.value()};
  std::vector<std::shared_ptr<const std::string>> peers;
  size_t bytes = 0;
  for (const auto& n : s.nodes) {
    if (n->ID == self.ID || !Visible(*n, now)) continue;
    peers.push_back(PeerJSON(n, s));
    // The extra byte is for the comma between records. The sum serves only to reserve the output
    // in one go.
    bytes += peers.back()->size() + 1;
    user_ids.insert(n->User.value());
  }
  // The fields before "Peers" and those after it, each marshalled on its
  // own and joined around the copied records.
  corvcfg::MapResponse head;
  head.Node = NodeFor(self, s);
  if (opts_.zuzu_map) head.ZUZUMap = *opts_.zuzu_map;
  corvcfg::MapResponse tail;
  FillMapTail(tail, self, s, user_ids);
  const std::string h = wire::Marshal(head).value_or("{}");
  const std::string t = wire::Marshal(tail).value_or("{}");
  std::string out;
  out.reserve(h.size() + t.size() + bytes + 16);
  // Drops the head's closing brace so that more fields can follow. {"a":1} and {"b":2} become
  // {"a":1,"Peers":[...],"b":2}. A size of 2 is the empty object, which needs no comma.
  out.append(h, 0, h.size() - 1);
  if (h.size() > 2) out += ',';
  out += "\"Peers\":[";
  for (size_t i = 0; i < peers.size(); i++) {
    if (i > 0) out += ',';
    out += *peers[i];
  }
  out += ']';
  if (t.size() > 2) {
    out += ',';
    // Skips the tail's opening brace; its closing one then ends the whole object.
    out.append(t, 1);
  } else {
    out += '}';
  }
  return out;
}

std::shared_ptr<const std::string> MapBuilder::PeerJSON(const std::shared_ptr<const NodeRecord>& n,
                                                        const Snapshot& s) {
  const bool online = polls_.IsOnline(n->ID);
  const bool expired = KeyExpired(*n, state_.Now());
  const NodePolicy* policy = s.PolicyOf(n->ID);
  // What NodeFor takes of the policy.
  auto same_policy = [&](const PeerFragment& f) {
    // An equal generation settles it without comparing. After a policy change the four fields are
    // compared, so a node the change did not touch keeps its text.
    if (s.policy && f.policy_generation == s.policy->generation) return true;
    if (!f.policy || !policy) return !f.policy && !policy;
    return f.policy->allowed_ips == policy->allowed_ips && f.policy->primary_routes == policy->primary_routes &&
           f.policy->capabilities == policy->capabilities && f.policy->cap_map == policy->cap_map;
  };
  {
    MutexLock lk(frag_mu_);
    if (auto it = fragments_.find(n->ID.value()); it != fragments_.end()) {
      PeerFragment& f = it->second;
      // Views share the records they did not change: the same record is the
      // same row.
      if (f.online == online && f.expired == expired && (f.rec == n || SameRecord(*f.rec, *n)) && same_policy(f)) {
        // Keeps the newer record and generation, so that the next call with the same view passes
        // on the cheap comparisons.
        f.rec = n;
        if (s.policy) f.policy_generation = s.policy->generation;
        return f.json;
      }
    }
  }
  // Marshalled outside the lock so that other callers are not held up. Two of them may therefore
  // encode the same node at once, and the one that stores last stays in the cache.
  auto json = std::make_shared<const std::string>(wire::Marshal(NodeFor(*n, s)).value_or("null"));
  peers_encoded_.fetch_add(1, std::memory_order_relaxed);
  PeerFragment f{.rec = n, .policy_generation = s.policy ? s.policy->generation : 0, .online = online,
                 .expired = expired, .json = json};
  // A copy, so the fragment does not depend on the snapshot staying alive.
  if (policy) f.policy = *policy;
  MutexLock lk(frag_mu_);
  fragments_[n->ID.value()] = std::move(f);
  return json;
}

void MapBuilder::FillMapTail(corvcfg::MapResponse& r, const NodeRecord& self, const Snapshot& s,
                             const std::set<int64_t>& user_ids) {
  auto& profiles = r.UserProfiles.emplace();
  for (int64_t id : user_ids) {
    auto it = s.users->find(id);
    // A user missing from the table gets no profile, while their nodes stay in the map.
    if (it == s.users->end()) continue;
    profiles.push_back({.ID = it->second.ID, .LoginName = it->second.LoginName,
                        .DisplayName = it->second.DisplayName, .ProfilePicURL = it->second.ProfilePicURL});
  }
  r.DNSConfig = DNSConfigFor(self);
  const NodePolicy* pol = s.PolicyOf(self.ID);
  SetPacketFilter(r, pol ? pol->packet_filter : std::vector<corvcfg::FilterRule>{});
  r.Domain = opts_.dns_suffix;
  r.QKAInfo = state_.qka().Info();
  r.CollectServices.Set(false);
  r.ControlTime = state_.Now();
}

corvcfg::DNSConfig MapBuilder::DNSConfigFor(const NodeRecord& self) const {
  corvcfg::DNSConfig dns;
  dns.Proxied = true;
  dns.Domains = std::vector<std::string>{opts_.dns_suffix};
  dns.CertDomains = std::vector<std::string>{state_.CertDomain(self)};
  return dns;
}

std::shared_ptr<const std::string> MapBuilder::Encode(const corvcfg::MapResponse& msg) {
  Result<std::string> json = wire::Marshal(msg);
  // Null stands for a message that could not be marshalled, so the result must be checked before
  // use.
  if (!json.ok()) return nullptr;
  return EncodeJSON(*json);
}

std::shared_ptr<const std::string> MapBuilder::EncodeJSON(std::string_view json) {
  // Relaxed order is enough, as the counter guards no other data.
  encoded_.fetch_add(1, std::memory_order_relaxed);
  return std::make_shared<const std::string>(FrameMapMessage(json));
}

corvcfg::PeerChange MapBuilder::PatchFor(const NodeRecord& n) {
  corvcfg::PeerChange c;
  c.NodeID = n.ID;
  c.Endpoints = n.Endpoints;
  c.Online = polls_.IsOnline(n.ID);
  // A node that left brings no new disco key; without one, peers apply the
  // patch in place instead of rebuilding their maps.
  if (!n.DiscoKey.IsZero() && *c.Online) c.DiscoKey = n.DiscoKey;
  if (!n.LastSeen.IsZero()) c.LastSeen = n.LastSeen;
  return c;
}

void MapBuilder::Forget(corvcfg::NodeID id) {
  MutexLock lk(frag_mu_);
  // Erasing a node that was never cached does nothing. If it appears again, its record is
  // marshalled anew.
  fragments_.erase(id.value());
}

}  // namespace halvern::devcontrol
