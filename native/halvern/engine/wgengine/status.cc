// Status, diagnostic pings and the two local packet hooks.
#include <openssl/rand.h>

#include <cstring>

#include "base/check.h"
#include "net/packet/header.h"
#include "net/packet/qvmp.h"
#include "runtime/task.h"
#include "util/clientmetric/clientmetric.h"
#include "wgengine/userspace.h"
#include "wgengine/wgint/wgint.h"

namespace halvern::wgengine {
namespace {

// Limits how long an ICMP or QVMP ping waits for its answer. Disco pings are left to the magic
// socket and do not use it.
constexpr Duration kPingTimeout = 10 * kSecond;

clientmetric::Metric* MetricReflectToOS() {
  static clientmetric::Metric* m = clientmetric::NewCounter("packet_reflect_to_os");
  return m;
}

// Supplies the identifiers that match replies to pings. RAND_bytes returns 1 on success, and the
// check keeps unfilled bytes from being used as an identifier.
template <size_t N>
std::array<uint8_t, N> CryptoRandom() {
  std::array<uint8_t, N> b;
  HV_CHECK(RAND_bytes(b.data(), static_cast<int>(N)) == 1, "wgengine: RAND_bytes failed");
  return b;
}

// Needs at least four bytes. {1, 2, 3, 4} gives 0x01020304. Widening to uint32_t before the shift
// avoids signed overflow for a first byte of 0x80 or more.
uint32_t BigEndian32(std::span<const uint8_t> b) {
  return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | uint32_t{b[3]};
}

}  // namespace

std::shared_ptr<wireguard::Peer> UserspaceEngine::PeerByKey(const key::NodePublic& k) const {
  return wgdev_->LookupActivePeer(k.Raw32());
}

// Holds mu_ just long enough to check for closing and copy the endpoints, and releases it before
// walking the device's peers.
Result<Status> UserspaceEngine::getStatus() {
  const int zuzus = magic_conn_->ZUZUs();
  std::vector<corvcfg::Endpoint> eps;
  {
    MutexLock l(mu_);
    if (closing_) return ErrEngineClosing();
    eps = endpoints_;
  }
  Status st;
  for (const wireguard::Key& raw : wgdev_->PeerKeys()) {
    const key::NodePublic k = key::NodePublicFromRaw32(raw);
    auto p = PeerByKey(k);
    if (!p) continue;  // removed since the listing
    const wgint::Peer peer(p);
    st.Peers.push_back(ipnstate::PeerStatusLite{.NodeKey = k,
                                                .TxBytes = static_cast<int64_t>(peer.TxBytes()),
                                                .RxBytes = static_cast<int64_t>(peer.RxBytes()),
                                                .LastHandshake = peer.LastHandshake()});
  }
  st.AsOf = clock_->Now();
  st.LocalAddrs = std::move(eps);
  st.ZUZUs = zuzus;
  return st;
}

void UserspaceEngine::RequestStatus() {
  // One token at most: a caller whose token another caller took is served
  // by that caller's computation, and nobody waits.
  req_ch_.TrySend(Unit{});
  Unit token;
  if (!req_ch_.TryRecv(&token)) return;
  Result<Status> st = getStatus();
  StatusCallback cb;
  {
    // The callback is copied under mu_ and called after its release, so it may call engine methods
    // that take mu_.
    MutexLock l(mu_);
    cb = status_callback_;
  }
  if (!cb) return;
  if (st.ok()) {
    // The pointer refers to a local value, so the callback must copy whatever it wants to keep.
    cb(&*st, Error());
  } else {
    cb(nullptr, st.error());
  }
}

void UserspaceEngine::UpdateStatus(ipnstate::StatusBuilder& sb) {
  Result<Status> st = getStatus();
  // When the engine is closing, nothing is added to the builder, not even the magic socket's part.
  if (!st.ok()) {
    logf_("wgengine: getStatus: %v", st.error());
    return;
  }
  if (sb.WantPeers) {
    for (const auto& p : st->Peers) {
      ipnstate::PeerStatus ps;
      ps.RxBytes = p.RxBytes;
      ps.TxBytes = p.TxBytes;
      ps.LastHandshake = p.LastHandshake;
      ps.InEngine = true;
      sb.AddPeer(p.NodeKey, &ps);
    }
  }
  magic_conn_->UpdateStatus(sb);
}

// Resolves the address to a peer, then hands over to the chosen kind of ping. An unknown or own
// address is reported through cb before this call returns. The size matters to disco pings only.
void UserspaceEngine::Ping(const netip::Addr& ip, std::string_view type, int size, PingCallback cb) {
  ipnstate::PingResult res;
  res.IP = ip.String();
  auto pip = peerForIP(ip);
  if (!pip) {
    logf_("ping(%v): no matching peer", ip);
    res.Err = "no matching peer";
    cb(res);
    return;
  }
  if (pip->IsSelf) {
    res.Err = Sprintf("%v is local Corvane IP", ip);
    res.IsLocalIP = true;
    cb(res);
    return;
  }
  const corvcfg::NodeView peer = pip->Node;
  logf_("ping(%v): sending %v ping to %v %v ...", ip, type, peer->Key.ShortString(), peer->ComputedName);
  if (type == kPingICMP) {
    SendICMPEchoRequest(ip, peer, std::move(res), std::move(cb));
  } else if (type == kPingQVMP) {
    SendQVMPPing(ip, peer, std::move(res), std::move(cb));
  } else if (type == kPingDisco) {
    // The socket's result knows the peer, not the address pinged.
    magic_conn_->Ping(peer->Key, size, [ip = res.IP, cb = std::move(cb)](const ipnstate::PingResult& r) {
      ipnstate::PingResult out = r;
      out.IP = ip;
      cb(out);
    });
  }
}

Result<netip::Addr> UserspaceEngine::mySelfIPMatchingFamily(const netip::Addr& dst) {
  MutexLock l(mu_);
  if (!self_node_.Valid()) return Error::New("no self node");
  const auto& addrs = self_node_->Addresses;
  if (!addrs || addrs->empty()) return Error::New("no self address");
  for (const auto& p : *addrs) {
    if (p.IsSingleIP() && p.addr().Is4() == dst.Is4()) return p.addr();
  }
  return Error::New("no self address matching address family");
}

void UserspaceEngine::SendICMPEchoRequest(const netip::Addr& dst, const corvcfg::NodeView& peer,
                                          ipnstate::PingResult res, PingCallback cb) {
  auto src = mySelfIPMatchingFamily(dst);
  if (!src.ok()) {
    res.Err = src.error().Message();
    cb(res);
    return;
  }
  // These four bytes follow the type, code and checksum, so they fill the identifier and sequence
  // fields, which an echo reply returns unchanged. HandleICMPEchoResponse reads them back as the
  // map key.
  const auto idseq = CryptoRandom<4>();
  const uint32_t key = BigEndian32(idseq);
  Result<std::vector<uint8_t>> pkt =
      dst.Is4() ? packet::Generate(packet::ICMP4Header(packet::IP4Header(ipproto::kICMPv4, 0, *src, dst),
                                                       packet::kICMP4EchoRequest, 0),
                                   idseq)
                : packet::Generate(packet::ICMP6Header(packet::IP6Header(ipproto::kICMPv6, 0, *src, dst),
                                                       packet::kICMP6EchoRequest, 0),
                                   idseq);

  std::weak_ptr<UserspaceEngine> weak = weak_from_this();
  // An unanswered ping ends here, reporting nothing.
  auto timer = clock_->AfterFunc(kPingTimeout, [weak, key] {
    if (auto ue = weak.lock()) {
      MutexLock l(ue->mu_);
      ue->icmp_echo_response_callback_.erase(key);
    }
  });
  const Time start = clock_->Now();
  {
    MutexLock l(mu_);
    // Registered before the packet is injected, so that even an immediate reply finds it. It uses
    // a raw this, which relies on HandleICMPEchoResponse holding the engine while it runs the
    // callback.
    icmp_echo_response_callback_[key] = [this, timer, start, dst, peer, res = std::move(res), cb = std::move(cb)] {
      timer->Stop();
      ipnstate::PingResult r = res;
      r.LatencySeconds = std::chrono::duration<double>(clock_->Since(start)).count();
      r.NodeIP = dst.String();
      r.NodeName = peer->ComputedName;
      cb(r);
    };
  }
  if (pkt.ok()) InjectOutboundChecked(std::move(*pkt));
}

void UserspaceEngine::SendQVMPPing(const netip::Addr& dst, const corvcfg::NodeView& peer, ipnstate::PingResult res,
                                   PingCallback cb) {
  auto src = mySelfIPMatchingFamily(dst);
  if (!src.ok()) {
    res.Err = src.error().Message();
    cb(res);
    return;
  }
  // The payload is 'p' and these eight bytes, nine in all. HandleQVMPPong looks up the callback by
  // the data in the pong.
  const auto data = CryptoRandom<8>();
  std::vector<uint8_t> payload{'p'};
  payload.insert(payload.end(), data.begin(), data.end());
  Result<std::vector<uint8_t>> pkt =
      dst.Is4() ? packet::Generate(packet::IP4Header(ipproto::kQVMP, 0, *src, dst), payload)
                : packet::Generate(packet::IP6Header(ipproto::kQVMP, 0, *src, dst), payload);

  std::weak_ptr<UserspaceEngine> weak = weak_from_this();
  auto timer = clock_->AfterFunc(kPingTimeout, [weak, data] {
    if (auto ue = weak.lock()) {
      MutexLock l(ue->mu_);
      ue->pong_callback_.erase(data);
    }
  });
  const Time start = clock_->Now();
  {
    MutexLock l(mu_);
    // Follows the same pattern as the ICMP echo, but takes the pong itself because the result also
    // reports the peer's API port.
    pong_callback_[data] = [this, timer, start, dst, peer, res = std::move(res),
                            cb = std::move(cb)](const packet::QVMPPongReply& pong) {
      timer->Stop();
      ipnstate::PingResult r = res;
      r.LatencySeconds = std::chrono::duration<double>(clock_->Since(start)).count();
      r.NodeIP = dst.String();
      r.NodeName = peer->ComputedName;
      r.PeerAPIPort = pong.PeerAPIPort;
      cb(r);
    };
  }
  if (pkt.ok()) InjectOutboundChecked(std::move(*pkt));
}

void UserspaceEngine::InjectOutboundChecked(std::vector<uint8_t> pkt) {
  // Empty and oversized packets are dropped without telling the caller.
  if (pkt.empty() || pkt.size() > qvtun::kMaxPacketSize) return;
  tundev_->InjectOutbound(std::move(pkt));
}

// Completions run on their own task, holding the engine, so they may call
// back into it.
void UserspaceEngine::HandleQVMPPong(const packet::QVMPPongReply& pong) {
  PongCallback cb;
  {
    MutexLock l(mu_);
    auto it = pong_callback_.find(pong.Data);
    if (it != pong_callback_.end()) {
      // Taken out and erased under one lock, so a duplicate pong finds nothing and the callback
      // runs at most once. A late or repeated pong is still logged, with cb=false.
      cb = std::move(it->second);
      pong_callback_.erase(it);
    }
  }
  logf_("wgengine: got QVMP pong %02x, peerAPIPort=%v; cb=%v", std::string(pong.Data.begin(), pong.Data.end()), pong.PeerAPIPort,
        static_cast<bool>(cb));
  if (!cb) return;
  GoDetached("wgengine-pong", [self = shared_from_this(), cb = std::move(cb), pong] { cb(pong); });
}

// Returns true only if a ping of this engine was waiting for the reply; false tells the caller
// that it belongs to someone else.
bool UserspaceEngine::HandleICMPEchoResponse(const packet::Parsed& p) {
  const auto b = p.Buffer();
  uint32_t key = 0;
  // The key sits four bytes into the ICMP message: 20 + 4 = 24 for an IPv4 header without options,
  // 40 + 4 = 44 for IPv6. The minimum sizes 28 and 48 cover its four bytes.
  if (p.IPVersion == 4 && b.size() >= 28) {
    key = BigEndian32(b.subspan(24, 4));
  } else if (p.IPVersion == 6 && b.size() >= 48) {
    key = BigEndian32(b.subspan(44, 4));
  }
  EchoCallback cb;
  {
    MutexLock l(mu_);
    auto it = icmp_echo_response_callback_.find(key);
    if (it == icmp_echo_response_callback_.end()) return false;
    cb = std::move(it->second);
    icmp_echo_response_callback_.erase(it);
  }
  logf_("wgengine: got diagnostic ICMP response %02x", key);
  GoDetached("wgengine-echo", [self = shared_from_this(), cb = std::move(cb)] { cb(); });
  return true;
}

filter::Response UserspaceEngine::HandleLocalPackets(packet::Parsed& p, qvtun::Wrapper& w) {
  const auto is_local = is_local_addr_.Load();
  if (!is_local) {
    logf_("[unexpected] e.isLocalAddr was nil, can't check for loopback packet");
    return filter::Response::kAccept;
  }
  // Packets to one of this node's own addresses are copied back to the inbound side, and the
  // original is dropped so it does not go out to the mesh. The drop and the count happen even if
  // the copy fails.
  if (!is_local(p.Dst.addr())) return filter::Response::kAccept;
  if (Error err = w.InjectInboundCopy(p.Buffer())) logf_("wgengine: reflecting packet to OS: %v", err);
  MetricReflectToOS()->Add(1);
  return filter::Response::kDropSilently;
}

filter::Response UserspaceEngine::EchoRespondToAll(packet::Parsed& p, qvtun::Wrapper&) {
  // Only IPv4 echo requests get a reply, built from the request's own header and payload. The
  // request is accepted either way and continues on its path.
  if (p.IPVersion == 4 && p.IsEchoRequest()) {
    packet::ICMP4Header h = p.ICMP4Header();
    h.ToResponse();
    if (auto reply = packet::Generate(h, p.Payload()); reply.ok()) InjectOutboundChecked(std::move(*reply));
  }
  return filter::Response::kAccept;
}

}  // namespace halvern::wgengine
