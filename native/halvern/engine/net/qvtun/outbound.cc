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

const netip::Addr& ServiceAddr4() {
  static const netip::Addr* a = new netip::Addr(netip::MustParseAddr("100.100.100.100"));
  return *a;
}

const netip::Addr& ServiceAddr6() {
  static const netip::Addr* a = new netip::Addr(netip::MustParseAddr("fd7a:115c:a1e0::53"));
  return *a;
}

}  // namespace

Result<size_t> Wrapper::Read(std::span<uint8_t* const> bufs, std::span<size_t> sizes, size_t offset) {
  if (sizes.size() < bufs.size()) bufs = bufs.first(sizes.size());
  if (bufs.empty()) return Error::New("qvtun: Read with no buffers");
  WaitStarted();
  {
    MutexLock lk(poller_mu_);
    if (!poller_started_ && !IsClosed()) {
      const size_t batch = std::max<size_t>(1, std::min(tdev_->BatchSize(), bufs.size()));
      poll_storage_.assign(batch, std::vector<uint8_t>(offset + opts_.read_buf_size));
      poll_bufs_.clear();
      for (auto& b : poll_storage_) poll_bufs_.push_back(b.data());
      poll_sizes_.assign(batch, 0);
      poll_offset_ = offset;
      poller_ = Go("qvtun-poll", [this, batch, offset] { PollDevice(batch, offset); });
      poller_started_ = true;
    }
  }
  ReadResult r;
  if (!NextOutbound(&r)) return netio::ErrEOF();
  if (r.injected) return ReadInjectedRun(std::move(r), bufs, sizes, offset);
  Result<size_t> res = r.count == 0 ? Result<size_t>(r.err) : ReadDeviceBatch(r.count, bufs, sizes, offset);
  ReturnBufferToken();
  return res;
}

Result<size_t> Wrapper::ReadDeviceBatch(size_t count, std::span<uint8_t* const> bufs, std::span<size_t> sizes,
                                        size_t offset) {
  if (count > bufs.size()) return Errorf("qvtun: %d packets read for %d buffers", count, bufs.size());
  const Counters& c = counters();
  c.out_to_wg->Add(int64_t(count));
  const Batch b = LoadBatch();
  gro::GRO* g = nullptr;
  packet::Parsed p;
  size_t n = 0;
  for (size_t i = 0; i < count; i++) {
    const std::span<uint8_t> pkt(poll_bufs_[i] + poll_offset_, poll_sizes_[i]);
    p.Decode(pkt);
    Capture(b.capture, kCaptureFromLocal, p);
    filter::Response v;
    std::tie(v, g) = FilterOutbound(p, b, g);
    if (v != filter::Response::kAccept) {
      c.out_to_wg_drop->Add(1);
      continue;
    }
    CountConn(pkt, false);
    Snat(b.pc.get(), &p);
    std::memcpy(bufs[n] + offset, pkt.data(), pkt.size());
    sizes[n] = pkt.size();
    n++;
  }
  if (g != nullptr) g->Flush();
  Touch();
  return n;
}

Wrapper::OutboundQueueState Wrapper::OutboundQueueStateForTest() const {
  MutexLock lk(held_mu_);
  return {vector_outbound_.Len() + (held_ ? 1 : 0), vector_outbound_.BlockedReceivers(),
          vector_outbound_.BlockedSenders()};
}

bool Wrapper::NextOutbound(ReadResult* r) {
  {
    MutexLock lk(held_mu_);
    if (held_) {
      *r = std::move(*held_);
      held_.reset();
      return true;
    }
  }
  return vector_outbound_.Recv(r);
}

size_t Wrapper::InjectedSize(const InjectedRead& inj) {
  return inj.packet ? inj.packet->size() : inj.data.size();
}

Result<size_t> Wrapper::ReadInjectedRun(ReadResult r, std::span<uint8_t* const> bufs, std::span<size_t> sizes,
                                        size_t offset) {
  Result<size_t> first = ReadInjected(r.inj, bufs[0], &sizes[0], offset);
  if (!first.ok()) return first;
  size_t n = *first;
  while (n < bufs.size()) {
    ReadResult next;
    bool ok = true;
    if (!vector_outbound_.TryRecv(&next, &ok) || !ok) break;
    // Errors and device batches are Read's own results; an oversized packet
    // is the next Read's error. Either waits, in order, for the next Read.
    if (!next.injected || InjectedSize(next.inj) > opts_.read_buf_size) {
      MutexLock lk(held_mu_);
      held_ = std::move(next);
      break;
    }
    Result<size_t> got = ReadInjected(next.inj, bufs[n], &sizes[n], offset);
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
  const tcpip::PacketBufferPtr buf = std::move(inj.packet);
  const std::span<const uint8_t> src = buf ? buf->bytes() : std::span<const uint8_t>(inj.data);
  if (src.size() > opts_.read_buf_size) return ErrPacketTooBig();
  StackGSO gso;
  if (buf) gso = StackGSOOf(*buf);
  std::memcpy(dst + offset, src.data(), src.size());
  const std::span<uint8_t> pkt(dst + offset, src.size());

  packet::Parsed p;
  p.Decode(pkt);
  const Batch b = LoadBatch();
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
  if (f == nullptr) return {filter::Response::kDrop, g};
  const auto [v, reason] = f->RunOut(p, kFilterFlags);
  if (v == filter::Response::kAccept) {
    if (PostFilterPacketOutboundToWireGuard) {
      const filter::Response pv = PostFilterPacketOutboundToWireGuard(p, *this);
      if (filter::IsDrop(pv)) return {pv, g};
    }
    return {filter::Response::kAccept, g};
  }
  c.out_to_wg_drop_filter->Add(1);
  if (!reason.empty()) drops_.outbound->Add(usermetric::DropLabels{std::string(reason)}, 1);
  return {filter::Response::kDrop, g};
}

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

Error Wrapper::InjectOutbound(std::vector<uint8_t> pkt) {
  if (pkt.size() > kMaxPacketSize) return ErrPacketTooBig();
  if (pkt.empty()) return {};
  ReadResult r;
  r.injected = true;
  r.inj.data = std::move(pkt);
  SendOutbound(std::move(r));
  return {};
}

Error Wrapper::InjectOutboundPacketBuffer(tcpip::PacketBufferPtr pkt) {
  if (pkt->size() > kMaxPacketSize) return ErrPacketTooBig();
  if (pkt->size() == 0) return {};
  if (const packet::CaptureCallback cb = capture_hook_.Load()) {
    cb(kCaptureSynthesizedToPeer, Time::Now(), pkt->bytes(), packet::CaptureMeta{});
  }
  ReadResult r;
  r.injected = true;
  r.inj.packet = std::move(pkt);
  SendOutbound(std::move(r));
  return {};
}

}  // namespace halvern::qvtun
