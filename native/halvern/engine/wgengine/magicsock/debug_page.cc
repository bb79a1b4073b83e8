// The socket's debug page: relay connections, the index from paths to
// peers, and per peer its paths, pings and pongs. Peers may read it, so it
// shows node keys, paths and times only.
#include <algorithm>
#include <vector>

#include "base/sprintf.h"
#include "base/html.h"
#include "qvweb/debug.h"
#include "wgengine/magicsock/magicsock.h"
#include "wgengine/magicsock/relay_conns.h"

namespace halvern::magicsock {
namespace {

constexpr size_t kPongsShown = 5;

// Rounds half away from zero, as durations are shown everywhere.
Duration Round(Duration d, Duration m) {
  const int64_t n = d.count(), step = m.count();
  int64_t r = n % step;
  if (r < 0) r = -r;
  if (r + r < step) return n < 0 ? d + Duration(r) : d - Duration(r);
  return n < 0 ? d - Duration(step - r) : d + Duration(step - r);
}

std::string Ago(mono::Time t, mono::Time now) {
  return t.IsZero() ? "-" : FormatDuration(Round(now.Sub(t), kMillisecond));
}

bool EpAddrLess(const EpAddr& a, const EpAddr& b) {
  if (int c = a.ap.Compare(b.ap)) return c < 0;
  return a.vni.Get() < b.vni.Get();
}

// The node key's short form without brackets, for anchors.
std::string Anchor(const key::NodePublic& k) {
  std::string s = k.ShortString();
  s.erase(std::remove_if(s.begin(), s.end(), [](char c) { return c == '[' || c == ']'; }), s.end());
  return s;
}

// The node's name up to its first dot, else its host name.
std::string PeerDebugName(const corvcfg::NodeView& n) {
  if (!n.Valid()) return "";
  if (size_t dot = n->Name.find('.'); dot != std::string::npos) return n->Name.substr(0, dot);
  return n->Hostinfo.Valid() ? n->Hostinfo->Hostname : "";
}

}  // namespace

void Conn::ServeHTTPDebug(httpapi::ResponseWriter& w, const httpapi::Request&) {
  // Rendered under the locks, written after them: a client that reads
  // slowly must not hold up packets.
  const std::string page = DebugPageHTML();
  w.Header().Set("Content-Type", "text/html; charset=utf-8");
  w.Write(page);
}

std::string Conn::DebugPageHTML() {
  MutexLock l(mu_);
  const Time now = WallNow();
  const mono::Time mono_now = MonoNow();
  std::string out = "<h1>magicsock</h1>";

  out += "<h2 id=zuzu><a href=#zuzu>#</a> ZUZU</h2><ul>";
  if (zuzu_map_) {
    for (const auto& [region, ad] : active_zuzu_) {
      const corvcfg::ZUZURegion* r = FindRegion(*zuzu_map_, region);
      if (!r) continue;
      out += Sprintf("<li>%s %d - %s: created %v ago, write %v ago</li>\n", region == my_zuzu_ ? "🏠" : "", region,
                     HTMLEscape(r->RegionCode), FormatDuration(Round(now.Sub(ad.create_time), kSecond)),
                     FormatDuration(Round(now.Sub(ad.last_write), kSecond)));
    }
  }
  out += "</ul>\n";

  out += "<h2 id=ipport><a href=#ipport>#</a> ip:port to endpoint</h2><ul>";
  std::vector<std::pair<EpAddr, key::NodePublic>> paths;
  peer_map_.ForEachEpAddr([&](const EpAddr& a, const key::NodePublic& k) { paths.emplace_back(a, k); });
  std::sort(paths.begin(), paths.end(), [](const auto& a, const auto& b) { return EpAddrLess(a.first, b.first); });
  for (const auto& [a, k] : paths) {
    out += Sprintf("<li>%s: <a href='#%s'>%s</a></li>\n", a.String(), Anchor(k), k.ShortString());
  }
  out += "</ul>\n";

  out += "<h2 id=bykey><a href=#bykey>#</a> endpoints by key</h2>";
  std::vector<std::shared_ptr<Endpoint>> eps;  // in node key order
  peer_map_.ForEachEndpoint([&](const std::shared_ptr<Endpoint>& ep) { eps.push_back(ep); });
  for (const auto& ep : eps) {
    const key::NodePublic& k = ep->public_key();
    auto it = peers_by_id_.find(ep->node_id().value());
    const bool known = it != peers_by_id_.end() && it->second->Key == k;
    out += Sprintf("<h3 id=%s><a href='#%s'>%s</a> - %s</h3>\n", Anchor(k), Anchor(k), k.ShortString(),
                   HTMLEscape(known ? PeerDebugName(it->second) : ""));
    ep->AppendDebugHTML(out, mono_now, now);
  }
  return out;
}

void Endpoint::AppendDebugHTML(std::string& out, mono::Time now, Time wall_now) const {
  const mono::Time last_recv(last_recv_wg_.load(std::memory_order_relaxed));
  MutexLock l(mu_);
  if (last_send_ext_.IsZero() && last_recv.IsZero()) return;
  out += Sprintf("<p>Best: <b>%s</b>, %s ago (for %s)</p>\n", QualityString(best_addr_), Ago(best_addr_at_, now),
                 trust_best_addr_until_.IsZero()
                     ? std::string("-")
                     : FormatDuration(Round(trust_best_addr_until_.Sub(now), kMillisecond)));
  out += Sprintf("<p>heartbeating: %v</p>\n", heartbeat_timer_ != nullptr);
  out += Sprintf("<p>lastSend: %s ago</p>\n", Ago(last_send_ext_, now));
  out += Sprintf("<p>lastFullPing: %s ago</p>\n", Ago(last_full_ping_, now));
  out += "<p>Endpoints:</p><ul>";
  for (const auto& [ap, c] : candidates_) {  // ordered as addresses compare
    if (ap == best_addr_.addr.ap && !best_addr_.addr.vni.IsSet()) {
      out += Sprintf("<li><b>%s</b>: (best)<ul>", ap.String());
    } else {
      out += Sprintf("<li>%s: ...<ul>", ap.String());
    }
    out += Sprintf("<li>lastPing: %s ago</li>\n", Ago(c.last_ping, now));
    if (c.last_got_ping.IsZero()) {
      out += "<li>disco-learned-at: -</li>\n";
    } else {
      out += Sprintf("<li>disco-learned-at: %s ago</li>\n",
                     FormatDuration(Round(wall_now.Sub(c.last_got_ping), kSecond)));
    }
    out += Sprintf("<li>callMeMaybeTime: %s</li>\n", c.call_me_maybe_time.String());
    const size_t n = c.recent_pongs.size();
    for (size_t i = 0; i < std::min(n, kPongsShown); i++) {
      const PongReply& p = c.recent_pongs[(c.recent_pong + n - i) % n];
      out += Sprintf("<li>pong %s ago: in %s, from %s src %s</li>\n", Ago(p.pong_at, now),
                     FormatDuration(Round(p.latency, 100 * kMicrosecond)), p.from.String(), p.pong_src.String());
    }
    out += "</ul></li>\n";
  }
  out += "</ul>";
}

}  // namespace halvern::magicsock
