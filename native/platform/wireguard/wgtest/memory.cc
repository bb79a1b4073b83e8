/*
 * Stands in for a TUN device and a UDP network by passing byte vectors through bounded channels.
 * Injected packets wait for Read, and written ones come out through Delivered. A bind's Send goes
 * through the network's filter and address table into the channel of the bind at the target
 * address, where Receive picks it up. Full channels drop rather than block. Both sides keep a
 * pending count that falls only when the reader comes back for its next batch, so zero means that
 * everything queued was handled.
 */
#include "platform/wireguard/wgtest/memory.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

namespace halvern::wireguard {

std::vector<uint8_t> Ipv4Packet(std::string_view src, std::string_view dst, std::string_view payload) {
  std::vector<uint8_t> p(20 + payload.size());
  // 0x45 is version 4 with a header of five 32-bit words, the 20 bytes reserved above. Bytes 2 and
  // 3 hold the total length, high byte first: a one-byte payload gives 21, stored as 0x00 0x15.
  p[0] = 0x45;
  p[2] = uint8_t(p.size() >> 8);
  p[3] = uint8_t(p.size());
  p[8] = 64;
  // 17 is the protocol number of UDP. The payload follows the IP header directly, with no UDP
  // header between them.
  p[9] = 17;
  auto s = netip::MustParseAddr(src).As4(), d = netip::MustParseAddr(dst).As4();
  std::memcpy(&p[12], s.data(), 4);
  std::memcpy(&p[16], d.data(), 4);
  std::memcpy(&p[20], payload.data(), payload.size());
  return p;
}

std::optional<std::vector<uint8_t>> NextDelivered(const Chan<std::vector<uint8_t>>& ch) {
  // 2000 looks 5 ms apart give up after about ten seconds.
  for (int i = 0; i < 2000; i++) {
    std::vector<uint8_t> v;
    bool ok = false;
    if (ch.TryRecv(&v, &ok)) return ok ? std::optional(v) : std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return std::nullopt;
}

MemTun::MemTun(int mtu, size_t capacity) : mtu_(mtu), in_(capacity), out_(capacity) {}

void MemTun::Inject(std::vector<uint8_t> pkt) {
  // Under the lock: a send on the channel Close has closed would abort.
  MutexLock l(mu_);
  if (closed_) return;
  // Counted before the send, so Pending cannot miss a packet the reader may already have taken. A
  // full queue drops the packet and the count is taken back.
  pending_++;
  if (!in_.TrySend(std::move(pkt))) pending_--;
}

Result<size_t> MemTun::Read(std::span<uint8_t* const> bufs, std::span<size_t> sizes, size_t offset) {
  // Coming back for more is the sign that the previous batch is finished, so its packets leave the
  // count here and not when they were handed out.
  pending_ -= last_batch_;
  last_batch_ = 0;
  std::vector<uint8_t> pkt;
  bool ok = true;
  // Blocks until a packet, a close or WakeRead. A wake returns zero packets without an error.
  if (Select(Recv(in_, &pkt, &ok), Recv(wake_)) == 1) return size_t{0};
  if (!ok) return Error::New("tun closed");
  size_t n = 0;
  for (;;) {
    std::memcpy(bufs[n] + offset, pkt.data(), pkt.size());
    sizes[n] = pkt.size();
    n++;
    // Takes whatever else is queued without waiting. If the channel turns out closed here, the
    // packets already copied are still returned.
    if (n == bufs.size() || !in_.TryRecv(&pkt, &ok) || !ok) break;
  }
  last_batch_ = int64_t(n);
  return n;
}

Result<size_t> MemTun::Write(std::span<const std::span<uint8_t>> bufs, size_t offset) {
  MutexLock l(mu_);
  if (closed_) return Error::New("tun closed");
  // A full out_ drops the packet but it still counts as written, so a test that does not read
  // Delivered cannot stall the device.
  for (auto b : bufs) out_.TrySend(std::vector<uint8_t>(b.begin() + offset, b.end()));
  return bufs.size();
}

Error MemTun::Close() {
  MutexLock l(mu_);
  if (closed_) return Error();
  // Set under the same lock Inject and Write hold while they check it and send, so neither can get
  // past the check and then meet a closed channel.
  closed_ = true;
  in_.Close();
  out_.Close();
  events_.Close();
  return Error();
}

std::shared_ptr<MemBind> MemNetwork::NewBind(netip::Addr addr) {
  // Plain new because the constructor is private to MemBind and its friends, out of reach of
  // make_shared. The bind holds a shared pointer to the network, which therefore outlives it.
  return std::shared_ptr<MemBind>(new MemBind(shared_from_this(), std::move(addr)));
}

void MemNetwork::SetFilter(Filter f) {
  MutexLock l(mu_);
  filter_ = std::move(f);
}

void MemNetwork::SetAlias(std::string text, netip::AddrPort to) {
  MutexLock l(mu_);
  aliases_[std::move(text)] = std::move(to);
}

bool MemNetwork::Deliver(const netip::AddrPort& from, const netip::AddrPort& to, std::span<const uint8_t> data) {
  Filter f;
  {
    MutexLock l(mu_);
    // The filter is copied and run outside the lock, so it may call back into the network,
    // SetFilter included. A call already under way can still use the filter just replaced.
    f = filter_;
  }
  if (f && !f(from, to, data)) return true;
  // Sends under the lock: a bind closes its channel only once it has left
  // sockets_, and a send on a closed channel would abort.
  MutexLock l(mu_);
  auto it = sockets_.find(to);
  // False means only that nobody is bound at the address. Datagrams dropped by the filter or by a
  // full queue return true.
  if (it == sockets_.end()) return false;
  const Socket& sock = it->second;
  (*sock.pending)++;
  if (!sock.ch.TrySend(Datagram{std::vector<uint8_t>(data.begin(), data.end()), from})) (*sock.pending)--;
  return true;
}

std::string MemEndpoint::DstToBytes() const {
  std::string b;
  ap_.addr().AppendBytes(b);
  // Port in network byte order after the address bytes: 5001 is 0x1389 and gives 0x13, 0x89.
  b.push_back(char(ap_.port() >> 8));
  b.push_back(char(ap_.port()));
  return b;
}

Result<BindOpened> MemBind::Open(uint16_t port) {
  MutexLock l(mu_);
  if (in_) return Error::New("bind already open");
  // Lock order is the bind's mutex, then the network's, here and in Close. Code holding the
  // network's lock must not take a bind's.
  MutexLock nl(net_->mu_);
  if (port == 0) {
    while (net_->sockets_.count(netip::AddrPort(addr_, net_->next_port_))) net_->next_port_++;
    port = net_->next_port_++;
  } else if (net_->sockets_.count(netip::AddrPort(addr_, port))) {
    return Error::New("address in use");
  }
  port_ = port;
  in_ = Chan<MemNetwork::Datagram>(1024);
  // The table entry shares the channel and the counter with the bind, so Deliver can queue and
  // count without the bind's lock.
  net_->sockets_[netip::AddrPort(addr_, port)] = MemNetwork::Socket{in_, pending_};
  // The receive function captures this, so the bind must stay alive as long as the function may be
  // called.
  return BindOpened{{[this](std::span<RecvPacket> pkts) { return Receive(pkts); }}, port};
}

Error MemBind::Close() {
  MutexLock l(mu_);
  if (!in_) return Error();
  {
    MutexLock nl(net_->mu_);
    // Erasing needs the network's lock, so it waits out a Deliver in mid-send. After that no
    // sender can find the channel and it can be closed.
    net_->sockets_.erase(netip::AddrPort(addr_, port_));
  }
  in_.Close();
  // An empty channel marks the bind as closed, which lets Open succeed again.
  in_ = Chan<MemNetwork::Datagram>();
  return Error();
}

netip::AddrPort MemBind::LocalAddr() {
  MutexLock l(mu_);
  return netip::AddrPort(addr_, port_);
}

EndpointPtr MemBind::EndpointFor(const netip::AddrPort& ap) {
  // One endpoint object per source address and port, reused for later datagrams. The map has no
  // lock because only Receive comes here.
  auto it = endpoints_.find(ap);
  if (it != endpoints_.end()) return it->second;
  auto ep = std::make_shared<MemEndpoint>(ap);
  endpoints_[ap] = ep;
  return ep;
}

Result<size_t> MemBind::Receive(std::span<RecvPacket> pkts) {
  *pending_ -= last_batch_;
  last_batch_ = 0;
  Chan<MemNetwork::Datagram> ch;
  std::optional<FloodFilter> filter;
  {
    MutexLock l(mu_);
    // Channel and filter are copied so that the waits below hold no lock and Close can get in. A
    // filter set meanwhile applies from the next call.
    ch = in_;
    if (!cannot_filter_) filter = filter_;
  }
  if (!ch) return Error::New("bind closed");
  auto passes = [&](const MemNetwork::Datagram& d) {
    if (!filter) return true;
    // The whole four-byte little-endian type word is checked: 01 01 00 00 loads as 257 and is
    // garbage, although its first byte names an initiation.
    const bool garbage = d.data.size() < 4 || LoadLE32(d.data.data()) < kMessageInitiationType ||
                         LoadLE32(d.data.data()) > kMessageTransportType;
    // With a sample of 3, the 3rd, 6th and 9th counted messages pass; 0 passes none. Garbage and
    // filtered messages share the one counter.
    if (garbage) return !filter->garbage || (filter->garbage_sample != 0 && ++filtered_ % filter->garbage_sample == 0);
    const bool filtered = (filter->initiations && d.data[0] == kMessageInitiationType) ||
                          (filter->transport && d.data[0] == kMessageTransportType);
    if (!filtered) return true;
    const auto& keep = filter->keep;
    // Kept sources match by address whatever their port, and do not advance the sample counter.
    if (std::find(keep.begin(), keep.end(), d.from.addr()) != keep.end()) return true;
    const uint32_t sample = d.data[0] == kMessageTransportType ? filter->transport_sample : filter->sample;
    return sample != 0 && ++filtered_ % sample == 0;
  };
  MemNetwork::Datagram d;
  if (!ch.Recv(&d)) return Error::New("bind closed");
  size_t n = 0;
  int64_t taken = 0;
  for (;;) {
    // Counts filtered datagrams too, since Deliver counted them. Five taken with three passed
    // returns 3 but leaves 5 to subtract on the next call.
    taken++;
    if (passes(d)) {
      RecvPacket& p = pkts[n];
      p.size = std::min(d.data.size(), p.cap);
      std::memcpy(p.data, d.data.data(), p.size);
      p.endpoint = EndpointFor(d.from);
      n++;
    }
    if (n == pkts.size()) break;
    bool ok = false;
    if (ch.TryRecv(&d, &ok) && ok) continue;
    if (n > 0) break;
    // All filtered: they are handled; wait for the next.
    *pending_ -= taken;
    // Already subtracted, so they must not enter last_batch_ as well.
    taken = 0;
    if (!ch.Recv(&d)) return Error::New("bind closed");
  }
  last_batch_ = taken;
  return n;
}

bool MemBind::FilterFloods(const std::optional<FloodFilter>& f) {
  MutexLock l(mu_);
  filter_ = f;
  return !cannot_filter_;
}

void MemBind::SetCannotFilter() {
  MutexLock l(mu_);
  cannot_filter_ = true;
}

std::optional<FloodFilter> MemBind::flood_filter() {
  MutexLock l(mu_);
  return filter_;
}

Error MemBind::Send(std::span<const std::span<const uint8_t>> bufs, const Endpoint& ep, size_t offset) {
  netip::AddrPort from = LocalAddr();
  if (from.port() == 0) return Error::New("bind closed");
  netip::AddrPort to = ep.DstAddrPort();
  // The result is ignored: as with UDP, sending to an address nobody has bound is no error.
  for (auto b : bufs) net_->Deliver(from, to, b.subspan(offset));
  return Error();
}

Result<EndpointPtr> MemBind::ParseEndpoint(std::string_view s) {
  {
    MutexLock l(net_->mu_);
    // Aliases come first, so a text that is not an address and port at all can still resolve.
    auto it = net_->aliases_.find(std::string(s));
    if (it != net_->aliases_.end()) return EndpointPtr(std::make_shared<MemEndpoint>(it->second));
  }
  auto ap = netip::ParseAddrPort(s);
  if (!ap.ok()) return ap.error();
  return EndpointPtr(std::make_shared<MemEndpoint>(*ap));
}

}  // namespace halvern::wireguard
