#include "app/bridge/halvern/records.h"

namespace velmora::bridge {

using halvern::Result;

TunnelState ParseState(std::string_view state) {
  if (state == "Stopped") return TunnelState::stopped;
  if (state == "Starting") return TunnelState::starting;
  if (state == "Running") return TunnelState::running;
  if (state == "NeedsLogin") return TunnelState::needsLogin;
  if (state == "Error") return TunnelState::error;
  return TunnelState::unknown;
}

Result<TunnelStatus> TunnelStatus::fromJson(std::string_view text) {
  HV_ASSIGN_OR_RETURN(Json doc, DecodeObject(text));
  JsonReader r(doc);
  TunnelStatus s;
  s.state = ParseState(r.Text("state"));
  s.controlURL = r.Text("controlURL");
  s.hostname = r.Text("hostname");
  s.version = r.Text("version");
  s.loginURL = r.Text("loginURL");
  s.ipv4 = r.Text("ipv4");
  s.ipv6 = r.Text("ipv6");
  s.error = r.Text("error");
  s.eventSeq = r.Int("eventSeq");
  s.dnsSuffix = r.Text("dnsSuffix");
  s.dnsServers = StringItems(r.Find("dnsServers"));
  s.zividEZU = r.Bool("zividEZU");
  s.advertiseRoutes = StringItems(r.Find("advertiseRoutes"));
  s.advertiseExit = r.Bool("advertiseExit");
  s.acceptRoutes = r.Bool("acceptRoutes");
  s.proxyMode = r.Text("proxyMode");
  s.proxyAddr = r.Text("proxyAddr");
  s.exitNodeID = r.Text("exitNodeID");
  if (r.error()) return r.error();
  return s;
}

TunnelStatus TunnelStatus::copyWith(std::string exit_node_id) const {
  TunnelStatus s = *this;
  s.exitNodeID = std::move(exit_node_id);
  return s;
}

Result<SelfStatus> SelfStatus::fromJson(std::string_view text) {
  if (text.empty() || text == "{}") return SelfStatus{};
  HV_ASSIGN_OR_RETURN(Json doc, DecodeObject(text));
  JsonReader r(doc);
  SelfStatus s;
  s.hostname = r.Text("hostname");
  s.fqdn = r.Text("fqdn");
  s.ipv4 = r.Text("ipv4");
  s.ipv6 = r.Text("ipv6");
  s.relay = r.Text("relay");
  s.backendState = r.Text("backendState");
  s.rxBytes = r.Int("rxBytes");
  s.txBytes = r.Int("txBytes");
  s.uptime = std::chrono::seconds(r.Int("uptimeSec"));
  s.exitNode = r.Text("exitNode");
  s.nodeID = r.Text("nodeID");
  s.userName = r.Text("userName");
  if (r.error()) return r.error();
  return s;
}

SelfStatus SelfStatus::copyWith(std::string exit_node) const {
  SelfStatus s = *this;
  s.exitNode = std::move(exit_node);
  return s;
}

Result<PeerInfo> PeerInfo::fromMap(const Json& obj) {
  if (!obj.is_object()) return NotAnObject(obj);
  JsonReader r(obj);
  PeerInfo p;
  p.id = r.Text("id");
  p.hostname = r.Text("hostname");
  p.os = r.Text("os");
  p.online = r.Bool("online");
  p.ipv4 = r.Text("ipv4");
  p.ipv6 = r.Text("ipv6");
  p.fqdn = r.Text("fqdn");
  p.relay = r.Text("relay");
  p.rxBytes = r.Int("rxBytes");
  p.txBytes = r.Int("txBytes");
  p.exitNode = r.Bool("exitNode");
  p.exitNodeOption = r.Bool("exitNodeOption");
  p.lastSeen = ParseLastSeen(r.Find("lastSeen"));
  p.corvheadNodeId = r.Text("corvheadNodeId", p.id);
  p.isShared = r.Bool("isShared");
  p.shareId = r.OptInt("shareId");
  p.sharedByEmail = r.Text("sharedByEmail");
  p.shareExpiresAt = ParseLastSeen(r.Find("shareExpiresAt"));
  p.userID = r.Int("userID");
  p.userName = r.Text("userName");
  p.ownerDisplayName = r.Text("ownerDisplayName");
  p.created = ParseLastSeen(r.Find("created"));
  p.keyExpiry = ParseLastSeen(r.Find("keyExpiry"));
  p.forcedTags = r.TextForms("forcedTags");
  p.primaryRoutes = r.TextForms("primaryRoutes");
  p.advertisedRoutes = r.TextForms("advertisedRoutes");
  p.machineAuthorized = r.Bool("machineAuthorized");
  p.macs = r.TextForms("macs");
  if (r.error()) return r.error();
  return p;
}

Json PeerInfo::toJson() const {
  Json j = Json::object();
  j["id"] = id;
  j["hostname"] = hostname;
  j["os"] = os;
  j["online"] = online;
  j["ipv4"] = ipv4;
  j["ipv6"] = ipv6;
  j["fqdn"] = fqdn;
  j["relay"] = relay;
  j["rxBytes"] = rxBytes;
  j["txBytes"] = txBytes;
  j["exitNode"] = exitNode;
  j["exitNodeOption"] = exitNodeOption;
  j["lastSeen"] = IsoOrEmpty(lastSeen);
  j["corvheadNodeId"] = corvheadNodeId;
  j["isShared"] = isShared;
  j["shareId"] = shareId ? Json(*shareId) : Json(nullptr);
  j["sharedByEmail"] = sharedByEmail;
  j["shareExpiresAt"] = IsoOrEmpty(shareExpiresAt);
  j["userID"] = userID;
  j["userName"] = userName;
  j["ownerDisplayName"] = ownerDisplayName;
  j["created"] = IsoOrEmpty(created);
  j["keyExpiry"] = IsoOrEmpty(keyExpiry);
  j["forcedTags"] = forcedTags;
  j["primaryRoutes"] = primaryRoutes;
  j["advertisedRoutes"] = advertisedRoutes;
  j["machineAuthorized"] = machineAuthorized;
  j["macs"] = macs;
  return j;
}

const std::string& PeerInfo::displayName() const {
  for (const std::string* s : {&hostname, &fqdn, &ipv4}) {
    if (!s->empty()) return *s;
  }
  return ipv6;
}

const std::string& PeerInfo::primaryAddress() const { return ipv4.empty() ? ipv6 : ipv4; }

// What the device list shows: not the id, the address that is not the
// primary one, userID, ownerDisplayName, created, keyExpiry, the two route
// lists nor machineAuthorized. Dates compare as instants shown alike (both
// UTC or both local), which Timestamp's equality is.
bool PeerInfo::visibleEquals(const PeerInfo& o) const {
  if (this == &o) return true;
  return online == o.online && rxBytes == o.rxBytes && txBytes == o.txBytes && hostname == o.hostname &&
         fqdn == o.fqdn && primaryAddress() == o.primaryAddress() && os == o.os && userName == o.userName &&
         relay == o.relay && exitNodeOption == o.exitNodeOption && exitNode == o.exitNode &&
         forcedTags == o.forcedTags && lastSeen == o.lastSeen && macs == o.macs && corvheadNodeId == o.corvheadNodeId &&
         isShared == o.isShared && shareId == o.shareId && sharedByEmail == o.sharedByEmail &&
         shareExpiresAt == o.shareExpiresAt;
}

}  // namespace velmora::bridge
