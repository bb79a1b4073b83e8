/*
 * Carries IP packets from the TUN to peers as sealed transport messages. A reader fills batches,
 * PrepareBatch groups them by peer, and PrepareSend seals a group in place; FinishSend then sends
 * it and updates the timers. Sealing may overlap between batches, while the numbers given at
 * reading let pipe.order.Finish send them in turn. Packets that no session can take yet are staged
 * on the peer, and SendStagedPackets later passes them through the same two steps. Sealing needs
 * room around the packet: kSendOffset and the header in front, padding and tag behind.
 */
#include "platform/wireguard/device.h"

#include <algorithm>
#include <cstring>
#include <thread>

#include "platform/wireguard/crypto.h"
#include "platform/wireguard/pipeline.h"

namespace halvern::wireguard {

void Peer::SendBuffers(std::span<const std::span<const uint8_t>> bufs, const EndpointPtr& ep) {
  Error err = dev_->bind_->Send(bufs, *ep, kSendOffset);
  if (err) {
    dev_->Loge("%v - Failed to send data packets: %v", String(), err);
    return;
  }
  uint64_t n = 0;
  for (auto b : bufs) n += b.size() - kSendOffset;
  tx_bytes_.fetch_add(n, std::memory_order_relaxed);
}

Error Device::SendMessage(std::span<const uint8_t> msg, const Endpoint& ep) {
  std::array<uint8_t, kSendOffset + kMessageInitiationSize> buf;
  if (msg.size() > buf.size() - kSendOffset) return Error::New("handshake message too large");
  std::memcpy(buf.data() + kSendOffset, msg.data(), msg.size());
  std::span<const uint8_t> out(buf.data(), kSendOffset + msg.size());
  return bind_->Send({&out, 1}, ep, kSendOffset);
}

void Peer::SendMessage(std::span<const uint8_t> msg, const EndpointPtr& ep) {
  if (Error err = dev_->SendMessage(msg, *ep)) {
    dev_->Loge("%v - Failed to send handshake message: %v", String(), err);
    return;
  }
  tx_bytes_.fetch_add(msg.size(), std::memory_order_relaxed);
}

// Allocates room for padding and tag and then shrinks the size; the capacity stays, so the later
// resize for sealing need not move the packet. A full queue loses its oldest packet. The caller
// must not hold mu_.
void Peer::StagePacket(std::span<const uint8_t> pkt) {
  std::vector<uint8_t> buf(kSendOffset + kHeader + pkt.size() + kPaddingMultiple + kAeadTagSize);
  std::memcpy(buf.data() + kSendOffset + kHeader, pkt.data(), pkt.size());
  buf.resize(kSendOffset + kHeader + pkt.size());
  MutexLock l(mu_);
  if (staged_.size() >= dev_->StagedLimit()) staged_.pop_front();
  staged_.push_back(std::move(buf));
}

// Returns true when at least one packet was sealed into out. On false, *p is left untouched and
// the packets have been staged.
bool Peer::PrepareSend(std::span<const std::span<uint8_t>> bufs, std::span<const size_t> sizes,
                       std::vector<std::span<const uint8_t>>& out, Prepared* p) {
  if (handshake_on_next_packet_.exchange(false)) SendHandshakeInitiation(false);
  std::shared_ptr<Keypair> kp = SendingKeypair();
  EndpointPtr ep = endpoint();
  size_t n = bufs.size();
  uint64_t first = 0;
  // One atomic step reserves n counters, so concurrent callers cannot seal two packets under the
  // same nonce: from 100, three packets get 100 to 102. Counters reserved but not used are just
  // skipped.
  if (kp) first = kp->send_nonce.fetch_add(n, std::memory_order_relaxed);
  // Packets whose counter would reach the limit wait for the next session.
  size_t usable = 0;
  if (kp && ep) {
    // With the counter 2 short of the limit and 5 packets, 2 are sealed and 3 staged. The first
    // test keeps the unsigned subtraction from wrapping.
    usable = first >= kRejectAfterMessages ? 0 : std::min<uint64_t>(n, kRejectAfterMessages - first);
  }
  // Staged before the handshake starts, so that a quick reply finds them in the queue.
  for (size_t i = usable; i < n; i++) {
    StagePacket(std::span<const uint8_t>(bufs[i].data() + kHeader, sizes[i]));
  }
  if (usable < n) {
    if (!ep && kp) dev_->Loge("%v - Failed to send data packet: no known endpoint for peer", String());
    SendHandshakeInitiation(false);
  }
  if (usable == 0) return false;
  p->ep = std::move(ep);
  p->kp = kp;
  p->first = first;
  p->usable = usable;
  p->out_begin = out.size();
  p->data = false;
  for (size_t i = 0; i < usable; i++) {
    uint8_t* b = bufs[i].data();
    size_t size = sizes[i];
    // With a multiple of 16 and an MTU of 1420, 61 bytes pad to 64, and 1415 to 1420 rather than
    // 1424. A packet already above the MTU gets no padding.
    size_t padded = (size + kPaddingMultiple - 1) / kPaddingMultiple * kPaddingMultiple;
    if (padded > size_t(dev_->mtu_)) padded = std::max(size, size_t(dev_->mtu_));
    if (padded > bufs[i].size() - kHeader - kAeadTagSize) padded = size;
    // Buffers are reused, so without this the bytes of an earlier packet could be sealed and sent
    // as padding.
    std::memset(b + kHeader + size, 0, padded - size);
    StoreLE32(b, kMessageTransportType);
    StoreLE32(b + 4, kp->remote_index);
    StoreLE64(b + 8, first + i);
    AeadSeal(b + kHeader, kp->send.data(), first + i, Bytes(b + kHeader, padded), Bytes());
    out.emplace_back(b - kSendOffset, kSendOffset + kHeader + padded + kAeadTagSize);
    p->data |= size > 0;
  }
  return true;
}

// Needs a Prepared that PrepareSend filled, with that group's own part of out. Only the initiator
// renews a session here by count or age, which keeps both ends from starting together.
void Peer::FinishSend(const Prepared& p, std::span<const std::span<const uint8_t>> out) {
  SendBuffers(out, p.ep);
  TimersAnyAuthenticatedPacketSent();
  if (p.data) TimersDataSent();
  if (p.kp->initiator && (p.first + p.usable >= kRekeyAfterMessages ||
                          dev_->clock_->Now().Sub(p.kp->created) >= kRekeyAfterTime)) {
    SendHandshakeInitiation(false);
  }
}

void Peer::SendPackets(std::span<const std::span<uint8_t>> bufs, std::span<const size_t> sizes) {
  std::vector<std::span<const uint8_t>> out;
  Prepared p;
  if (PrepareSend(bufs, sizes, out, &p)) FinishSend(p, out);
}

// Returns whether there was anything to send, even if PrepareSend staged it again. The queue is
// emptied by a swap and sent without holding mu_, which StagePacket takes.
bool Peer::SendStagedPackets() {
  std::deque<std::vector<uint8_t>> staged;
  std::vector<uint8_t> priority;
  bool send_priority = false;
  {
    MutexLock l(mu_);
    staged.swap(staged_);
    send_priority = priority_pending_;
    priority_pending_ = false;
  }
  if (send_priority) {
    PriorityMessageFunc fn;
    {
      MutexLock l(dev_->mu_);
      fn = dev_->priority_fn_;
    }
    if (fn) priority = fn(public_key_);
  }
  std::vector<std::vector<uint8_t>> all;
  if (!priority.empty()) {
    std::vector<uint8_t> b(kSendOffset + kHeader);
    b.insert(b.end(), priority.begin(), priority.end());
    all.push_back(std::move(b));
  }
  for (auto& s : staged) all.push_back(std::move(s));
  if (all.empty()) return false;
  std::vector<std::span<uint8_t>> bufs;
  std::vector<size_t> sizes;
  for (auto& b : all) {
    size_t size = b.size() - kSendOffset - kHeader;
    // The span is taken after the resize, which could move the bytes.
    b.resize(kSendOffset + kHeader + size + kPaddingMultiple + kAeadTagSize);
    bufs.emplace_back(b.data() + kSendOffset, b.size() - kSendOffset);
    sizes.push_back(size);
  }
  SendPackets(bufs, sizes);
  return true;
}

void Peer::SendKeepalive() {
  if (SendStagedPackets()) return;
  // Without a session, SendPackets would stage the empty packet and start a handshake, so nothing
  // is sent.
  if (!SendingKeypair()) return;
  uint8_t buf[kSendOffset + kHeader + kAeadTagSize];
  std::span<uint8_t> b(buf + kSendOffset, sizeof buf - kSendOffset);
  size_t size = 0;
  dev_->Logv("%v - Sending keepalive packet", String());
  SendPackets({&b, 1}, {&size, 1});
}

Device::TxBatch::TxBatch(size_t n) : storage(n), ptrs(n), sizes(n) {
  for (size_t i = 0; i < n; i++) {
    // Default-initialised: pages are only touched by the packets that use them.
    storage[i].reset(new uint8_t[kSendOffset + kBufSize]);
    ptrs[i] = storage[i].get() + kSendOffset;
  }
  out.reserve(n);
}

void Device::RoutineReadFromTun() {
  TaskScope scope(this);
  Logv("Routine: TUN reader - started");
  size_t batch = std::clamp<size_t>(tun_->BatchSize(), 1, kMaxBatch);
  // Reading runs here; sealing on workers, or here for small batches.
  TxPipeline pipe;
  std::vector<std::unique_ptr<TxBatch>> batches;
  for (size_t i = 0; i < kPipelineDepth; i++) {
    batches.push_back(std::make_unique<TxBatch>(batch));
    pipe.free_list.Send(batches.back().get());
  }
  std::vector<Task> workers;
  for (int i = 0; i < EncryptWorkers(); i++) {
    workers.push_back(Go("wg-encrypt", [this, &pipe] {
      TaskScope scope(this);
      TxBatch* b = nullptr;
      while (pipe.work.Recv(&b)) EncryptAndSend(*b, pipe);
    }));
  }
  uint64_t seq = 0;
  TxBatch* b = nullptr;
  while (pipe.free_list.Recv(&b)) {
    auto r = tun_->Read(b->ptrs, b->sizes, kHeader);
    if (!r.ok()) {
      if (!closing_.load()) {
        Loge("Failed to read packet from TUN device: %v", r.error());
        // The TUN device is gone: the device goes with it.
        Close();
      }
      break;
    }
    if (!up_.load()) {
      pipe.free_list.Send(b);
      continue;
    }
    b->n = *r;
    b->seq = seq++;
    inflight_++;
    size_t bytes = 0;
    for (size_t i = 0; i < b->n; i++) bytes += b->sizes[i];
    if (bytes <= kInlineBatchBytes) {
      EncryptAndSend(*b, pipe);
    } else {
      pipe.work.Send(b);
    }
  }
  pipe.work.Close();
  for (auto& w : workers) w.Join();
  Logv("Routine: TUN reader - stopped");
}

// Workers per routine, fixed at the first call: 2 on a machine with at least 4 hardware threads,
// else 1, also when the thread count is unknown and reported as 0.
int Device::EncryptWorkers() {
  static const int n = std::thread::hardware_concurrency() >= 4 ? 2 : 1;
  return n;
}

void Device::EncryptAndSend(TxBatch& b, TxPipeline& pipe) {
  PrepareBatch(b);
  // Each group finds its messages through out_begin and usable. The batch goes to the free list
  // after its lists are cleared, since the reader may refill it from then on.
  pipe.order.Finish(b.seq, &b, [this, &pipe](TxBatch* r) {
    for (auto& [peer, p] : r->sends) peer->FinishSend(p, std::span(r->out).subspan(p.out_begin, p.usable));
    r->sends.clear();
    r->out.clear();
    pipe.free_list.Send(r);
    inflight_--;
  });
}

// Groups only neighbouring packets: peers A, A, B, A make three groups and three PrepareSend
// calls. The packets of a peer are thus sealed in the order they were read.
void Device::PrepareBatch(TxBatch& b) {
  thread_local std::vector<std::span<uint8_t>> group_bufs;
  thread_local std::vector<size_t> group_sizes;
  group_bufs.clear();
  group_sizes.clear();
  auto snap = allowed_ips_.Load();
  PeerByPacketFunc by_packet;
  {
    MutexLock l(mu_);
    by_packet = peer_by_packet_;
  }
  std::shared_ptr<Peer> group_peer;
  auto flush = [&] {
    if (group_peer && !group_bufs.empty()) {
      Peer::Prepared p;
      if (group_peer->PrepareSend(group_bufs, group_sizes, b.out, &p)) b.sends.emplace_back(group_peer, std::move(p));
    }
    group_bufs.clear();
    group_sizes.clear();
  };
  for (size_t i = 0; i < b.n; i++) {
    uint8_t* pkt = b.ptrs[i] + kHeader;
    size_t size = b.sizes[i];
    if (size == 0) continue;
    int version = pkt[0] >> 4;
    std::shared_ptr<Peer> peer;
    if (by_packet) {
      netip::Addr src, dst;
      if (version == 4 && size >= 20) {
        src = netip::Addr::From4({pkt[12], pkt[13], pkt[14], pkt[15]});
        dst = netip::Addr::From4({pkt[16], pkt[17], pkt[18], pkt[19]});
      } else if (version == 6 && size >= 40) {
        std::array<uint8_t, 16> sa, da;
        std::memcpy(sa.data(), pkt + 8, 16);
        std::memcpy(da.data(), pkt + 24, 16);
        src = netip::Addr::From16(sa);
        dst = netip::Addr::From16(da);
      }
      // dst stays invalid for a packet that is too short or of another IP version, and the
      // callback is not asked. When it yields no peer, the destination address decides below.
      if (dst.IsValid()) {
        if (auto k = by_packet(src, dst, std::span<const uint8_t>(pkt, size))) peer = PeerForKeyOrLookup(*k);
      }
    }
    if (!peer) {
      Peer* raw = nullptr;
      if (version == 4 && size >= 20) {
        raw = snap->Lookup4(pkt + 16);
      } else if (version == 6 && size >= 40) {
        raw = snap->Lookup16(pkt + 24);
      }
      if (raw) peer = raw->shared_from_this();
    }
    if (!peer || peer->removed_.load()) continue;
    if (peer != group_peer) {
      flush();
      group_peer = peer;
    }
    group_bufs.emplace_back(b.ptrs[i], kBufSize);
    group_sizes.push_back(size);
  }
  // The last group has no change of peer after it to flush it.
  flush();
}

}  // namespace halvern::wireguard
