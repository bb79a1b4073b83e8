/*
 * Counts traffic per connection into one open record and uploads finished records as JSON. The
 * counter hooks set by Startup feed updateVirtConn and updatePhysConn, which open a record on
 * first traffic and, under mu_, add to it. A record is flushed when its estimated size would pass
 * the limit, when its timer fires or at Shutdown; it then goes through a bounded queue to one task
 * that converts and writes it. recordLen_ is 0 exactly when no record is open, and source_ is set
 * whenever running_ is.
 */
#include "wgengine/netlog/netlog.h"

#include <algorithm>
#include <set>

#include "base/sprintf.h"
#include "corvcfg/hostinfo.h"
#include "logtail/logger.h"

namespace halvern::netlog {

namespace {

// Allocated once and never destroyed, so a late caller during process exit still finds a valid
// address.
const netip::Addr& serviceIPv4() {
  static const netip::Addr* a = new netip::Addr(netip::MustParseAddr("100.100.100.100"));
  return *a;
}
const netip::Addr& serviceIPv6() {
  static const netip::Addr* a = new netip::Addr(netip::MustParseAddr("fd7a:115c:a1e0::53"));
  return *a;
}

// The length of the valid UTF-8 sequence at s[i], or 0.
size_t utf8SeqLen(std::string_view s, size_t i) {
  const auto b = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
  const uint8_t c = b(i);
  size_t n;
  // Bounds for the second byte only. They are narrowed below to reject overlong forms (after E0
  // and F0), surrogates (after ED) and code points above U+10FFFF (after F4).
  uint32_t lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the string is invalid; this check also keeps the reads below
  // in range.
  if (i + n > s.size()) return 0;
  if (b(i + 1) < lo || b(i + 1) > hi) return 0;
  for (size_t k = 2; k < n; ++k) {
    if (b(i + k) < 0x80 || b(i + k) > 0xBF) return 0;
  }
  return n;
}

}  // namespace

size_t jsonQuotedLen(std::string_view s) {
  size_t n = s.size() + 2;
  for (size_t i = 0; i < s.size();) {
    const uint8_t c = static_cast<uint8_t>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '\b': case '\t': case '\n': case '\f': case '\r': case '"': case '\\':
          n += 1;
          break;
        default:
          if (c < 0x20) n += 5;
      }
      ++i;
      continue;
    }
    if (const size_t l = utf8SeqLen(s, i); l > 0) {
      i += l;
    } else {
      // An invalid byte is counted as U+FFFD, which takes three bytes in UTF-8: the one already
      // counted plus two. Only one byte is skipped, so the next may start a valid sequence.
      n += 2;
      ++i;
    }
  }
  return n;
}

// Estimates a node's share of the record without encoding it. Addresses cost a flat 18 or 42
// whatever their text, and prefixes and duplicate tags that toNode leaves out are counted too. An
// ID "n1" with nothing else set gives 4 + 12 = 16.
size_t jsonLen(const corvcfg::NodeView* node) {
  if (node == nullptr || !node->Valid()) return 13;
  const corvcfg::Node& n = **node;
  size_t l = jsonQuotedLen(n.StableID.str());
  l += n.Name.empty() ? 12 : jsonQuotedLen(n.Name) + 20;
  if (n.Addresses && !n.Addresses->empty()) {
    l += 14;
    for (const netip::Prefix& p : *n.Addresses) l += p.addr().Is4() ? 18 : 42;
  }
  if (n.Hostinfo.Valid() && !n.Hostinfo->OS.empty()) l += jsonQuotedLen(n.Hostinfo->OS) + 6;
  if (n.Tags && !n.Tags->empty()) {
    l += 9;
    for (const std::string& t : *n.Tags) l += jsonQuotedLen(t) + 1;
  }
  return l;
}

netlogtype::Node toNode(const corvcfg::NodeView* node) {
  netlogtype::Node out;
  if (node == nullptr || !node->Valid()) return out;
  const corvcfg::Node& n = **node;
  out.NodeID = n.StableID.str();
  out.Name = n.Name;
  if (!out.Name.empty() && out.Name.back() == '.') out.Name.pop_back();
  // One address per family is kept, the last single-IP prefix winning, and IPv4 is listed before
  // IPv6 whatever the input order.
  std::optional<netip::Addr> v4, v6;
  if (n.Addresses) {
    for (const netip::Prefix& p : *n.Addresses) {
      if (!p.IsSingleIP()) continue;
      (p.addr().Is4() ? v4 : v6) = p.addr();
    }
  }
  if (v4) out.Addresses.push_back(*v4);
  if (v6) out.Addresses.push_back(*v6);
  if (n.Hostinfo.Valid()) out.OS = n.Hostinfo->OS;
  if (n.Tags) {
    out.Tags = *n.Tags;
    // std::unique removes only adjacent duplicates, so the sort must come first: b, a, b becomes
    // a, b.
    std::sort(out.Tags.begin(), out.Tags.end());
    out.Tags.erase(std::unique(out.Tags.begin(), out.Tags.end()), out.Tags.end());
  }
  return out;
}

// The state of one Startup. Shutdown holds its own reference, so it can drain the queue and close
// the uploader after running_ has been cleared.
struct Logger::running {
  Chan<record> records{kMaxQueuedRecords};
  std::unique_ptr<logtail::Logger> upload;
  std::shared_ptr<Device> tun, sock;
  bool logExitFlows = false;
  std::function<void()> beforeUpload;
  logger::Logf logf;
  Task task;
};

// Timer closures share the guard instead of holding the logger, so one that fires late finds a
// null owner rather than a destroyed object.
Logger::Logger() : guard_(std::make_shared<timerGuard>()) { guard_->owner = this; }

Logger::~Logger() {
  (void)Shutdown(Background());
  // Waits for a timer action that already started; later ones do nothing.
  std::lock_guard g(guard_->mu);
  guard_->owner = nullptr;
}

Error Logger::Startup(StartupOptions opts) {
  MutexLock l(mu_);
  if (running_) return Error::New("network logger already running");
  if (!opts.source) return Error::New("network logger requires a non-nil NodeSource");
  source_ = opts.source;
  logf_ = opts.logf;
  clock_ = opts.clock ? opts.clock : std::make_shared<qvtime::StdClock>();

  auto r = std::make_shared<running>();
  r->upload = logtail::NewLogger(logtail::LoggerConfig{
      .collection = HALVERN_NETLOG_COLLECTION,
      .private_id = opts.nodeLogID,
      .copy_id = opts.domainLogID,
      .base_url = opts.baseURL.empty() ? std::string(HALVERN_NETLOG_ENDPOINT) : opts.baseURL,
      .discard_stderr = true,
      .event_bus = opts.bus,
      .compress_logs = true,
      .include_proc_id = true,
      .include_proc_sequence = true,
  });
  r->tun = opts.tun;
  r->sock = opts.sock;
  r->logExitFlows = opts.logExitFlows;
  r->beforeUpload = std::move(opts.beforeUpload);
  r->logf = opts.logf;
  if (r->tun) {
    // Traffic may arrive as soon as the hook is set; the callback then waits for mu_, which is
    // held until running_ is in place.
    r->tun->SetConnectionCounter([this](ipproto::Proto p, const netip::AddrPort& s, const netip::AddrPort& d,
                                        uint64_t pk, uint64_t by, bool rx) { updateVirtConn(p, s, d, pk, by, rx); });
  }
  if (r->sock) {
    r->sock->SetConnectionCounter([this](ipproto::Proto p, const netip::AddrPort& s, const netip::AddrPort& d,
                                         uint64_t pk, uint64_t by, bool rx) { updatePhysConn(p, s, d, pk, by, rx); });
  }
  record_ = record{};
  recordLen_ = 0;
  // The raw pointer stays valid because running_, and later Shutdown's local reference, hold the
  // object until the task is joined.
  r->task = Go("netlog-upload", [ch = r->records, r = r.get()] { uploadRecords(ch, r); });
  running_ = std::move(r);
  return Error();
}

bool Logger::Running() {
  MutexLock l(mu_);
  return running_ != nullptr;
}

// Runs on its own task and takes no lock of the logger, so a slow write doesn't hold up the
// counter callbacks. The loop ends once Shutdown has closed the queue.
void Logger::uploadRecords(Chan<record> records, running* r) {
  record rec;
  while (records.Recv(&rec)) {
    if (r->beforeUpload) r->beforeUpload();
    const netlogtype::Message msg = toMessage(rec, false, !r->logExitFlows);
    (void)r->upload->Write(netlogtype::MarshalJSON(msg));
  }
}

Error Logger::Shutdown(const Context& ctx) {
  std::shared_ptr<running> r;
  {
    // Only the reference is taken here; mu_ is released before the hooks are removed because the
    // counter callbacks take it too.
    MutexLock l(mu_);
    if (!running_) return Error();
    r = running_;
  }
  // No counter call starts after these; one already running finds the
  // logger stopped below or counts into the record flushed below.
  if (r->tun) r->tun->SetConnectionCounter(nullptr);
  if (r->sock) r->sock->SetConnectionCounter(nullptr);
  {
    MutexLock l(mu_);
    // Of two concurrent calls, the first to get here does the draining; the other returns without
    // an error and doesn't wait for it.
    if (running_ != r) return Error();
    // Must come before running_ is cleared, since the flush sends through running_->records.
    if (recordLen_ != 0) flushRecordLocked();
    running_ = nullptr;
    source_ = nullptr;
    routeAddrs_.clear();
    routePrefixes_.clear();
  }
  // Closing the queue ends the upload loop, and the join ensures that no Write follows the
  // uploader's Shutdown.
  r->records.Close();
  r->task.Join();
  return r->upload->Shutdown(ctx);
}

// Builds both sets before taking mu_ and swaps them in together, so a lookup never sees addresses
// from one configuration and prefixes from another. Shutdown clears them, so a later Startup needs
// this call again.
void Logger::ReconfigRoutes(const std::vector<netip::Prefix>& localAddrs, const std::vector<netip::Prefix>& routes,
                            const std::vector<netip::Prefix>& subnetRoutes) {
  std::unordered_map<netip::Addr, bool> addrs;
  std::vector<netip::Prefix> prefixes;
  for (const auto* list : {&localAddrs, &routes, &subnetRoutes}) {
    for (const netip::Prefix& p : *list) {
      if (p.IsSingleIP()) {
        addrs[p.addr()] = true;
      } else {
        prefixes.push_back(p);
      }
    }
  }
  MutexLock l(mu_);
  routeAddrs_ = std::move(addrs);
  routePrefixes_ = std::move(prefixes);
}

bool Logger::withinRoutesLocked(const netip::Addr& a) {
  if (routeAddrs_.contains(a)) return true;
  for (const netip::Prefix& p : routePrefixes_) {
    // Zero-length prefixes are skipped: a default route contains each address of its family and
    // would turn exit traffic into subnet traffic.
    if (p.bits() > 0 && p.Contains(a)) return true;
  }
  return false;
}

void Logger::openRecordLocked() {
  record_ = record{};
  record_.selfNode.node = source_ ? source_->SelfNode() : corvcfg::NodeView();
  record_.start = clock_->Now();
  recordLen_ = kRecordOverhead + jsonLen(&record_.selfNode.node);
  // Ties the timer to this record. Opening and flushing both advance the number, so an action left
  // over from an earlier record does nothing.
  const uint64_t gen = ++recordGen_;
  flushTimer_ = clock_->AfterFunc(kRecordTimer, [guard = guard_, gen] {
    std::lock_guard g(guard->mu);
    Logger* self = guard->owner;
    if (self == nullptr) return;
    // The lock order is guard->mu, then mu_. Code that already holds mu_ must not take the guard.
    MutexLock l(self->mu_);
    if (gen != self->recordGen_ || self->recordLen_ == 0 || !self->running_) return;
    if (self->clock_->Since(self->record_.start) > kRecordTimer / 2) self->flushRecordLocked();
  });
}

void Logger::flushRecordLocked() {
  record_.end = clock_->Now();
  // Doesn't wait for space, since mu_ is held and the counter callbacks would stall; with a full
  // queue the record is dropped and its counts are lost.
  if (!running_->records.TrySend(record_)) {
    if (logf_) logf_("netlog: dropped record due to processing backlog");
  }
  if (flushTimer_) flushTimer_->Stop();
  flushTimer_ = nullptr;
  // Stop can't recall an action already waiting for mu_; the new number makes that action return.
  ++recordGen_;
  record_ = record{};
  recordLen_ = 0;
}

// Looks in the open record, then among nodes found for the same connection, and only then asks the
// source. New nodes go to found rather than into the record, because the caller may still flush
// it. est grows once per new address, even when source and destination are equal.
std::optional<corvcfg::NodeView> Logger::lookupNodeLocked(
    const netip::Addr& a, std::vector<std::pair<netip::Addr, corvcfg::NodeView>>& found, size_t& est) {
  if (auto s = record_.seenNodes.find(a); s != record_.seenNodes.end()) return s->second.node;
  for (const auto& [fa, fn] : found) {
    if (fa == a) return fn;
  }
  std::optional<corvcfg::NodeView> n = source_->NodeByAddr(a);
  if (!n || !n->Valid()) return std::nullopt;
  est += jsonLen(&*n);
  found.emplace_back(a, *n);
  return n;
}

void Logger::updateVirtConn(ipproto::Proto proto, const netip::AddrPort& src, const netip::AddrPort& dst,
                            uint64_t packets, uint64_t bytes, bool recv) {
  // Comes before the lock and the open, so traffic to the service addresses neither starts a
  // record nor adds to one.
  if (dst.addr() == serviceIPv4() || dst.addr() == serviceIPv6()) return;
  MutexLock l(mu_);
  if (!running_) return;
  if (recordLen_ == 0) openRecordLocked();
  const netlogtype::Connection conn{proto, src, dst};
  countsType entry;
  // A known connection keeps the type chosen when it was first seen in this record, even if the
  // routes have changed since, and adds nothing to recordLen_.
  if (auto it = record_.virtConns.find(conn); it != record_.virtConns.end()) {
    entry = it->second;
  } else {
    size_t est = 0;
    std::vector<std::pair<netip::Addr, corvcfg::NodeView>> found;
    std::optional<corvcfg::NodeView> srcNode = lookupNodeLocked(src.addr(), found, est);
    std::optional<corvcfg::NodeView> dstNode = lookupNodeLocked(dst.addr(), found, est);
    // Checked before anything is added, so the full record goes out without this connection, which
    // then starts a new one.
    if (recordLen_ + est + kConnOverhead > kMaxRecordLen) {
      flushRecordLocked();
      openRecordLocked();
    }
    for (auto& [a, n] : found) record_.seenNodes[a] = nodeUser{n};
    recordLen_ += est + kConnOverhead;
    const corvcfg::NodeView& self = record_.selfNode.node;
    // Type 1 is this node to a known node. With only one of the two ends matched this way, the
    // other address decides: 2 inside a configured route, 3 outside. Anything else is 0, for
    // example a source that is another node with an unknown destination.
    const bool srcIsSelf = srcNode && self.Valid() && (**srcNode).StableID == self->StableID;
    if (srcIsSelf && dstNode) {
      entry.connType = 1;
    } else if (srcIsSelf) {
      entry.connType = withinRoutesLocked(dst.addr()) ? 2 : 3;
    } else if (dstNode) {
      entry.connType = withinRoutesLocked(src.addr()) ? 2 : 3;
    } else {
      entry.connType = 0;
    }
  }
  if (recv) {
    entry.counts.RxPackets += packets;
    entry.counts.RxBytes += bytes;
  } else {
    entry.counts.TxPackets += packets;
    entry.counts.TxBytes += bytes;
  }
  // entry is a copy, so it is written back here, after any flush has replaced record_.
  record_.virtConns[conn] = entry;
}

void Logger::updatePhysConn(ipproto::Proto proto, const netip::AddrPort& src, const netip::AddrPort& dst,
                            uint64_t packets, uint64_t bytes, bool recv) {
  MutexLock l(mu_);
  if (!running_) return;
  if (recordLen_ == 0) openRecordLocked();
  const netlogtype::Connection conn{proto, src, dst};
  netlogtype::Counts counts;
  if (auto it = record_.physConns.find(conn); it != record_.physConns.end()) {
    counts = it->second;
  } else {
    size_t est = 0;
    std::optional<corvcfg::NodeView> found;
    // Only the source is resolved to a node; the destination is kept as a bare address.
    if (!record_.seenNodes.contains(src.addr())) {
      if (auto n = source_->NodeByAddr(src.addr()); n && n->Valid()) {
        est = jsonLen(&*n);
        found = *n;
      }
    }
    if (recordLen_ + est + kConnOverhead > kMaxRecordLen) {
      flushRecordLocked();
      openRecordLocked();
    }
    if (found) record_.seenNodes[src.addr()] = nodeUser{*found};
    recordLen_ += est + kConnOverhead;
  }
  if (recv) {
    counts.RxPackets += packets;
    counts.RxBytes += bytes;
  } else {
    counts.TxPackets += packets;
    counts.TxBytes += bytes;
  }
  record_.physConns[conn] = counts;
}

netlogtype::Message Logger::toMessage(const record& rec, bool excludeNodeInfo, bool anonymizeExitTraffic) {
  netlogtype::Message m;
  const corvcfg::NodeView& self = rec.selfNode.node;
  // Without a valid self node the message stays empty and the record's counts are left out.
  if (!self.Valid()) return m;
  m.NodeID = self->StableID.str();
  m.Start = rec.start.UTC();
  m.End = rec.end.UTC();
  if (!excludeNodeInfo) {
    m.SrcNode = toNode(&self);
    // seenNodes is keyed by address, so a node seen under both IPv4 and IPv6 appears twice there;
    // the set lists it once. This node is skipped because it is already SrcNode.
    std::set<std::string> listed;
    for (const auto& [_, nu] : rec.seenNodes) {
      if (!nu.node.Valid()) continue;
      const std::string id = nu.node->StableID.str();
      if (id == m.NodeID || !listed.insert(id).second) continue;
      m.DstNodes.push_back(toNode(&nu.node));
    }
    std::sort(m.DstNodes.begin(), m.DstNodes.end(),
              [](const netlogtype::Node& a, const netlogtype::Node& b) { return a.NodeID < b.NodeID; });
  }
  std::map<netlogtype::Connection, netlogtype::Counts> exit;
  for (const auto& [conn, c] : rec.virtConns) {
    switch (c.connType) {
      case 1:
        m.VirtualTraffic.push_back({conn, c.counts});
        break;
      case 2:
        m.SubnetTraffic.push_back({conn, c.counts});
        break;
      // Takes type 0 as well as 3, so unclassified traffic is reported as exit traffic.
      default:
        if (anonymizeExitTraffic) {
          // The key keeps only addresses of known nodes, with port 0; the protocol and an unknown
          // end stay at their defaults. Flows of 100 and 50 bytes from one node to two outside
          // hosts thus merge into one entry of 150.
          netlogtype::Connection k;
          if (rec.seenNodes.contains(conn.Src.addr())) k.Src = netip::AddrPort(conn.Src.addr(), 0);
          if (rec.seenNodes.contains(conn.Dst.addr())) k.Dst = netip::AddrPort(conn.Dst.addr(), 0);
          exit[k] += c.counts;
        } else {
          m.ExitTraffic.push_back({conn, c.counts});
        }
    }
  }
  for (const auto& [k, c] : exit) m.ExitTraffic.push_back({k, c});
  for (const auto& [conn, c] : rec.physConns) m.PhysicalTraffic.push_back({conn, c});
  const auto byConn = [](const netlogtype::ConnectionCounts& a, const netlogtype::ConnectionCounts& b) {
    return a.Connection < b.Connection;
  };
  for (auto* l : {&m.VirtualTraffic, &m.SubnetTraffic, &m.ExitTraffic, &m.PhysicalTraffic}) {
    std::sort(l->begin(), l->end(), byConn);
  }
  return m;
}

}  // namespace halvern::netlog
