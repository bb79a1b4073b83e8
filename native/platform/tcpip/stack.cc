/*
 * Moves IP packets between network links and TCP, UDP and ICMP echo handling. Inbound packets pass
 * from a link's dispatcher or InjectInbound through DeliverNetworkPacket (parsing) and HandleIp
 * (address filter, reassembly) to a handler per protocol, which looks up an endpoint, listener or
 * default handler. Outbound packets built here take a link from FindRoute and go out through
 * Transmit. The tables of NICs, routes, connections and ports share mu_; lookups copy a shared_ptr
 * or handler under it and call it after release, because endpoints come back to register and
 * unregister. Methods ending in Locked expect the caller to hold mu_.
 */
#include "platform/tcpip/stack.h"

#include <algorithm>
#include <random>

#include "net/inetsum/inetsum.h"
#include "platform/tcpip/errors.h"
#include "platform/tcpip/fragment.h"
#include "platform/tcpip/tcp_endpoint.h"
#include "platform/tcpip/tcp_listener.h"
#include "platform/tcpip/tcp_packet.h"
#include "platform/tcpip/udp_endpoint.h"
#include "platform/tcpip/wire.h"

namespace halvern::tcpip {

// Ties a link's deliveries to one NIC id. It holds a plain Stack pointer and is owned by the Nic,
// so the link has to be detached with Attach(nullptr) before either goes away; RemoveNIC and Close
// both do so.
class Stack::NicDispatcher final : public NetworkDispatcher {
 public:
  NicDispatcher(Stack* s, int nic) : s_(s), nic_(nic) {}
  void DeliverNetworkPacket(uint16_t protocol, const PacketBufferPtr& pkt) override {
    s_->DeliverNetworkPacket(nic_, protocol, pkt);
  }

 private:
  Stack* s_;
  int nic_;
};

namespace {

// Advances the state `x` in place and returns a mixed value, so repeated calls on one state give a
// sequence, while a call on a local hash simply scrambles it.
uint64_t SplitMix(uint64_t& x) {
  uint64_t z = (x += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// Both ends are inclusive, which gives 60999 - 32768 + 1 = 28232 ports to choose from.
constexpr uint16_t kEphemeralLo = 32768;
constexpr uint16_t kEphemeralHi = 60999;

}  // namespace

// ConnectTcp, ListenTcp and NewUdpEndpoint call shared_from_this, so a Stack has to be owned by a
// shared_ptr.
std::shared_ptr<Stack> Stack::New(StackOptions opts) { return std::shared_ptr<Stack>(new Stack(std::move(opts))); }

// A clock passed in replaces the timer pool, and timer_pool_ then stays null. Otherwise the pool
// must exist before the clock that is built on it, and the clock before epoch_ reads it, so the
// order of these members matters.
Stack::Stack(StackOptions opts)
    : timer_pool_(opts.clock ? nullptr
                             : std::make_shared<CallbackPool>(CallbackPool::Options{
                                   .name = "tcpip-timer", .max_workers = kTimerPoolWorkers})),
      clock_(opts.clock ? opts.clock : std::make_shared<qvtime::StdClock>(timer_pool_)),
      epoch_(clock_->Now()),
      tcp_buffers_(opts.tcp.buf_budget),
      reassembler_(opts.reassembly) {
  uint64_t seed = opts.seed;
  // Seed 0 asks for a random one. Any other seed makes the random sequence and both secrets
  // repeatable from run to run.
  if (seed == 0) seed = (uint64_t{std::random_device{}()} << 32) ^ std::random_device{}();
  {
    MutexLock lk(rand_mu_);
    rand_state_ = seed;
    isn_secret_[0] = SplitMix(rand_state_);
    isn_secret_[1] = SplitMix(rand_state_);
  }
  WriterLock lk(mu_);
  tcp_ = opts.tcp;
  // Indexed directly by port number, hence one entry for each value from 0 to 65535. The TCP table
  // counts connections and listeners together.
  tcp_port_refs_.assign(65536, 0);
  udp_port_refs_.assign(65536, 0);
}

Stack::~Stack() { Close(); }

uint64_t Stack::Random64() {
  MutexLock lk(rand_mu_);
  return SplitMix(rand_state_);
}

uint32_t Stack::NewIsn(const TransportId& id) {
  // RFC 6528: ISN = M + F(4-tuple, secret), M a 4-microsecond clock.
  uint64_t h = isn_secret_[0];
  h ^= id.Hash() * 0x9E3779B97F4A7C15ull;
  h = SplitMix(h) ^ isn_secret_[1];
  // One tick per 4000 ns. The hash part is fixed for a given 4-tuple, so the number for a
  // connection reopened one second later is 250000 higher, modulo 2^32.
  const uint64_t m = static_cast<uint64_t>(clock_->Now().UnixNano() / 4000);
  return static_cast<uint32_t>(m + SplitMix(h));
}

// No clock goes in, so a 4-tuple keeps the same offset for the life of the stack. The two secrets
// swap the roles they have in NewIsn, which keeps the two results from being the same function of
// the tuple.
uint32_t Stack::TcpTimestampOffset(const TransportId& id) const {
  uint64_t h = isn_secret_[1] ^ (id.Hash() * 0xC2B2AE3D27D4EB4Full);
  return static_cast<uint32_t>(SplitMix(h) ^ isn_secret_[0]);
}

Error Stack::CreateNIC(int id, std::shared_ptr<LinkEndpoint> link) {
  auto nic = std::make_unique<Nic>();
  nic->id = id;
  nic->link = link;
  nic->dispatcher = std::make_unique<NicDispatcher>(this, id);
  NetworkDispatcher* d = nic->dispatcher.get();
  {
    WriterLock lk(mu_);
    if (closed()) return ErrClosed();
    if (nics_.count(id) != 0) return Error::New("duplicate NIC ID");
    nics_[id] = std::move(nic);
  }
  // The NIC is in the table before packets can arrive for it, and mu_ is released so that a
  // delivery can take it in HandleIp.
  link->Attach(d);
  return Error();
}

// Takes the NIC out of the table under the lock, then detaches and closes the link without it. The
// local `nic` keeps the dispatcher alive until the link no longer points at it. Routes naming this
// NIC stay in the table, and FindRoute passes over them.
Error Stack::RemoveNIC(int id) {
  std::unique_ptr<Nic> nic;
  {
    WriterLock lk(mu_);
    auto it = nics_.find(id);
    if (it == nics_.end()) return ErrUnknownNIC();
    nic = std::move(it->second);
    nics_.erase(it);
  }
  nic->link->Attach(nullptr);
  nic->link->Close();
  return Error();
}

Error Stack::SetPromiscuousMode(int id, bool on) {
  WriterLock lk(mu_);
  auto it = nics_.find(id);
  if (it == nics_.end()) return ErrUnknownNIC();
  it->second->promiscuous = on;
  return Error();
}

Error Stack::AddAddress(int id, const IpAddress& a, int prefix_len) {
  // The prefix may be 0 to 32 bits for IPv4 and 0 to 128 for IPv6, as size() counts bytes.
  // Duplicates are looked for on this NIC only, so two NICs may hold the same address.
  if (!a.IsValid() || prefix_len < 0 || prefix_len > static_cast<int>(a.size() * 8)) return ErrInvalidArgument();
  WriterLock lk(mu_);
  auto it = nics_.find(id);
  if (it == nics_.end()) return ErrUnknownNIC();
  for (const auto& [x, _] : it->second->addresses) {
    if (x == a) return ErrDuplicateAddress();
  }
  it->second->addresses.emplace_back(a, prefix_len);
  return Error();
}

Error Stack::RemoveAddress(int id, const IpAddress& a) {
  WriterLock lk(mu_);
  auto it = nics_.find(id);
  if (it == nics_.end()) return ErrUnknownNIC();
  auto& v = it->second->addresses;
  for (size_t i = 0; i < v.size(); ++i) {
    if (v[i].first == a) {
      v.erase(v.begin() + static_cast<ptrdiff_t>(i));
      return Error();
    }
  }
  return ErrBadAddress();
}

std::vector<std::pair<IpAddress, int>> Stack::Addresses(int id) {
  ReaderLock lk(mu_);
  auto it = nics_.find(id);
  if (it == nics_.end()) return {};
  return it->second->addresses;
}

void Stack::SetRouteTable(std::vector<Route> routes) {
  // Longest prefix first, so the first match is the best one.
  std::stable_sort(routes.begin(), routes.end(),
                   [](const Route& a, const Route& b) { return a.prefix_len > b.prefix_len; });
  WriterLock lk(mu_);
  routes_ = std::move(routes);
}

Error Stack::SetCongestionControl(std::string_view name) {
  if (name != "reno" && name != "cubic") return Errorf("unknown congestion control %q", std::string(name));
  WriterLock lk(mu_);
  tcp_.congestion_control = std::string(name);
  return Error();
}

void Stack::SetRack(bool on) {
  WriterLock lk(mu_);
  tcp_.rack = on;
}

Error Stack::SetTcpReceiveBufferRange(size_t min, size_t def, size_t max) {
  // Requires 0 < min <= def <= max <= 2^30. All three are checked before any is stored, so a
  // refused call leaves the earlier range whole.
  if (min == 0 || min > def || def > max || max > (1u << 30)) return ErrInvalidArgument();
  WriterLock lk(mu_);
  tcp_.rcv_buf_min = min;
  tcp_.rcv_buf_default = def;
  tcp_.rcv_buf_max = max;
  return Error();
}

Error Stack::SetTcpSendBufferRange(size_t min, size_t def, size_t max) {
  if (min == 0 || min > def || def > max || max > (1u << 30)) return ErrInvalidArgument();
  WriterLock lk(mu_);
  tcp_.snd_buf_min = min;
  tcp_.snd_buf_default = def;
  tcp_.snd_buf_max = max;
  return Error();
}

// Returns a copy taken under the lock, so the caller sees one consistent set of values, and later
// setter calls do not change it.
TcpSettings Stack::tcp_settings() {
  ReaderLock lk(mu_);
  return tcp_;
}

void Stack::SetTcpDefaultHandler(TransportHandler h) {
  WriterLock lk(mu_);
  tcp_default_ = std::move(h);
}

void Stack::SetUdpDefaultHandler(TransportHandler h) {
  WriterLock lk(mu_);
  udp_default_ = std::move(h);
}

bool Stack::IsLocalAddressLocked(const IpAddress& a) const {
  for (const auto& [_, nic] : nics_) {
    for (const auto& [x, __] : nic->addresses) {
      if (x == a) return true;
    }
  }
  return false;
}

bool Stack::AcceptsLocked(const Nic& nic, const IpAddress& dst) const {
  if (nic.promiscuous) return true;
  for (const auto& [x, _] : nic.addresses) {
    if (x == dst) return true;
  }
  if (dst.Is4()) {
    static const IpAddress kBroadcast = IpAddress::V4(255, 255, 255, 255);
    if (dst == kBroadcast) return true;
  }
  return false;
}

// Returns the link for `dst` and settles the source address. `src` is both input and output: a
// specific address is left as it is, without a check that it belongs to the NIC, and an invalid or
// unspecified one is filled in.
Result<std::shared_ptr<LinkEndpoint>> Stack::FindRoute(const IpAddress& dst, IpAddress* src) {
  ReaderLock lk(mu_);
  if (closed()) return ErrClosed();
  for (const auto& r : routes_) {
    // The size test keeps the families apart; without it a zero-length IPv6 route could be weighed
    // against an IPv4 destination.
    if (r.destination.size() != dst.size() || !dst.HasPrefix(r.destination, r.prefix_len)) continue;
    auto it = nics_.find(r.nic);
    if (it == nics_.end()) continue;
    const Nic& nic = *it->second;
    if (!src->IsValid() || src->IsUnspecified()) {
      // Source address selection: an address of the NIC on dst's subnet,
      // else its first address of the family.
      IpAddress pick;
      for (const auto& [a, len] : nic.addresses) {
        if (a.size() != dst.size()) continue;
        if (!pick.IsValid()) pick = a;
        if (dst.HasPrefix(a, len)) {
          pick = a;
          break;
        }
      }
      // A matching route whose NIC has no address of the family ends the search; shorter routes
      // are not tried.
      if (!pick.IsValid()) return ErrNoRoute();
      *src = pick;
    }
    return nic.link;
  }
  return ErrNoRoute();
}

// Link failures show up only in the statistics. Callers get no result, so WriteRawPacket reports
// success once it has parsed the packet and found a route, whatever the link then does.
void Stack::Transmit(LinkEndpoint& link, std::span<const PacketBufferPtr> pkts) {
  if (pkts.empty()) return;
  auto r = link.WritePackets(pkts);
  if (!r.ok()) {
    stats_.link_write_errors.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  stats_.packets_sent.fetch_add(*r, std::memory_order_relaxed);
}

Error Stack::WriteRawPacket(const PacketBufferPtr& pkt) {
  IpPacket ip;
  const auto b = pkt->bytes();
  if (b.empty()) return ErrInvalidArgument();
  const IpDrop d = (b[0] >> 4) == 4 ? ParseIpv4(b, false, &ip) : ParseIpv6(b, &ip);
  if (d != IpDrop::kNone) return ErrInvalidArgument();
  // FindRoute may fill in its source argument, so it gets a copy; the packet itself goes out with
  // the source it came with.
  IpAddress src = ip.src;
  HV_ASSIGN_OR_RETURN(auto link, FindRoute(ip.dst, &src));
  pkt->network_protocol = ip.network_protocol;
  Transmit(*link, {&pkt, 1});
  return Error();
}

void Stack::InjectInbound(int nic, const PacketBufferPtr& pkt) { DeliverNetworkPacket(nic, pkt->network_protocol, pkt); }

void Stack::DeliverNetworkPacket(int nic_id, uint16_t protocol, const PacketBufferPtr& pkt) {
  if (closed()) return;
  stats_.packets_received.fetch_add(1, std::memory_order_relaxed);
  const auto b = pkt->bytes();
  if (b.empty()) return;
  // Protocol 0 means the caller did not say, and the version nibble decides: a first byte of 0x45
  // gives 4 and so IPv4. Any other nibble goes to the IPv6 parser.
  if (protocol == 0) protocol = (b[0] >> 4) == 4 ? kEtherTypeIPv4 : kEtherTypeIPv6;
  const bool validated = pkt->checksum_validated;
  IpPacket ip;
  const IpDrop d = protocol == kEtherTypeIPv4 ? ParseIpv4(b, !validated, &ip) : ParseIpv6(b, &ip);
  if (d != IpDrop::kNone) {
    (d == IpDrop::kBadChecksum ? stats_.bad_checksum : stats_.malformed_packets).fetch_add(1, std::memory_order_relaxed);
    return;
  }
  HandleIp(nic_id, ip, pkt, validated);
}

// Filters by destination first, so fragments for other hosts take up no reassembly memory. mu_ is
// released before the protocol handlers run, since they lock it again.
void Stack::HandleIp(int nic_id, IpPacket& ip, const PacketBufferPtr& pkt, bool validated) {
  {
    ReaderLock lk(mu_);
    auto it = nics_.find(nic_id);
    if (it == nics_.end() || !AcceptsLocked(*it->second, ip.dst)) {
      stats_.dropped_not_for_us.fetch_add(1, std::memory_order_relaxed);
      return;
    }
  }
  PacketBufferPtr whole;
  // Points at the buffer that holds the bytes `ip` refers to: the incoming packet, or the
  // reassembled one after it replaces the last fragment.
  const PacketBufferPtr* holder = &pkt;
  if (ip.is_fragment) {
    MutexLock lk(frag_mu_);
    const bool complete = reassembler_.Process(ip, clock_->Now(), &whole);
    stats_.reassembly_pending.store(reassembler_.PendingDatagrams(), std::memory_order_relaxed);
    stats_.reassembly_bytes.store(reassembler_.BufferedBytes(), std::memory_order_relaxed);
    if (!complete) return;
    stats_.fragments_reassembled.fetch_add(1, std::memory_order_relaxed);
    // Handlers see a whole IP packet again (without extension headers).
    const size_t payload = whole->size();
    PrependIpHeader(*whole, ip.src, ip.dst, ip.protocol, ip.ttl, static_cast<uint16_t>(ip.fragment_id));
    whole->checksum_validated = validated;
    // Until here the header and payload spans still refer to the last fragment. They are set again
    // only after the header went in front, using the payload length noted before, so that the rest
    // of the buffer is the header.
    ip.header = whole->bytes().first(whole->size() - payload);
    ip.payload = whole->bytes().subspan(whole->size() - payload);
    ip.is_fragment = false;
    holder = &whole;
  }
  switch (ip.protocol) {
    case kProtoTCP:
      HandleTcp(ip, *holder, validated);
      break;
    case kProtoUDP:
      HandleUdp(ip, *holder, validated);
      break;
    case kProtoICMPv4:
    case kProtoICMPv6:
      HandleIcmp(nic_id, ip, validated);
      break;
    default:
      break;
  }
}

bool Stack::ParseTcp(const IpPacket& ip, bool validated, TcpSegment* out) {
  const IpDrop d = ParseTcpSegment(ip, validated, out);
  if (d == IpDrop::kNone) return true;
  (d == IpDrop::kBadChecksum ? stats_.bad_checksum : stats_.malformed_packets).fetch_add(1, std::memory_order_relaxed);
  return false;
}

std::shared_ptr<TcpListener> Stack::FindListenerLocked(const IpAddress& local, uint16_t port) const {
  auto it = tcp_listeners_.find(PortKey{local, port});
  if (it != tcp_listeners_.end()) return it->second;
  it = tcp_listeners_.find(PortKey{local.Is4() ? IpAddress::AnyV4() : IpAddress::AnyV6(), port});
  if (it != tcp_listeners_.end()) {
    // An unspecified-address listener takes the stack's own addresses, and
    // any address on a promiscuous NIC.
    bool promisc = false;
    // One promiscuous NIC is enough, even if the segment came in on another.
    for (const auto& [_, nic] : nics_) promisc |= nic->promiscuous;
    if (promisc || IsLocalAddressLocked(local)) return it->second;
  }
  return nullptr;
}

// Offers a segment to an existing connection, then a listener, then the default handler, and
// answers with a reset if none takes it. The id is seen from this side, so the segment's
// destination becomes the local end.
void Stack::HandleTcp(const IpPacket& ip, const PacketBufferPtr& pkt, bool validated) {
  TcpSegment seg;
  if (!ParseTcp(ip, validated, &seg)) return;
  TransportId id{seg.dst_port, ip.dst, seg.src_port, ip.src};
  std::shared_ptr<TcpEndpoint> ep;
  std::shared_ptr<TcpListener> listener;
  TransportHandler handler;
  {
    ReaderLock lk(mu_);
    auto it = tcp_conns_.find(id);
    if (it != tcp_conns_.end()) {
      ep = it->second;
    } else {
      listener = FindListenerLocked(ip.dst, seg.dst_port);
      if (!listener) handler = tcp_default_;
    }
  }
  // A true result means the old connection gives way to a new SYN. The first lookup stopped at the
  // connection, so the listener and default handler have to be looked up now.
  if (ep && ep->EndTimeWaitForSyn(seg)) {
    ep.reset();
    ReaderLock lk(mu_);
    listener = FindListenerLocked(ip.dst, seg.dst_port);
    if (!listener) handler = tcp_default_;
  }
  if (ep) {
    ep->HandleSegment(ip, seg);
    return;
  }
  if (listener) {
    listener->HandleSegment(ip, seg);
    return;
  }
  if (handler && handler(id, pkt)) return;
  // A reset is never answered with a reset, or two hosts could keep sending them to each other.
  if (!seg.Has(kTcpRst)) SendResetFor(ip, seg);
}

void Stack::SendResetFor(const IpPacket& ip, const TcpSegment& seg) {
  // RFC 9293 section 3.10.7.1.
  TcpFields f;
  f.src_port = seg.dst_port;
  f.dst_port = seg.src_port;
  // A segment with an ACK names the sequence number its sender expects, so the reset uses that.
  // Without one the reset starts at 0 and acknowledges all the segment occupied, so that its
  // sender can match it.
  if (seg.Has(kTcpAck)) {
    f.seq = seg.ack;
    f.flags = kTcpRst;
  } else {
    f.seq = SeqNum(0);
    f.ack = seg.seq + seg.SeqLen();
    f.flags = kTcpRst | kTcpAck;
  }
  // Already set, so FindRoute leaves it alone and the reset comes from the address the segment was
  // sent to.
  IpAddress src = ip.dst;
  auto link = FindRoute(ip.src, &src);
  if (!link.ok()) return;
  PacketBufferPtr p = NewPacketBuffer(0);
  PushTcpHeaders(*p, f, {}, ip.dst, ip.src, NextIpv4Id());
  stats_.tcp_resets_sent.fetch_add(1, std::memory_order_relaxed);
  Transmit(**link, {&p, 1});
}

std::shared_ptr<UdpEndpoint> Stack::FindUdpLocked(const TransportId& id) const {
  auto it = udp_conns_.find(id);
  if (it != udp_conns_.end()) {
    if (auto ep = it->second.lock()) return ep;
  }
  auto b = udp_bound_.find(PortKey{id.local_address, id.local_port});
  if (b == udp_bound_.end()) {
    b = udp_bound_.find(PortKey{id.local_address.Is4() ? IpAddress::AnyV4() : IpAddress::AnyV6(), id.local_port});
  }
  if (b != udp_bound_.end()) return b->second.lock();
  return nullptr;
}

void Stack::HandleUdp(const IpPacket& ip, const PacketBufferPtr& pkt, bool validated) {
  const auto b = ip.payload;
  if (b.size() < sizeof(UdpHeader)) {
    stats_.malformed_packets.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  const auto h = Load<UdpHeader>(b.data());
  const size_t len = h.length.get();
  // The header's length may be shorter than the IP payload, and only that many bytes are
  // checksummed and delivered. With 20 payload bytes and a length of 12, the data is 4 bytes and
  // the last 8 are ignored.
  if (len < sizeof(UdpHeader) || len > b.size()) {
    stats_.malformed_packets.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  // A zero checksum means none for IPv4; IPv6 requires one (RFC 8200 8.1).
  if (!validated && (h.checksum.get() != 0 || ip.src.Is6())) {
    inetsum::Checksum c;
    c.AddSum(PseudoHeaderSum(ip.src, ip.dst, kProtoUDP, static_cast<uint32_t>(len))).Add(b.first(len));
    // Summing data together with its own checksum gives all ones in one's complement arithmetic
    // when nothing changed.
    if (c.Sum() != 0xffff) {
      stats_.bad_checksum.fetch_add(1, std::memory_order_relaxed);
      return;
    }
  }
  TransportId id{h.dst_port.get(), ip.dst, h.src_port.get(), ip.src};
  std::shared_ptr<UdpEndpoint> ep;
  TransportHandler handler;
  {
    ReaderLock lk(mu_);
    ep = FindUdpLocked(id);
    if (!ep) handler = udp_default_;
  }
  if (ep) {
    ep->Deliver(ip, id.remote_port, b.subspan(sizeof(UdpHeader), len - sizeof(UdpHeader)), pkt);
    return;
  }
  if (handler && handler(id, pkt)) return;
  stats_.udp_no_port.fetch_add(1, std::memory_order_relaxed);
}

void Stack::HandleIcmp(int nic_id, const IpPacket& ip, bool validated) {
  const auto b = ip.payload;
  if (b.size() < sizeof(IcmpHeader)) return;
  const bool v4 = ip.protocol == kProtoICMPv4;
  // ICMPv4 inside IPv6, or the reverse, is ignored. The checks below rely on this, because `v4`
  // picks both the checksum rule and the echo type.
  if (v4 != ip.src.Is4()) return;
  if (!validated) {
    inetsum::Checksum c;
    if (!v4) c.AddSum(PseudoHeaderSum(ip.src, ip.dst, kProtoICMPv6, static_cast<uint32_t>(b.size())));
    c.Add(b);
    if (c.Sum() != 0xffff) {
      stats_.bad_checksum.fetch_add(1, std::memory_order_relaxed);
      return;
    }
  }
  const uint8_t type = b[0];
  if (type != (v4 ? kIcmpv4EchoRequest : kIcmpv6EchoRequest) || b[1] != 0) return;
  // Echo is answered for the NIC's own addresses only.
  {
    ReaderLock lk(mu_);
    auto it = nics_.find(nic_id);
    if (it == nics_.end()) return;
    bool own = false;
    // HandleIp also lets in broadcasts and, on a promiscuous NIC, any destination, so ownership is
    // tested again here.
    for (const auto& [a, _] : it->second->addresses) own |= a == ip.dst;
    if (!own) return;
  }
  PacketBufferPtr p = NewPacketBuffer(b.size());
  uint8_t* q = p->Append(b.size());
  // Identifier, sequence number and data go back unchanged, so the sender can match the reply.
  // Only the type changes, and the checksum field must be zero while the new sum is taken.
  std::memcpy(q, b.data(), b.size());
  q[0] = v4 ? kIcmpv4EchoReply : kIcmpv6EchoReply;
  q[2] = q[3] = 0;
  inetsum::Checksum c;
  if (!v4) c.AddSum(PseudoHeaderSum(ip.dst, ip.src, kProtoICMPv6, static_cast<uint32_t>(b.size())));
  c.Add(p->bytes());
  StoreBe16(q + 2, c.Finish());
  // Added after the checksum, which was taken over the whole buffer and must cover the ICMP
  // message alone.
  PrependIpHeader(*p, ip.dst, ip.src, ip.protocol, kDefaultTTL, NextIpv4Id());
  IpAddress src = ip.dst;
  auto link = FindRoute(ip.src, &src);
  if (!link.ok()) return;
  stats_.icmp_echo_replies.fetch_add(1, std::memory_order_relaxed);
  // A large request came in fragments; the reply leaves in fragments too.
  const auto frags = FragmentIp(p, (*link)->MTU(), static_cast<uint32_t>(Random64()));
  Transmit(**link, frags);
}

bool Stack::FindTransportEndpoint(uint8_t protocol, const TransportId& id) {
  ReaderLock lk(mu_);
  if (protocol == kProtoTCP) {
    return tcp_conns_.count(id) != 0 || FindListenerLocked(id.local_address, id.local_port) != nullptr;
  }
  if (protocol == kProtoUDP) return FindUdpLocked(id) != nullptr;
  return false;
}

// Starts at a random port and walks on, wrapping at the top: a start of 28231 tries 60999 and then
// 32768. A port counts as taken if anything uses it on any address. Nothing is reserved, so
// another caller may get the same port before this one registers it.
Result<uint16_t> Stack::PickEphemeralPort(uint8_t protocol) {
  ReaderLock lk(mu_);
  const auto& refs = protocol == kProtoTCP ? tcp_port_refs_ : udp_port_refs_;
  const uint32_t span = kEphemeralHi - kEphemeralLo + 1;
  const uint32_t start = static_cast<uint32_t>(Random64() % span);
  for (uint32_t i = 0; i < span; ++i) {
    const uint16_t p = static_cast<uint16_t>(kEphemeralLo + (start + i) % span);
    if (refs[p] == 0) return p;
  }
  return ErrAddressInUse();
}

Error Stack::RegisterTcp(const TransportId& id, std::shared_ptr<TcpEndpoint> ep) {
  WriterLock lk(mu_);
  if (closed()) return ErrClosed();
  if (!tcp_conns_.emplace(id, std::move(ep)).second) return ErrAddressInUse();
  ++tcp_port_refs_[id.local_port];
  return Error();
}

void Stack::UnregisterTcp(const TransportId& id, const TcpEndpoint* ep) {
  // Declared before the lock, so it is destroyed after it; if this was the last reference, the
  // endpoint's destructor runs without mu_ held.
  std::shared_ptr<TcpEndpoint> keep;  // released after the lock
  WriterLock lk(mu_);
  auto it = tcp_conns_.find(id);
  // The tuple may belong to a newer endpoint by now, so the entry goes only if it is still this
  // one.
  if (it == tcp_conns_.end() || it->second.get() != ep) return;
  keep = std::move(it->second);
  tcp_conns_.erase(it);
  if (tcp_port_refs_[id.local_port] > 0) --tcp_port_refs_[id.local_port];
}

void Stack::UnregisterListener(const IpAddress& local, uint16_t port, const TcpListener* l) {
  std::shared_ptr<TcpListener> keep;
  WriterLock lk(mu_);
  auto it = tcp_listeners_.find(PortKey{local, port});
  if (it == tcp_listeners_.end() || it->second.get() != l) return;
  keep = std::move(it->second);
  tcp_listeners_.erase(it);
  if (tcp_port_refs_[port] > 0) --tcp_port_refs_[port];
}

Error Stack::RegisterUdp(const std::shared_ptr<UdpEndpoint>& ep, const TransportId& id, bool connected) {
  WriterLock lk(mu_);
  if (closed()) return ErrClosed();
  if (connected) {
    auto [it, ok] = udp_conns_.emplace(id, ep);
    if (!ok) {
      // An expired pointer belongs to an endpoint that no longer exists, so its slot can be taken
      // over.
      if (!it->second.expired()) return ErrAddressInUse();
      it->second = ep;
    }
  } else {
    auto [it, ok] = udp_bound_.emplace(PortKey{id.local_address, id.local_port}, ep);
    if (!ok) {
      if (!it->second.expired()) return ErrAddressInUse();
      it->second = ep;
    }
  }
  ++udp_port_refs_[id.local_port];
  return Error();
}

void Stack::UnregisterUdp(const TransportId& id, bool connected, const UdpEndpoint* ep) {
  WriterLock lk(mu_);
  bool removed = false;
  if (connected) {
    auto it = udp_conns_.find(id);
    if (it != udp_conns_.end()) {
      auto sp = it->second.lock();
      if (!sp || sp.get() == ep) {
        udp_conns_.erase(it);
        removed = true;
      }
    }
  } else {
    auto it = udp_bound_.find(PortKey{id.local_address, id.local_port});
    if (it != udp_bound_.end()) {
      auto sp = it->second.lock();
      if (!sp || sp.get() == ep) {
        udp_bound_.erase(it);
        removed = true;
      }
    }
  }
  if (removed && udp_port_refs_[id.local_port] > 0) --udp_port_refs_[id.local_port];
}

Result<std::shared_ptr<TcpEndpoint>> Stack::ConnectTcp(const IpAddress& local, uint16_t local_port,
                                                       const IpAddress& remote, uint16_t remote_port) {
  if (!remote.IsValid() || remote_port == 0) return ErrInvalidArgument();
  IpAddress src = local;
  if (src.IsValid() && src.size() != remote.size()) return ErrInvalidArgument();
  HV_ASSIGN_OR_RETURN(auto link, FindRoute(remote, &src));
  uint16_t port = local_port;
  std::shared_ptr<TcpEndpoint> ep;
  // Picking and registering take the lock separately, so another connection can claim the port in
  // between. A chosen port is then picked anew, up to 16 times, while a port given by the caller
  // fails at the first conflict.
  for (int attempt = 0; attempt < 16; ++attempt) {
    if (local_port == 0) {
      HV_ASSIGN_OR_RETURN(port, PickEphemeralPort(kProtoTCP));
    }
    TransportId id{port, src, remote_port, remote};
    ep = TcpEndpoint::NewActive(shared_from_this(), id, link);
    Error err = RegisterTcp(id, ep);
    if (!err) break;
    ep.reset();
    if (local_port != 0 || !Is(err, ErrAddressInUse())) return err;
  }
  if (!ep) return ErrAddressInUse();
  // Comes after registration, so that the peer's answer finds the endpoint in tcp_conns_.
  ep->Start();
  return ep;
}

Result<std::shared_ptr<TcpEndpoint>> Stack::DialTcp(const Context& ctx, const IpAddress& local, uint16_t local_port,
                                                    const IpAddress& remote, uint16_t remote_port) {
  HV_ASSIGN_OR_RETURN(auto ep, ConnectTcp(local, local_port, remote, remote_port));
  // ConnectTcp returns before the handshake ends, so the wait happens here. Index 1 is the
  // context; if it wins, the half-open connection is aborted. handshake_done alone does not mean
  // success, hence the HandshakeError test after it.
  if (Select(Recv(ep->handshake_done()), Recv(ctx.Done())) == 1) {
    ep->Abort();
    return ctx.Err();
  }
  if (Error err = ep->HandshakeError()) {
    ep->Abort();
    return err;
  }
  return ep;
}

Result<std::shared_ptr<TcpListener>> Stack::ListenTcp(const IpAddress& local, uint16_t port, int backlog) {
  if (!local.IsValid()) return ErrInvalidArgument();
  WriterLock lk(mu_);
  if (closed()) return ErrClosed();
  if (port == 0) {
    // Searches inline because PickEphemeralPort would lock mu_ again. The lock is held until the
    // listener is stored, so no retry is needed.
    const uint32_t span = kEphemeralHi - kEphemeralLo + 1;
    const uint32_t start = static_cast<uint32_t>(Random64() % span);
    for (uint32_t i = 0; i < span && port == 0; ++i) {
      const uint16_t p = static_cast<uint16_t>(kEphemeralLo + (start + i) % span);
      if (tcp_port_refs_[p] == 0) port = p;
    }
    if (port == 0) return ErrAddressInUse();
  }
  PortKey key{local, port};
  if (tcp_listeners_.count(key) != 0) return ErrAddressInUse();
  auto l = std::make_shared<TcpListener>(shared_from_this(), local, port, backlog);
  tcp_listeners_[key] = l;
  ++tcp_port_refs_[port];
  return l;
}

Result<std::shared_ptr<UdpEndpoint>> Stack::NewUdpEndpoint(bool ipv6) {
  if (closed()) return ErrClosed();
  return std::make_shared<UdpEndpoint>(shared_from_this(), ipv6);
}

// Shuts down in a fixed order, once: a second call returns at once, even if the first is still at
// work. closed_ is set before the tables are copied, and RegisterTcp, RegisterUdp and ListenTcp
// test it under mu_, so an endpoint is either in the copies or refused.
void Stack::Close() {
  if (closed_.exchange(true)) return;
  std::vector<std::shared_ptr<TcpEndpoint>> conns;
  std::vector<std::shared_ptr<TcpListener>> listeners;
  std::vector<std::weak_ptr<UdpEndpoint>> udps;
  std::vector<std::shared_ptr<LinkEndpoint>> links;
  {
    // Works from copies because closing an endpoint can lead back to the Unregister methods, which
    // lock mu_.
    WriterLock lk(mu_);
    for (auto& [_, ep] : tcp_conns_) conns.push_back(ep);
    for (auto& [_, l] : tcp_listeners_) listeners.push_back(l);
    for (auto& [_, ep] : udp_conns_) udps.push_back(ep);
    for (auto& [_, ep] : udp_bound_) udps.push_back(ep);
    for (auto& [_, nic] : nics_) links.push_back(nic->link);
  }
  // 1. No delivery in progress or to come.
  for (auto& link : links) link->Attach(nullptr);
  // 2. End every endpoint: their users wake with an error and none waits
  // for a timer any more.
  for (auto& l : listeners) l->Close();
  for (auto& ep : conns) ep->Shutdown(ErrConnectionAborted());
  for (auto& w : udps) {
    if (auto ep = w.lock()) (void)ep->Close();
  }
  // 3. Close the links, ending their tasks, then the timer functions' tasks;
  // a timer firing later runs nothing.
  for (auto& link : links) link->Close();
  if (timer_pool_) timer_pool_->Close();
  // The lock was declared after the copies and so is released before they are destroyed;
  // connections and listeners they still hold are let go without mu_.
  WriterLock lk(mu_);
  tcp_conns_.clear();
  tcp_listeners_.clear();
  udp_conns_.clear();
  udp_bound_.clear();
}

}  // namespace halvern::tcpip
