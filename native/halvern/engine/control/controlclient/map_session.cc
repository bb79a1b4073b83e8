#include "control/controlclient/map_session.h"

#include <openssl/sha.h>

#include <algorithm>
#include <charconv>
#include <utility>

#include "base/hex.h"
#include "control/controlclient/settings.h"
#include "hostinfo/hostinfo.h"
#include "wgengine/filter/match.h"

namespace halvern::controlclient {

using corvcfg::Node;
using corvcfg::NodeID;
using corvcfg::NodeView;

namespace {

constexpr std::string_view kZuzuMagicIP = "127.3.3.40";

// The region of a legacy "127.3.3.40:<region>" text; nullopt for any other.
std::optional<int64_t> legacyZuzuRegion(std::string_view text) {
  size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = text.substr(0, colon);
  std::string_view port = text.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host != kZuzuMagicIP || port.empty()) return std::nullopt;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), v);
  if (ec != std::errc() || end != port.data() + port.size() || v < 0) return std::nullopt;
  return v;
}

bool isKeyNull(const wire::Map<std::string, wire::List<corvcfg::FilterRule>>& m, const std::string& key) {
  auto it = m->find(key);
  return it != m->end() && !it->second.has_value();
}

}  // namespace

void upgradeNode(Node* n) {
  if (n == nullptr) return;
  if (!n->LegacyZUZUString.empty()) {
    if (n->HomeZUZU.IsZero()) {
      if (std::optional<int64_t> region = legacyZuzuRegion(n->LegacyZUZUString)) n->HomeZUZU = *region;
    }
    n->LegacyZUZUString.clear();
  }
  if (DevKnob().StripHomeZUZU()) n->HomeZUZU = corvcfg::ZUZURegionID();
  if (!n->AllowedIPs.has_value()) {
    n->AllowedIPs = n->Addresses;
  } else if (n->UnsignedPeerAPIOnly && *n->AllowedIPs != *n->Addresses) {
    n->AllowedIPs = n->Addresses;
  }
}

void initDisplayNames(const Node* self, corvcfg::MapResponse* resp) {
  if (!resp->Node && resp->Peers->empty() && resp->PeersChanged->empty()) return;
  std::string suffix = self != nullptr ? netmap::ZividEZUSuffixOfNodeName(self->Name) : std::string();
  if (resp->Node) resp->Node->InitDisplayNames(suffix);
  for (wire::Ref<Node>& n : *resp->Peers) {
    if (n) n->InitDisplayNames(suffix);
  }
  for (wire::Ref<Node>& n : *resp->PeersChanged) {
    if (n) n->InitDisplayNames(suffix);
  }
}

void keepLowestZUZURegionHomeable(corvcfg::ZUZUMap* m) {
  std::optional<corvcfg::ZUZURegionID> lowest;
  int homeable = 0;
  for (const auto& [id, region] : *m->Regions) {
    if (!region || region->NoMeasureNoHome) continue;
    ++homeable;
    if (!lowest || id < *lowest) lowest = id;
  }
  if (homeable < 2) return;
  for (auto& [id, region] : *m->Regions) {
    if (region && id != *lowest) region->NoMeasureNoHome = true;
  }
}

std::string strhash(std::string_view s) {
  uint8_t sum[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const uint8_t*>(s.data()), s.size(), sum);
  return HexEncode(std::span<const uint8_t>(sum, sizeof(sum)));
}

mapSession::mapSession(key::NodePrivate priv, NetmapUpdater* updater, std::shared_ptr<controlknobs::Knobs> knobs)
    : netmapUpdater(updater),
      controlKnobs(std::move(knobs)),
      privateNodeKey(std::move(priv)),
      publicNodeKey(privateNodeKey.Public()) {
  std::tie(sessionAliveCtx, sessionAliveCtxClose) = WithCancel(Background());
}

mapSession::~mapSession() { Close(); }

void mapSession::Close() {
  if (sessionAliveCtxClose) sessionAliveCtxClose();
}

Time mapSession::now() const { return altClock ? altClock->Now() : Time::Now(); }

Error mapSession::HandleNonKeepAliveMapResponse(const Context& ctx, corvcfg::MapResponse* resp) {
  if (resp->Debug) {
    if (Error err = onDebug(ctx, *resp->Debug)) return err;
  }
  if (DevKnob().StripEndpoints()) {
    for (auto* list : {&resp->Peers, &resp->PeersChanged}) {
      for (wire::Ref<Node>& n : **list) {
        if (n) n->Endpoints.reset();
      }
    }
  }
  if (resp->Node) {
    Node& self = *resp->Node;
    upgradeNode(&self);
    if (DevKnob().StripCaps()) {
      self.Capabilities.reset();
      self.CapMap.reset();
    }
    for (const corvcfg::nodecap::Cap& c : *self.Capabilities) {
      if (!self.CapMap) self.CapMap.emplace();
      self.CapMap->try_emplace(c, std::vector<corvcfg::RawMessage>{});
    }
    if (controlKnobs) controlknobs::UpdateFromNodeAttributes(controlKnobs.get(), self.CapMap);
  }
  for (auto* list : {&resp->Peers, &resp->PeersChanged}) {
    for (wire::Ref<Node>& n : **list) {
      if (n) upgradeNode(&*n);
    }
  }
  initDisplayNames(resp->Node ? &*resp->Node : lastNode.get(), resp);

  patchifyPeersChanged(resp);
  updateStateFromResponse(resp);

  if (tryHandleIncrementally(*resp)) {
    metrics().MapResponseHandledIncrementally->Add(1);
    occasionallyPrintSummary(lastNetmapSummary);
    return Error();
  }
  metrics().MapResponseHandledFullRebuild->Add(1);
  std::shared_ptr<const netmap::NetworkMap> nm = netmap();
  lastNetmapSummary = nm->printConciseHeader();
  occasionallyPrintSummary(lastNetmapSummary);
  if (resp->Node) onSelfNodeChanged(nm);
  netmapUpdater->UpdateFullNetmap(std::move(nm));
  return Error();
}

void mapSession::updateStateFromResponse(corvcfg::MapResponse* resp) {
  updatePeersStateFromResponse(resp);

  if (resp->Node) {
    lastNode = NodeView(*resp->Node);
    set::Set<corvcfg::nodecap::Cap> caps;
    caps.Make();
    for (const corvcfg::nodecap::Cap& c : *lastNode->Capabilities) caps.Add(c);
    for (const auto& [c, _] : *lastNode->CapMap) caps.Add(c);
    lastCapSet = std::move(caps);
  }
  for (const corvcfg::UserProfile& up : *resp->UserProfiles) {
    lastUserProfile.insert_or_assign(up.ID, corvcfg::UserProfileView(up));
  }
  if (resp->ZUZUMap) updateZUZUMap(std::move(*resp->ZUZUMap));
  updatePacketFilters(resp);
  if (resp->DNSConfig) lastDNSConfig = *resp->DNSConfig;
  if (resp->SSHPolicy) lastSSHPolicy = std::make_shared<const corvcfg::SSHPolicy>(std::move(*resp->SSHPolicy));
  if (resp->CollectServices.EqualBool(true)) collectServices = true;
  if (resp->CollectServices.EqualBool(false)) collectServices = false;
  if (!resp->Domain.empty()) lastDomain = resp->Domain;
  if (!resp->DomainDataPlaneAuditLogID.empty()) lastDomainAuditLogID = resp->DomainDataPlaneAuditLogID;
  if (resp->Health) lastHealth = *resp->Health;
  if (resp->DisplayMessages) {
    auto star = resp->DisplayMessages->find(corvcfg::DisplayMessageID("*"));
    if (star != resp->DisplayMessages->end() && !star->second) lastDisplayMessages.clear();
    for (const auto& [id, msg] : *resp->DisplayMessages) {
      if (id == corvcfg::DisplayMessageID("*")) continue;
      if (msg) {
        lastDisplayMessages.insert_or_assign(id, *msg);
      } else {
        lastDisplayMessages.erase(id);
      }
    }
  }
  if (resp->QKAInfo) lastQKAInfo = *resp->QKAInfo;
}

void mapSession::updateZUZUMap(corvcfg::ZUZUMap m) {
  vlogf("netmap: new map contains ZUZU map");
  if (m.Regions) std::erase_if(*m.Regions, [](const auto& kv) { return !kv.second.has_value(); });
  if (hostinfo::IsInVM86()) keepLowestZUZURegionHomeable(&m);
  if (lastZUZUMap) {
    if (m.Regions->empty()) {
      m.Regions = lastZUZUMap->Regions;
      m.OmitDefaultRegions = lastZUZUMap->OmitDefaultRegions;
    }
    if (m.HomeParams && !m.HomeParams->RegionScore && lastZUZUMap->HomeParams) {
      m.HomeParams->RegionScore = lastZUZUMap->HomeParams->RegionScore;
    }
    if (!m.HomeParams) m.HomeParams = lastZUZUMap->HomeParams;
  }
  lastZUZUMap = std::make_shared<const corvcfg::ZUZUMap>(std::move(m));
}

void mapSession::updatePacketFilters(corvcfg::MapResponse* resp) {
  if (resp->PacketFilter) namedPacketFilters.insert_or_assign("base", *resp->PacketFilter);
  if (resp->PacketFilters) {
    if (isKeyNull(resp->PacketFilters, "*")) namedPacketFilters.clear();
    for (const auto& [name, rules] : *resp->PacketFilters) {
      if (name == "*") continue;
      if (rules) {
        namedPacketFilters.insert_or_assign(name, rules);
      } else {
        namedPacketFilters.erase(name);
      }
    }
  }
  if (!resp->PacketFilter && !resp->PacketFilters) return;
  // std::map orders the names by byte, which is the order the rules combine in.
  auto combined = std::make_shared<std::vector<corvcfg::FilterRule>>();
  for (const auto& [_, rules] : namedPacketFilters) combined->insert(combined->end(), rules->begin(), rules->end());
  auto [matches, err] = filter::MatchesFromFilterRules(*combined);
  if (err) logf("parsePacketFilter: %v", err);
  lastParsedPacketFilter = std::move(matches);
  lastPacketFilterRules = views::Slice<corvcfg::FilterRule>(std::move(combined));
}

void mapSession::updatePeersStateFromResponse(corvcfg::MapResponse* resp) {
  WriterLock lock(peersMu);
  if (!resp->Peers->empty()) {
    std::map<NodeID, NodeView> next;
    for (wire::Ref<Node>& n : *resp->Peers) {
      if (!n) continue;
      NodeID id = n->ID;
      // The response is consumed: the full list moves into the session.
      next.insert_or_assign(id, NodeView(std::move(*n)));
    }
    peers = std::move(next);
    return;
  }
  for (const NodeID& id : *resp->PeersRemoved) peers.erase(id);
  for (const wire::Ref<Node>& n : *resp->PeersChanged) {
    if (n) peers.insert_or_assign(n->ID, NodeView(*n));
  }
  if (!resp->PeerSeenChange->empty()) {
    const Time t = now();
    for (const auto& [id, seen] : *resp->PeerSeenChange) {
      auto it = peers.find(id);
      if (it == peers.end()) continue;
      Node n = wire::Clone(*it->second);
      if (seen) {
        n.LastSeen = t;
      } else {
        n.LastSeen.reset();
      }
      it->second = NodeView(std::move(n));
    }
  }
  for (const auto& [id, online] : *resp->OnlineChange) {
    auto it = peers.find(id);
    if (it == peers.end()) continue;
    Node n = wire::Clone(*it->second);
    n.Online = online;
    it->second = NodeView(std::move(n));
  }
  for (const wire::Ref<corvcfg::PeerChange>& pc : *resp->PeersChangedPatch) {
    if (pc) applyPeerPatch(*pc);
  }
}

void mapSession::applyPeerPatch(const corvcfg::PeerChange& pc) {
  auto it = peers.find(pc.NodeID);
  if (it == peers.end()) return;
  const Metrics& m = metrics();
  Node n = wire::Clone(*it->second);
  if (!pc.ZUZURegion.IsZero()) {
    n.HomeZUZU = pc.ZUZURegion;
    m.PatchZUZU->Add(1);
  }
  if (!pc.Cap.IsZero()) {
    n.Cap = pc.Cap;
    m.PatchCapVer->Add(1);
  }
  if (pc.Endpoints) {
    n.Endpoints = pc.Endpoints;
    m.PatchEndpoints->Add(1);
  }
  if (pc.Key) {
    n.Key = *pc.Key;
    m.PatchKey->Add(1);
  }
  if (pc.DiscoKey) {
    n.DiscoKey = *pc.DiscoKey;
    m.PatchDiscoKey->Add(1);
  }
  if (pc.Online) {
    n.Online = *pc.Online;
    m.PatchOnline->Add(1);
  }
  if (pc.LastSeen) {
    n.LastSeen = *pc.LastSeen;
    m.PatchLastSeen->Add(1);
  }
  if (pc.KeyExpiry) {
    n.KeyExpiry = *pc.KeyExpiry;
    m.PatchKeyExpiry->Add(1);
  }
  if (!pc.KeySignature.empty()) {
    n.KeySignature = pc.KeySignature;
    m.PatchKeySig->Add(1);
  }
  if (pc.CapMap) {
    n.CapMap = pc.CapMap;
    m.PatchCapMap->Add(1);
  }
  it->second = NodeView(std::move(n));
}

bool mapSession::tryHandleIncrementally(const corvcfg::MapResponse& resp) {
  if (controlKnobs && controlKnobs->DisableDeltaUpdates.load()) return false;
  auto* delta = dynamic_cast<NetmapDeltaUpdater*>(netmapUpdater);
  if (delta == nullptr) return false;
  if (resp.PacketFilter || resp.PacketFilters) {
    auto* pf = dynamic_cast<PacketFilterUpdater*>(netmapUpdater);
    if (pf == nullptr || !pf->UpdatePacketFilter(lastPacketFilterRules, lastParsedPacketFilter)) return false;
  }
  std::optional<std::vector<netmap::NodeMutation>> muts = netmap::MutationsFromMapResponse(resp, now());

  std::map<corvcfg::UserID, corvcfg::UserProfileView> profiles;
  auto add_profile = [&](const corvcfg::UserID& id) {
    if (id.IsZero()) return;
    auto it = lastUserProfile.find(id);
    if (it != lastUserProfile.end()) profiles.insert_or_assign(id, it->second);
  };
  for (const corvcfg::UserProfile& up : *resp.UserProfiles) add_profile(up.ID);
  if (muts) {
    for (const netmap::NodeMutation& mut : *muts) {
      if (const auto* up = mut.As<netmap::NodeMutationUpsert>(); up != nullptr && up->Node.Valid()) {
        add_profile(up->Node->User);
        add_profile(up->Node->Sharer);
      }
    }
  }
  if (!profiles.empty()) {
    auto* pu = dynamic_cast<UserProfileUpdater*>(netmapUpdater);
    if (pu == nullptr || !pu->UpdateUserProfiles(profiles)) return false;
  }
  if (!muts) return false;
  if (muts->empty()) return true;
  {
    // Upserts carry the stored records, so the updater shares them.
    ReaderLock lock(peersMu);
    for (netmap::NodeMutation& mut : *muts) {
      const auto* up = mut.As<netmap::NodeMutationUpsert>();
      if (up == nullptr || !up->Node.Valid()) continue;
      auto it = peers.find(up->Node->ID);
      if (it != peers.end()) mut = netmap::NodeMutationUpsert{it->second};
    }
  }
  return delta->UpdateNetmapDelta(*muts);
}

std::vector<NodeView> mapSession::sortedPeers() const {
  ReaderLock lock(peersMu);
  std::vector<NodeView> out;
  out.reserve(peers.size());
  // The map is keyed by node ID, so its order is the sorted order.
  for (const auto& [_, n] : peers) out.push_back(n);
  return out;
}

std::shared_ptr<netmap::NetworkMap> mapSession::netmap() {
  ++netmapBuildsForTest;
  auto nm = std::make_shared<netmap::NetworkMap>();
  nm->Cached = false;
  if (lastNode.Valid()) {
    nm->SelfNode = lastNode;
    nm->AllCaps = lastCapSet;
  }
  nm->NodeKey = publicNodeKey;
  nm->MachineKey = machinePubKey;
  nm->Peers = sortedPeers();
  nm->DNS = lastDNSConfig;
  if (DevKnob().ForceProxyDNS()) nm->DNS.Proxied = true;
  nm->PacketFilter = lastParsedPacketFilter;
  nm->PacketFilterRules = lastPacketFilterRules;
  nm->SSHPolicy = lastSSHPolicy;
  nm->CollectServices = collectServices;
  nm->ZUZUMap = lastZUZUMap;
  if (!lastDisplayMessages.empty()) {
    nm->DisplayMessages = lastDisplayMessages;
  } else if (!lastHealth->empty()) {
    auto& msgs = nm->DisplayMessages.emplace();
    for (const std::string& text : *lastHealth) {
      msgs.insert_or_assign(corvcfg::DisplayMessageID("health-" + strhash(text)),
                            corvcfg::DisplayMessage{
                                .Title = "Coordination server reports an issue",
                                .Text = "The coordination server is reporting a health issue: " + text,
                                .Severity = corvcfg::DisplayMessageSeverity("medium"),
                                .ImpactsConnectivity = false,
                                .PrimaryAction = std::nullopt,
                            });
    }
  }
  if (lastQKAInfo) {
    nm->QKAEnabled = !lastQKAInfo->Disabled;
    if (!lastQKAInfo->Head.empty()) {
      if (Error err = nm->QKAHead.UnmarshalText(lastQKAInfo->Head)) {
        logf("error unmarshalling QKAHead: %v", err);
        nm->QKAEnabled = false;
      }
    }
  }
  nm->Domain = lastDomain;
  nm->DomainAuditLogID = lastDomainAuditLogID;

  auto& profiles = nm->UserProfiles.emplace();
  auto add_profile = [&](const corvcfg::UserID& id) {
    if (id.IsZero()) return;
    auto it = lastUserProfile.find(id);
    if (it != lastUserProfile.end()) profiles.insert_or_assign(id, it->second);
  };
  if (lastNode.Valid()) add_profile(lastNode->User);
  for (const NodeView& p : *nm->Peers) {
    add_profile(p->Sharer);
    add_profile(p->User);
  }
  return nm;
}

void mapSession::occasionallyPrintSummary(const std::string& summary) {
  const Time t = now();
  if (!lastPrintMap.IsZero() && t.Sub(lastPrintMap) < 5 * kMinute) return;
  lastPrintMap = t;
  logf("[v1] new network map (periodic):\n%s", summary);
}

}  // namespace halvern::controlclient
