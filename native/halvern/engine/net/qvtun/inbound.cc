// File: net/qvtun/inbound.cc
//
// The inbound path: packets WireGuard decrypted go through DNAT, in-band QVMP,
// hooks and the filter, and those accepted reach the device in one write.
#include <cstring>
#include <memory>
#include <tuple>
#include <vector>

#include "net/packet/header.h"
#include "net/packet/qvmp.h"
#include "net/qvtun/counters.h"
#include "net/qvtun/gso.h"
#include "net/qvtun/wrapper.h"

namespace halvern::qvtun {

Result<size_t> Wrapper::Write(std::span<const std::span<uint8_t>> bufs, size_t offset) {
  const Counters& c = counters();
  c.in_from_wg->Add(int64_t(bufs.size()));
  const Batch b = LoadBatch();
  gro::GRO* g = nullptr;
  packet::Parsed p;
  thread_local std::vector<std::span<uint8_t>> kept;
  kept.clear();
  for (const std::span<uint8_t> buf : bufs) {
    filter::Response v = filter::Response::kDrop;
    if (buf.size() >= offset) {
      p.Decode(buf.subspan(offset));
      Dnat(b.pc.get(), &p);
      std::tie(v, g) = FilterInbound(p, b, g);
    }
    if (v == filter::Response::kAccept) {
      kept.push_back(buf);
    } else {
      c.in_from_wg_drop->Add(1);
    }
  }
  if (g != nullptr) g->Flush();
  if (kept.empty()) return size_t{0};
  Touch();
  Result<size_t> r = DeviceWrite(kept, offset);
  if (!r.ok()) {
    drops_.inbound->Add(usermetric::DropLabels{std::string(usermetric::kReasonError)}, int64_t(kept.size()));
    return r.error();
  }
  return kept.size();
}

std::pair<filter::Response, gro::GRO*> Wrapper::FilterInbound(packet::Parsed& p, const Batch& b, gro::GRO* g) {
  const Counters& c = counters();
  Capture(b.capture, kCaptureFromPeer, p);
  if (p.IPProto == ipproto::kQVMP) {
    if (auto [data, ok] = p.AsQVMPPing(); ok) {
      Touch();
      InjectPong(p, data);
      return {filter::Response::kDropSilently, g};
    }
    if (auto [adv, ok] = p.AsQVMPDiscoAdvertisement(); ok) {
      if (!adv.Key.IsZero()) disco_key_pub_->Publish(events::DiscoKeyAdvertisement{adv.Src, adv.Key});
      return {filter::Response::kDropSilently, g};
    }
    if (auto [pong, ok] = p.AsQVMPPong(); ok) {
      if (OnQVMPPongReceived) OnQVMPPongReceived(pong);
    } else if (auto [rh, rok] = p.AsCorvaneRejectedHeader(); rok && rh.Reason == packet::kRejectTransitIPUnknown) {
      if (OnUnmappedTransitIPMessage) OnUnmappedTransitIPMessage(rh);
    }
  }
  if (p.IsEchoResponse() && OnICMPEchoResponseReceived && OnICMPEchoResponseReceived(p)) {
    return {filter::Response::kDropSilently, g};
  }
  if (IsSelfDisco(p)) {
    limited_logf_("[unexpected] received self disco in packet over qvtun; dropping");
    c.in_from_wg_drop_self_disco->Add(1);
    return {filter::Response::kDropSilently, g};
  }
  if (PreFilterPacketInboundFromWireGuard) {
    const filter::Response v = PreFilterPacketInboundFromWireGuard(p, *this);
    if (filter::IsDrop(v)) return {v, g};
  }
  const filter::Filter* f = b.Choose(InboundPacketIsJailed(b.pc.get(), p));
  if (f == nullptr) return {filter::Response::kDrop, g};
  const bool syn = p.IPProto == ipproto::kTCP && (p.TCPFlags & packet::kTCPSyn) != 0;
  filter::Response v = f->RunIn(p, kFilterFlags);
  // The peer API authenticates its callers itself.
  if (v != filter::Response::kAccept && syn && PeerAPIPort) {
    const auto [port, found] = PeerAPIPort(p.Dst.addr());
    if (found && port == p.Dst.port()) v = filter::Response::kAccept;
  }
  if (v == filter::Response::kAccept) {
    if (PostFilterPacketInboundFromWireGuardAppConnector) {
      const filter::Response pv = PostFilterPacketInboundFromWireGuardAppConnector(p, *this);
      if (filter::IsDrop(pv)) return {pv, g};
    }
    if (PostFilterPacketInboundFromWireGuard) {
      filter::Response pv;
      std::tie(pv, g) = PostFilterPacketInboundFromWireGuard(p, *this, g);
      if (filter::IsDrop(pv)) return {pv, g};
    }
    return {filter::Response::kAccept, g};
  }
  c.in_from_wg_drop_filter->Add(1);
  drops_.inbound->Add(usermetric::DropLabels{std::string(usermetric::kReasonACL)}, 1);
  if (syn && p.IPVersion == 4) RejectRefusedSyn(p, *f);
  return {filter::Response::kDrop, g};
}

// Replies built on the inbound path are dropped before Start: a receiving
// task must never wait for the outbound queue to be read.
void Wrapper::InjectPong(const packet::Parsed& p, const std::array<uint8_t, 8>& data) {
  if (!started_.load()) return;
  packet::QVMPPongReply pong;
  pong.Data = data;
  if (PeerAPIPort) pong.PeerAPIPort = PeerAPIPort(p.Dst.addr()).first;
  if (p.IPVersion == 4) {
    auto h = std::make_shared<packet::IP4Header>(p.IP4Header());
    h->ToResponse();
    pong.IPHeader = std::move(h);
  } else if (p.IPVersion == 6) {
    auto h = std::make_shared<packet::IP6Header>(p.IP6Header());
    h->ToResponse();
    pong.IPHeader = std::move(h);
  } else {
    return;
  }
  Result<std::vector<uint8_t>> pkt = packet::Generate(pong, {});
  if (pkt.ok() && !pkt->empty()) (void)InjectOutbound(std::move(*pkt));
}

void Wrapper::RejectRefusedSyn(const packet::Parsed& p, const filter::Filter& f) {
  if (!started_.load()) return;
  packet::CorvaneRejectedHeader rh;
  rh.IPSrc = p.Dst.addr();
  rh.IPDst = p.Src.addr();
  rh.Src = p.Src;
  rh.Dst = p.Dst;
  rh.Proto = p.IPProto;
  rh.Reason = f.ShieldsUp() ? packet::kRejectShields : packet::kRejectACL;
  Result<std::vector<uint8_t>> pkt = packet::Generate(rh, {});
  if (!pkt.ok() || pkt->empty() || pkt->size() > kMaxPacketSize) return;
  (void)InjectOutbound(std::move(*pkt));
  if (const ConnRejectObserver o = conn_reject_.Load()) {
    ConnRejectEvent e;
    e.Direction = "incoming";
    e.Source = "qvmp_sent";
    e.Proto = rh.Proto;
    e.Src = rh.Src;
    e.Dst = rh.Dst;
    e.Reason = rh.Reason == packet::kRejectShields ? "shields" : "acl";
    o(e);
  }
}

Result<size_t> Wrapper::DeviceWrite(std::span<const std::span<uint8_t>> bufs, size_t offset) {
  if (conn_counter_.Load()) {
    for (const std::span<uint8_t> b : bufs) CountConn(b.subspan(offset), true);
  }
  return tdev_->Write(bufs, offset);
}

Error Wrapper::InjectInboundDirect(std::span<uint8_t> buf, size_t offset) {
  if (buf.size() > kMaxPacketSize) return ErrPacketTooBig();
  if (offset > buf.size()) return Error::New("offset larger than buffer length");
  if (offset < kPacketStartOffset) return Error::New("offset smaller than WritePacketStartOffset");
  const std::span<uint8_t> one[] = {buf};
  auto r = DeviceWrite(one, offset);
  return r.ok() ? Error() : r.error();
}

Error Wrapper::InjectInboundCopy(std::span<const uint8_t> pkt) {
  if (pkt.size() > kMaxPacketSize) return ErrPacketTooBig();
  if (pkt.empty()) return {};
  std::vector<uint8_t> buf(kPacketStartOffset + pkt.size());
  std::memcpy(buf.data() + kPacketStartOffset, pkt.data(), pkt.size());
  return InjectInboundDirect(buf, kPacketStartOffset);
}

Error Wrapper::InjectInboundPacketBuffer(tcpip::PacketBufferPtr pkt) {
  const tcpip::PacketBufferPtr owned = std::move(pkt);
  if (owned->size() > kMaxPacketSize) return ErrPacketTooBig();
  std::vector<uint8_t> buf(kPacketStartOffset + owned->size());
  std::memcpy(buf.data() + kPacketStartOffset, owned->data(), owned->size());
  const std::span<uint8_t> ip(buf.data() + kPacketStartOffset, owned->size());
  packet::Parsed p;
  p.Decode(ip);
  Capture(capture_hook_.Load(), kCaptureSynthesizedToLocal, p);
  Dnat(peer_config_.Load().get(), &p);
  if (auto gso = StackGSOToTunGSO(ip, StackGSOOf(*owned)); !gso.ok()) return gso.error();
  const std::span<uint8_t> one[] = {buf};
  auto r = DeviceWrite(one, kPacketStartOffset);
  return r.ok() ? Error() : r.error();
}

}  // namespace halvern::qvtun
