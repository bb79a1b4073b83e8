// File: net/qvtun/outbound.cc
//
// The outbound path: device batches and injected packets leave through Read
// toward WireGuard.
#include <algorithm>
#include <cstring>
#include <optional>
#include <tuple>

#include "net/netio/conn.h"
#include "net/packet/header.h"
#include "net/qvtun/counters.h"
#include "net/qvtun/gso.h"
#include "net/qvtun/wrapper.h"

namespace halvern::qvtun {
namespace {

// Read serves injected packets first and turns to the device only when none is waiting. Device
// packets are filtered, source-translated and moved together in the caller's own buffers. Injected
// ones are copied in and get no verdict from the packet filter. The two inject functions fill the
// queue from other tasks, and held_ keeps one entry that was taken too early, so that order
// survives. The inner lock scopes here are short, and no lock is held while the device read
// blocks.
const netip::Addr& ServiceAddr4() {
  // Allocated once and never freed, so the reference stays valid even while other statics are
  // being destroyed.
  static const netip::Addr* a = new netip::Addr(netip::MustParseAddr("100.100.100.100"));
  return *a;
}

const netip::Addr& ServiceAddr6() {
  static const netip::Addr* a = new netip::Addr(netip::MustParseAddr("fd7a:115c:a1e0::53"));
  return *a;
}

}  // namespace

// One call returns either injected packets or device packets, never a mix. Zero without an error
// is a normal result: after WakeRead, or when hooks or the filter dropped everything that was
// read.
Result<size_t> Wrapper::Read(std::span<uint8_t* const> bufs, std::span<size_t> sizes, size_t offset) {
  if (sizes.size() < bufs.size()) bufs = bufs.first(sizes.size());
  if (bufs.empty()) return Error::New("qvtun: Read with no buffers");
  WaitStarted();
  // A device batch size of 1 with 64 buffers offers the device one buffer, while an injected run
  // may still fill all 64.
  const size_t batch = std::max<size_t>(1, std::min(tdev_->BatchSize(), bufs.size()));
  for (;;) {
    InjectedRead inj;
    switch (NextInjected(&inj)) {
      case Next::kGot:
        return ReadInjectedRun(std::move(inj), bufs, sizes, offset);
      case Next::kClosed:
        return netio::ErrEOF();
      case Next::kEmpty:
        break;
    }
    // Tested after the queue, so that entries queued before the close are still handed out.
    if (IsClosed()) return netio::ErrEOF();
    // The exchange uses up the wake, so several WakeRead calls that arrive before it make just one
    // Read return 0.
    if (read_woken_.exchange(false)) return size_t{0};
    // Straight into the caller's buffers: no task of ours reads ahead, so a
    // batch costs no hand-off and no copy.
    Result<size_t> n = ReadDevice(bufs.first(batch), sizes.first(batch), offset);
    if (!n.ok()) {
      // A close can make the device read fail. Another turn delivers what is still queued and then
      // ends with EOF instead of the device's error.
      if (IsClosed()) continue;
      return n;
    }
    if (*n > batch) return Errorf("qvtun: %d packets read for %d buffers", *n, batch);
    // With 0 packets the loop turns again, which is how a read interrupted by an injection gets to
    // the queue.
    if (*n > 0) return FilterDeviceBatch(*n, bufs, sizes, offset);
  }
}

void Wrapper::WakeRead() {
  // The flag is set before the device is woken; the other way round, Read could come back, find it
  // clear and wait again. SendOutbound wakes the device without the flag, so Read then goes on to
  // the queue.
  read_woken_.store(true);
  tdev_->WakeRead();
}

Result<size_t> Wrapper::ReadDevice(std::span<uint8_t* const> bufs, std::span<size_t> sizes, size_t offset) {
  {
    MutexLock lk(device_read_mu_);
    if (vector_outbound_.Len() > 0) return size_t{0};
    device_readers_++;
  }
  // The lock is free during this blocking read, because SendOutbound needs it to reach the
  // WakeRead that ends the read.
  Result<size_t> n = tdev_->Read(bufs, sizes, offset);
  MutexLock lk(device_read_mu_);
  device_readers_--;
  return n;
}

// Packets are kept in order and without gaps. With sizes 100, 60, 80 and the middle one dropped,
// the third packet moves to bufs[1], sizes starts 100, 80 and the result is 2.
size_t Wrapper::FilterDeviceBatch(size_t count, std::span<uint8_t* const> bufs, std::span<size_t> sizes,
                                  size_t offset) {
  const Counters& c = counters();
  c.out_to_wg->Add(int64_t(count));
  const Batch b = LoadBatch();
  gro::GRO* g = nullptr;
  packet::Parsed p;
  size_t n = 0;
  for (size_t i = 0; i < count; i++) {
    // Since n never exceeds i, storing to sizes[n] below cannot overwrite a size that is still to
    // be read.
    const std::span<uint8_t> pkt(bufs[i] + offset, sizes[i]);
    p.Decode(pkt);
    Capture(b.capture, kCaptureFromLocal, p);
    filter::Response v;
    std::tie(v, g) = FilterOutbound(p, b, g);
    if (v != filter::Response::kAccept) {
      c.out_to_wg_drop->Add(1);
      continue;
    }
    // Filtering and counting come before Snat, so both see the packet's original source address
    // and not the masquerade one.
    CountConn(pkt, false);
    Snat(b.pc.get(), &p);
    if (n != i) std::memcpy(bufs[n] + offset, pkt.data(), pkt.size());
    sizes[n] = pkt.size();
    n++;
  }
  if (g != nullptr) g->Flush();
  Touch();
  return n;
}

// The two locks are taken one after the other, so the numbers may stem from slightly different
// moments.
Wrapper::OutboundQueueState Wrapper::OutboundQueueStateForTest() const {
  size_t readers = 0;
  {
    MutexLock lk(device_read_mu_);
    readers = device_readers_;
  }
  MutexLock lk(held_mu_);
  return {vector_outbound_.Len() + (held_ ? 1 : 0), readers, vector_outbound_.BlockedSenders()};
}

Wrapper::Next Wrapper::NextInjected(InjectedRead* r) {
  {
    MutexLock lk(held_mu_);
    // The held entry left the queue before everything still in it, so it has to go first to keep
    // the order.
    if (held_) {
      *r = std::move(*held_);
      held_.reset();
      return Next::kGot;
    }
  }
  bool ok = true;
  if (!vector_outbound_.TryRecv(r, &ok)) return Next::kEmpty;
  return ok ? Next::kGot : Next::kClosed;
}

size_t Wrapper::InjectedSize(const InjectedRead& inj) {
  return inj.packet ? inj.packet->size() : inj.data.size();
}

// n counts packets delivered, not entries taken: if a hook drops the second of three, the third
// lands in bufs[1] and the result is 2. An error on the first entry goes to the caller, as nothing
// has been delivered yet.
Result<size_t> Wrapper::ReadInjectedRun(InjectedRead r, std::span<uint8_t* const> bufs, std::span<size_t> sizes,
                                        size_t offset) {
  Result<size_t> first = ReadInjected(r, bufs[0], &sizes[0], offset);
  if (!first.ok()) return first;
  size_t n = *first;
  while (n < bufs.size()) {
    InjectedRead next;
    bool ok = true;
    if (!vector_outbound_.TryRecv(&next, &ok) || !ok) break;
    // An oversized packet is the next Read's error: it waits, in order, for
    // the next Read.
    if (InjectedSize(next) > opts_.read_buf_size) {
      MutexLock lk(held_mu_);
      held_ = std::move(next);
      break;
    }
    Result<size_t> got = ReadInjected(next, bufs[n], &sizes[n], offset);
    if (!got.ok()) {
      // The packets before it are already in bufs; this one is lost.
      limited_logf_("injected packet dropped: %v", got.error());
      return n;
    }
    n += *got;
  }
  return n;
}

Result<size_t> Wrapper::ReadInjected(InjectedRead& inj, uint8_t* dst, size_t* size, size_t offset) {
  // src may point into this buffer, so the reference has to live until the copy below is done.
  const tcpip::PacketBufferPtr buf = std::move(inj.packet);
  const std::span<const uint8_t> src = buf ? buf->bytes() : std::span<const uint8_t>(inj.data);
  // Needed although the inject functions check too: they admit 65495 bytes, while the default read
  // buffer holds 65535 - 8 - 40 = 65487.
  if (src.size() > opts_.read_buf_size) return ErrPacketTooBig();
  StackGSO gso;
  if (buf) gso = StackGSOOf(*buf);
  std::memcpy(dst + offset, src.data(), src.size());
  const std::span<uint8_t> pkt(dst + offset, src.size());

  packet::Parsed p;
  p.Decode(pkt);
  const Batch b = LoadBatch();
  // The filter is told of the flow but gives no verdict, so an injected packet passes even when no
  // filter is installed.
  if (const filter::Filter* f = b.Choose(OutboundPacketIsJailed(b.pc.get(), p))) f->UpdateOutboundFlowState(p);
  const Counters& c = counters();
  if (PreFilterPacketOutboundToWireGuardAppConnectorIntercept &&
      filter::IsDrop(PreFilterPacketOutboundToWireGuardAppConnectorIntercept(p, *this))) {
    c.out_to_wg->Add(1);
    c.out_to_wg_drop->Add(1);
    return 0;
  }
  Snat(b.pc.get(), &p);
  if (buf) {
    auto tun_gso = StackGSOToTunGSO(pkt, gso);
    if (!tun_gso.ok()) return tun_gso.error();
  }
  *size = pkt.size();
  CountConn(pkt, false);
  Touch();
  c.out_to_wg->Add(1);
  return 1;
}

// The checks run in a fixed order and the first drop ends them. Each return passes g on, because
// the netstack hook may have started or replaced the coalescer that the caller flushes after the
// batch.
std::pair<filter::Response, gro::GRO*> Wrapper::FilterOutbound(packet::Parsed& p, const Batch& b, gro::GRO* g) {
  const Counters& c = counters();
  if (AnswerServiceEcho(p)) return {filter::Response::kDropSilently, g};
  if (p.IPProto == ipproto::kQVMP) {
    limited_logf_("[unexpected] received QVMP out packet over qvtun; dropping");
    c.out_to_wg_drop_qvmp->Add(1);
    return {filter::Response::kDropSilently, g};
  }
  if (IsSelfDisco(p)) {
    limited_logf_("[unexpected] received self disco out packet over qvtun; dropping");
    c.out_to_wg_drop_self_disco->Add(1);
    return {filter::Response::kDropSilently, g};
  }
  if (PreFilterPacketOutboundToWireGuardNetstackIntercept) {
    filter::Response v;
    std::tie(v, g) = PreFilterPacketOutboundToWireGuardNetstackIntercept(p, *this, g);
    if (filter::IsDrop(v)) return {v, g};
  }
  for (const FilterFunc* hook :
       {&PreFilterPacketOutboundToWireGuardEngineIntercept, &PreFilterPacketOutboundToWireGuardAppConnectorIntercept}) {
    if (!*hook) continue;
    const filter::Response v = (*hook)(p, *this);
    if (filter::IsDrop(v)) return {v, g};
  }
  const filter::Filter* f = b.Choose(OutboundPacketIsJailed(b.pc.get(), p));
  // Without a filter of the chosen kind, device packets do not leave.
  if (f == nullptr) return {filter::Response::kDrop, g};
  const auto [v, reason] = f->RunOut(p, kFilterFlags);
  if (v == filter::Response::kAccept) {
    if (PostFilterPacketOutboundToWireGuard) {
      const filter::Response pv = PostFilterPacketOutboundToWireGuard(p, *this);
      if (filter::IsDrop(pv)) return {pv, g};
    }
    return {filter::Response::kAccept, g};
  }
  // Only the filter's own refusals count here; drops by hooks show up just in the caller's total.
  c.out_to_wg_drop_filter->Add(1);
  if (!reason.empty()) drops_.outbound->Add(usermetric::DropLabels{std::string(reason)}, 1);
  return {filter::Response::kDrop, g};
}

// True means the packet is used up, even if building or injecting the reply failed, so a ping to
// the service address is not sent on to a peer.
bool Wrapper::AnswerServiceEcho(packet::Parsed& p) {
  if (!p.IsEchoRequest()) return false;
  std::optional<Result<std::vector<uint8_t>>> reply;
  if (p.IPVersion == 4 && p.Dst.addr() == ServiceAddr4()) {
    packet::ICMP4Header h = p.ICMP4Header();
    h.ToResponse();
    reply = packet::Generate(h, p.Payload());
  } else if (p.IPVersion == 6 && p.Dst.addr() == ServiceAddr6()) {
    packet::ICMP6Header h = p.ICMP6Header();
    h.ToResponse();
    reply = packet::Generate(h, p.Payload());
  } else {
    return false;
  }
  if (reply->ok()) {
    if (Error err = InjectInboundCopy(**reply)) limited_logf_("echo reply: %v", err);
  }
  return true;
}

// Success means accepted, not delivered: an empty packet is ignored, and SendOutbound discards the
// packet without an error once the wrapper is closed.
Error Wrapper::InjectOutbound(std::vector<uint8_t> pkt) {
  if (pkt.size() > kMaxPacketSize) return ErrPacketTooBig();
  if (pkt.empty()) return {};
  InjectedRead r;
  r.data = std::move(pkt);
  SendOutbound(std::move(r));
  return {};
}

Error Wrapper::InjectOutboundPacketBuffer(tcpip::PacketBufferPtr pkt) {
  if (pkt->size() > kMaxPacketSize) return ErrPacketTooBig();
  if (pkt->size() == 0) return {};
  // Captured here, before the packet is moved into the queue, because ReadInjected does no capture
  // of its own.
  if (const packet::CaptureCallback cb = capture_hook_.Load()) {
    cb(kCaptureSynthesizedToPeer, Time::Now(), pkt->bytes(), packet::CaptureMeta{});
  }
  InjectedRead r;
  r.packet = std::move(pkt);
  SendOutbound(std::move(r));
  return {};
}

}  // namespace halvern::qvtun
