/*
 * Turns two differing views of the same devices into one stable, sorted list, and derives the
 * small texts and checks shown beside it. buildPeerList drops expired records, hides duplicates,
 * joins engine and service records, removes this device and sorts. reuseIdentity then swaps
 * unchanged records for the objects already shown, which is what lets peersEqual compare pointers
 * alone. TrafficRates is the part with memory: Sample stores byte counters per device id, and
 * Update measures the next list against them.
 */
#include "app/ui/devices/peers_model.h"

#include <QString>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <regex>
#include <unordered_map>
#include <utility>

#include "app/ui/kit/size_formatters.h"
#include "base/ascii.h"

namespace velmora::devices {
namespace {

using util::Timestamp;

// The new node wins only when strictly later; a side with a time beats one without.
// Answers none when neither side has a time.
std::optional<bool> LaterWins(const std::optional<Timestamp>& fresh, const std::optional<Timestamp>& held) {
  if (fresh && held) return fresh->micros > held->micros;
  if (fresh || held) return fresh.has_value();
  return std::nullopt;
}

bool NewNodeWins(const PeerInfo& fresh, const PeerInfo& held) {
  // A lastSeen on either side settles it: two equal times answer false and keep the held node,
  // without a look at created. The creation times count only when neither node has a lastSeen.
  if (auto by_seen = LaterWins(fresh.lastSeen, held.lastSeen)) return *by_seen;
  return LaterWins(fresh.created, held.created).value_or(false);
}

bool Expired(const PeerInfo& p, const Timestamp& now) {
  // A shared device is judged by its share and an owned one by its key. No time means no expiry,
  // and a time equal to now already counts as expired.
  const std::optional<Timestamp>& at = p.isShared ? p.shareExpiresAt : p.keyExpiry;
  return at.has_value() && at->micros <= now.micros;
}

// A node that passes takes no part in the contest: it is kept, and it neither hides others nor is
// hidden by them.
bool PassesDedupe(const PeerInfo& n, const std::set<std::string>& protectedNames, const std::string& selfNodeId) {
  return n.isShared || n.hostname.empty() || protectedNames.count(n.hostname) != 0 ||
         (!selfNodeId.empty() && n.id == selfNodeId);
}

std::string RateText(double down, double up) {
  return "↓" + kit::formatRateValue(down).toStdString() + "/s · ↑" + kit::formatRateValue(up).toStdString() + "/s";
}

}  // namespace

DedupeResult dedupeOwnedPeersByHostname(const std::vector<PeerInfo>& nodes,
                                        const std::set<std::string>& protectedNames, const std::string& selfNodeId) {
  // Index into nodes of the chosen record of each host name.
  std::unordered_map<std::string, size_t> chosen;
  DedupeResult out;
  for (size_t i = 0; i < nodes.size(); ++i) {
    const PeerInfo& n = nodes[i];
    if (PassesDedupe(n, protectedNames, selfNodeId)) continue;
    // The first node of a name becomes the holder. Later ones challenge it, and each loser's
    // service id goes to stale: with lastSeen 100, 200 and 150 the second node is kept, the other
    // two are stale.
    auto [it, fresh] = chosen.emplace(n.hostname, i);
    if (fresh) continue;
    const PeerInfo& held = nodes[it->second];
    if (NewNodeWins(n, held)) {
      out.stale.insert(held.corvheadNodeId);
      it->second = i;
    } else {
      out.stale.insert(n.corvheadNodeId);
    }
  }
  // A second pass keeps the input order, since a winner is known only after all nodes are seen.
  // at() cannot throw here: each node that does not pass got an entry for its name above.
  for (size_t i = 0; i < nodes.size(); ++i) {
    const PeerInfo& n = nodes[i];
    if (PassesDedupe(n, protectedNames, selfNodeId) || chosen.at(n.hostname) == i) out.kept.push_back(n);
  }
  return out;
}

std::set<std::string> protectedHostnames(const std::vector<PeerInfo>& engine, const bridge::SelfStatus& self) {
  std::set<std::string> names;
  // Without an own id, engine entries that have an empty id would match and protect names that are
  // not this device's.
  if (self.nodeID.empty()) return names;
  for (const PeerInfo& p : engine) {
    if (p.id == self.nodeID && (p.ipv4 != self.ipv4 || p.ipv6 != self.ipv6)) names.insert(p.hostname);
  }
  return names;
}

PeerInfo mergePeerRecord(const PeerInfo& e, const PeerInfo& s) {
  // Starts from the service record, so fields not overwritten below, such as corvheadNodeId and
  // isShared, remain the service's. The id becomes the engine's, and that is the id later
  // refreshes match on.
  PeerInfo m = s;
  m.id = e.id;
  m.hostname = e.hostname;
  m.os = e.os;
  m.online = e.online;
  m.ipv4 = e.ipv4;
  m.ipv6 = e.ipv6;
  m.fqdn = e.fqdn;
  m.relay = e.relay;
  m.rxBytes = e.rxBytes;
  m.txBytes = e.txBytes;
  m.lastSeen = e.lastSeen;
  m.exitNode = s.exitNode || e.exitNode;
  m.exitNodeOption = s.exitNodeOption || e.exitNodeOption;
  // Empty engine lists do not replace the service's tags and routes.
  if (!e.forcedTags.empty()) m.forcedTags = e.forcedTags;
  if (!e.primaryRoutes.empty()) m.primaryRoutes = e.primaryRoutes;
  if (m.macs.empty()) m.macs = e.macs;
  return m;
}

MergedList buildPeerList(const MergeInputs& in) {
  MergedList out;
  std::vector<PeerInfo> live;
  live.reserve(in.service.size());
  for (const PeerInfo& p : in.service) {
    // Expiry comes before the dedupe, so an expired record cannot hide a live one of the same
    // name.
    if (Expired(p, in.now)) {
      out.expired++;
    } else {
      live.push_back(p);
    }
  }
  DedupeResult deduped = dedupeOwnedPeersByHostname(live, protectedHostnames(in.engine, in.self), in.self.nodeID);
  out.duplicates = static_cast<int>(live.size() - deduped.kept.size());

  // Engine peers by host name, in first-seen order; a later equal name
  // replaces the earlier peer in its place.
  std::unordered_map<std::string, size_t> byName;
  std::vector<const PeerInfo*> order;
  for (const PeerInfo& p : in.engine) {
    if (p.hostname.empty()) continue;
    auto [it, fresh] = byName.emplace(p.hostname, order.size());
    if (fresh) {
      order.push_back(&p);
    } else {
      order[it->second] = &p;
    }
  }
  std::vector<PeerInfo>& merged = out.peers;
  merged.reserve(deduped.kept.size() + order.size());
  // A device shared with the user is found by its id: another account's
  // devices may carry any host name. Its engine record is taken out too,
  // or the device would be listed (and counted) twice.
  const auto engineRecordOf = [&](const PeerInfo& s) -> const PeerInfo** {
    if (s.isShared) {
      if (s.id.empty()) return nullptr;
      auto same = std::find_if(order.begin(), order.end(), [&s](const PeerInfo* p) { return p && p->id == s.id; });
      return same == order.end() ? nullptr : &*same;
    }
    auto it = s.hostname.empty() ? byName.end() : byName.find(s.hostname);
    return it == byName.end() || order[it->second] == nullptr ? nullptr : &order[it->second];
  };
  for (const PeerInfo& s : deduped.kept) {
    const PeerInfo** engine = engineRecordOf(s);
    if (engine == nullptr) {
      merged.push_back(s);
      continue;
    }
    merged.push_back(mergePeerRecord(**engine, s));
    *engine = nullptr;
  }
  // What is left are engine peers that no service record claimed.
  for (const PeerInfo* p : order) {
    if (p != nullptr) merged.push_back(*p);
  }

  const SelfIdentity& me = in.selfId;
  if (!me.nodeId.empty() || !me.hostname.empty()) {
    // Either the id or the host name is enough to drop an owned record. Empty parts are skipped,
    // or nameless devices would match an empty own name. A shared device that happens to carry
    // this device's name stays.
    std::erase_if(merged, [&me](const PeerInfo& p) {
      return !p.isShared && ((!me.nodeId.empty() && p.id == me.nodeId) ||
                             (!me.hostname.empty() && p.hostname == me.hostname));
    });
  }
  // A stable sort leaves records that compare equal in merge order, so equal input does not
  // reshuffle them and look like a change to peersEqual.
  std::stable_sort(merged.begin(), merged.end(), peerBefore);
  return out;
}

bool peerBefore(const PeerInfo& a, const PeerInfo& b) {
  // lastSeen is compared only between offline devices, so a new time on an online device does not
  // move it.
  if (a.online != b.online) return a.online;
  if (!a.online && a.lastSeen.has_value() != b.lastSeen.has_value()) return a.lastSeen.has_value();
  if (!a.online && a.lastSeen && b.lastSeen && a.lastSeen->micros != b.lastSeen->micros) {
    return a.lastSeen->micros > b.lastSeen->micros;
  }
  return a.hostname < b.hostname;
}

PeerList reuseIdentity(std::vector<PeerInfo> sorted, const PeerList& shown) {
  // The keys are views into the ids of the shown records, valid because shown outlives the map.
  std::unordered_map<std::string_view, const Peer*> byId;
  byId.reserve(shown.size());
  for (const Peer& p : shown) byId.emplace(p->id, &p);
  PeerList out;
  out.reserve(sorted.size());
  for (PeerInfo& p : sorted) {
    auto it = byId.find(p.id);
    if (it != byId.end() && (*it->second)->visibleEquals(p)) {
      out.push_back(*it->second);
    } else {
      out.push_back(std::make_shared<const PeerInfo>(std::move(p)));
    }
  }
  return out;
}

bool peersEqual(const PeerList& a, const PeerList& b) {
  if (&a == &b) return true;
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

void TrafficRates::Sample(const PeerList& shown, Clock now) {
  for (const Peer& p : shown) {
    if (!p->online || p->isShared) continue;
    auto it = snaps_.find(p->id);
    if (it != snaps_.end() && now - it->second.at < kSampleSpacing) continue;
    // The old snapshot moves to prevSnaps_ before it is replaced. Update measures against that
    // one, so a device has no rate until its second sample.
    if (it != snaps_.end()) prevSnaps_[p->id] = it->second;
    snaps_[p->id] = Snap{p->rxBytes, p->txBytes, now};
  }
}

void TrafficRates::Update(const PeerList& next, Clock now) {
  std::set<std::string_view> ids;
  for (const Peer& p : next) ids.insert(p->id);
  const auto prune = [&ids](auto& map) { std::erase_if(map, [&ids](const auto& kv) { return !ids.count(kv.first); }); };
  prune(snaps_);
  prune(prevSnaps_);
  prune(rateShown_);
  prune(rateText_);
  for (const Peer& p : next) {
    // Dropped first, so a device that is skipped below, being offline, shared or without an
    // earlier sample, shows no old text.
    rateText_.erase(p->id);
    if (!p->online || p->isShared) continue;
    auto prev = prevSnaps_.find(p->id);
    if (prev == prevSnaps_.end()) continue;
    const double t = static_cast<double>((now - prev->second.at).count()) / 1000.0;
    if (t <= 0) continue;
    // A counter that went backwards, as after a restart, gives 0 instead of a negative rate.
    const double down = std::max(0.0, static_cast<double>(p->rxBytes - prev->second.rx) / t);
    const double up = std::max(0.0, static_cast<double>(p->txBytes - prev->second.tx) / t);
    bool& shown = rateShown_[p->id];
    // A combined 100 B/s makes the text appear, and at 50 it then stays. At 50 a device whose text
    // was hidden stays hidden, so values around one limit do not make it flicker.
    if (down + up >= (shown ? kHideBelow : kShowAt)) {
      shown = true;
      rateText_[p->id] = RateText(down, up);
    } else {
      shown = false;
    }
  }
}

std::optional<std::string> TrafficRates::rateText(const std::string& id) const {
  auto it = rateText_.find(id);
  if (it == rateText_.end()) return std::nullopt;
  return it->second;
}

ErrorKind classifyError(std::string_view text) {
  // The needles are lower case, so the text has to be lowered for "Client.Timeout" to match.
  const std::string t = halvern::ascii::Lower(text);
  for (const char* needle : {"context deadline exceeded", "client.timeout", "request timeout", "timed out"}) {
    if (t.find(needle) != std::string::npos) return ErrorKind::timeout;
  }
  return ErrorKind::error;
}

std::optional<std::chrono::seconds> retryDelay(int attempt) {
  // Also bounds the shift below: attempts 0 to 4 give 2, 4, 8, 16 and 32, the last cut to 30. The
  // attempt must not be negative.
  if (attempt >= kMaxRetries) return std::nullopt;
  return std::min(std::chrono::seconds(2LL << attempt), std::chrono::seconds(30));
}

std::string shortenPingVia(const std::string& via) {
  static const std::regex kBracketed(R"(^\[([0-9a-fA-F:]+)\]:(\d+)$)");
  std::smatch m;
  if (!std::regex_match(via, m, kBracketed)) return via;
  const std::string addr = m[1].str();
  std::vector<std::string> groups;
  size_t start = 0;
  for (size_t colon = addr.find(':'); colon != std::string::npos; colon = addr.find(':', start)) {
    groups.push_back(addr.substr(start, colon - start));
    start = colon + 1;
  }
  groups.push_back(addr.substr(start));
  // A "::" yields an empty group that counts too: "2001:db8::6" splits into four and is returned
  // whole, while "fe80::1:2:3" splits into five and becomes "fe80::…:3".
  if (groups.size() <= 4) return via;
  return "[" + groups[0] + ":" + groups[1] + ":…:" + groups.back() + "]:" + m[2].str();
}

bool matchesQuery(const PeerInfo& p, const std::string& query) {
  const std::string q = halvern::ascii::Lower(halvern::ascii::Trim(query, " \t\r\n"));
  // A blank query matches every device, so an empty search box filters nothing.
  if (q.empty()) return true;
  for (const std::string* field : {&p.hostname, &p.fqdn, &p.ipv4, &p.ipv6}) {
    if (halvern::ascii::Lower(*field).find(q) != std::string::npos) return true;
  }
  return false;
}

bool reachable(const PeerInfo& p) { return p.online && (!p.primaryAddress().empty() || !p.fqdn.empty()); }

bool hasNumericNodeId(const PeerInfo& p) {
  const std::string& s = p.corvheadNodeId;
  if (s.empty()) return false;
  int64_t v = 0;
  // from_chars does not accept a leading plus, so one sign is stepped over by hand. The rest must
  // be consumed whole: "12a" stops at the letter and fails, as do a lone sign and a number too
  // large for int64_t.
  const char* b = s.data() + (s[0] == '-' || s[0] == '+' ? 1 : 0);
  auto [end, ec] = std::from_chars(b, s.data() + s.size(), v);
  return ec == std::errc() && end == s.data() + s.size() && b != end;
}

}  // namespace velmora::devices
