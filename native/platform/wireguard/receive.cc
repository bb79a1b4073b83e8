/*
 * Turns the datagrams a receive function delivers into IP packets written to the TUN. One routine
 * reads batches and sorts their messages: handshakes are queued, while transport messages stay in
 * the batch, which a worker opens, or the routine itself when it is small. Batches may be opened
 * at the same time; the sequence number given on reading lets pipe.order.Finish write them in
 * turn. A fixed set of batches circulates through the free list, so a slow TUN holds back reading
 * instead of growing memory.
 */
#include "platform/wireguard/device.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

#include "platform/wireguard/crypto.h"
#include "platform/wireguard/pipeline.h"

namespace halvern::wireguard {
namespace {

uint16_t LoadBE16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }

}  // namespace

Device::RxBatch::RxBatch(size_t n) : storage(n), pkts(n) {
  for (size_t i = 0; i < n; i++) storage[i].reset(new uint8_t[kRecvBufSize]);
  writes.reserve(n);
  transport.reserve(n);
}

void Device::RoutineReceive(const ReceiveFunc& receive) {
  TaskScope scope(this);
  Logv("Routine: receive incoming - started");
  size_t batch = std::clamp<size_t>(bind_->BatchSize(), 1, kMaxBatch);
  // Receiving runs here; each worker opens a batch in place in its receive
  // slots and writes it to the TUN itself, so a batch changes hands once, or
  // not at all when it is small.
  RxPipeline pipe;
  std::vector<std::unique_ptr<RxBatch>> batches;
  for (size_t i = 0; i < kPipelineDepth; i++) {
    batches.push_back(std::make_unique<RxBatch>(batch));
    pipe.free_list.Send(batches.back().get());
  }
  std::vector<Task> workers;
  for (int i = 0; i < EncryptWorkers(); i++) {
    workers.push_back(Go("wg-decrypt", [this, &pipe] {
      TaskScope scope(this);
      RxBatch* b = nullptr;
      while (pipe.work.Recv(&b)) DecryptAndWrite(*b, pipe);
    }));
  }
  uint64_t seq = 0;
  DataSift sift;
  RxBatch* b = nullptr;
  // Handshake messages taken from the current batch; they are queued only
  // after its transport messages are on their way, so data never waits
  // behind handshake work.
  std::vector<HandshakeMessage> handshakes;
  handshakes.reserve(batch);
  while (pipe.free_list.Recv(&b)) {
    auto& pkts = b->pkts;
    // Each slot is pointed at its own buffer again: cutting a coalesced read leaves several slots
    // sharing one buffer at different offsets, for example three slots on the first buffer at 0,
    // 1200 and 2400.
    for (size_t i = 0; i < batch; i++) {
      pkts[i].data = b->storage[i].get();
      pkts[i].cap = kRecvBufSize;
      pkts[i].offset = 0;
      pkts[i].size = 0;
    }
    auto r = receive(pkts);
    if (!r.ok()) {
      pipe.free_list.Send(b);
      if (!up_.load() || closing_.load()) break;
      Loge("Failed to receive packet: %v", r.error());
      continue;
    }
    size_t n = *r;
    b->n = n;
    b->transport.clear();
    size_t bytes = 0;
    std::optional<bool> under_load;  // asked once a batch, when it holds handshakes
    const Time now = clock_->Now();
    ReviewFloodFilter(now);
    const bool sifting = sift_data_.load(std::memory_order_relaxed);
    sift.known = false;
    int64_t garbage = 0;
    for (size_t i = 0; i < n; i++) {
      uint32_t type = MessageType(pkts[i].data + pkts[i].offset, pkts[i].size);
      if (type == 0) {
        garbage++;
      } else if (type == kMessageTransportType) {
        if (sifting && !sift.Passes(*this, pkts[i])) continue;
        b->transport.push_back(i);
        bytes += pkts[i].size;
      } else if (type != 0) {
        if (!under_load) under_load = UnderLoad();
        if (auto m = AdmitHandshakeMessage(pkts[i], *under_load, now)) handshakes.push_back(std::move(*m));
      }
    }
    if (garbage) counters_->rx_garbage.fetch_add(garbage, std::memory_order_relaxed);
    if (b->transport.empty()) {
      for (size_t i = 0; i < n; i++) pkts[i].endpoint.reset();
      pipe.free_list.Send(b);
    } else {
      // Only batches that reach Finish take a number. One without transport messages went back
      // above without any, so it leaves no gap in the sequence.
      b->seq = seq++;
      // Counted before the hand-over, as the decrement runs in the Finish callback, perhaps on
      // another thread.
      inflight_++;
      if (bytes <= kInlineBatchBytes) {
        DecryptAndWrite(*b, pipe);
      } else {
        // The batch belongs to the worker from here on; nothing below may touch it.
        pipe.work.Send(b);
      }
    }
    for (auto& m : handshakes) QueueHandshakeMessage(std::move(m));
    handshakes.clear();
  }
  // Closing ends the workers' Recv loops. They are joined before pipe and batches, which they use
  // by reference, go out of scope.
  pipe.work.Close();
  for (auto& w : workers) w.Join();
  Logv("Routine: receive incoming - stopped");
}

void Device::DecryptAndWrite(RxBatch& b, RxPipeline& pipe) {
  b.writes.clear();
  HandleTransportBatch(std::span<RecvPacket>(b.pkts.data(), b.n), b.transport, b.writes);
  for (size_t i = 0; i < b.n; i++) b.pkts[i].endpoint.reset();
  // The callback works on the batch it is given. Its writes are spans into that batch's storage,
  // so the TUN write comes before the batch returns to the free list, where the reader may refill
  // it.
  pipe.order.Finish(b.seq, &b, [this, &pipe](RxBatch* r) {
    if (!r->writes.empty()) {
      auto w = tun_->Write(r->writes, kHeader);
      if (!w.ok() && !closing_.load()) Loge("Failed to write packets to TUN device: %v", w.error());
      r->writes.clear();
    }
    pipe.free_list.Send(r);
    inflight_--;
  });
}

void Device::HandleTransportBatch(std::span<RecvPacket> pkts, std::span<const size_t> idx,
                                  std::vector<std::span<uint8_t>>& writes) {
  struct PeerBatch {
    std::shared_ptr<Peer> peer;
    std::shared_ptr<Keypair> last_kp;
    EndpointPtr endpoint;
    uint64_t bytes = 0;
    bool data = false;
    bool confirmed = false;
  };
  thread_local std::vector<PeerBatch> peers;
  peers.clear();
  auto snap = allowed_ips_.Load();
  Time now = clock_->Now();
  uint32_t cached_index = 0;
  std::optional<IndexEntry> cached;
  int64_t rejected = 0, replays = 0;
  for (size_t i : idx) {
    RecvPacket& p = pkts[i];
    uint8_t* d = p.data + p.offset;
    uint32_t receiver = LoadLE32(d + 4);
    uint64_t counter = LoadLE64(d + 8);
    // A run of messages for one known receiver index costs a single lookup.
    if (!cached || receiver != cached_index) {
      cached = LookupIndex(receiver);
      cached_index = receiver;
    }
    if (!cached || !cached->keypair) {
      rejected++;
      continue;
    }
    Keypair* kp = cached->keypair.get();
    if (now.Sub(kp->created) >= kRejectAfterTime || counter >= kRejectAfterMessages) {
      rejected++;
      continue;
    }
    // A counter the window has seen or left behind is refused after any
    // open, so it is refused before one: a replay costs no crypto. Whether
    // the counter is new is decided again once the message authenticates.
    bool seen;
    {
      MutexLock l(kp->replay_mu);
      seen = kp->replay.Refuses(counter, kRejectAfterMessages);
    }
    if (seen) {
      replays++;
      continue;
    }
    size_t clen = p.size - kHeader;
    if (!AeadOpen(d + kHeader, kp->recv.data(), counter, Bytes(d + kHeader, clen), Bytes())) {
      rejected++;
      continue;
    }
    {
      // The lock was free during the open, so another thread may have accepted the same counter
      // meanwhile; this call decides. It comes after authentication because it moves the window: a
      // forged message with a huge counter would otherwise make genuine ones look too old.
      MutexLock l(kp->replay_mu);
      if (!kp->replay.ValidateCounter(counter, kRejectAfterMessages)) {
        replays++;
        continue;
      }
    }
    Peer* peer = cached->peer.get();
    PeerBatch* pb = nullptr;
    for (auto& b : peers) {
      if (b.peer.get() == peer) pb = &b;
    }
    if (!pb) {
      peers.push_back(PeerBatch{cached->peer});
      pb = &peers.back();
    }
    pb->bytes += p.size;
    pb->endpoint = p.endpoint;
    if (pb->last_kp != cached->keypair) {
      pb->last_kp = cached->keypair;
      if (peer->ReceivedWithKeypair(pb->last_kp)) pb->confirmed = true;
    }
    size_t plen = clen - kAeadTagSize;
    uint8_t* ip = d + kHeader;
    if (plen == 0) continue;  // keepalive
    Peer* owner = nullptr;
    // The length in the IP header cuts off the padding: a total length of 61 in a 64-byte
    // plaintext leaves 61. IPv6 gives the length after its 40-byte header, so 100 there means 140.
    if ((ip[0] >> 4) == 4 && plen >= 20) {
      size_t tot = LoadBE16(ip + 2);
      if (tot < 20 || tot > plen) continue;
      plen = tot;
      owner = snap->Lookup4(ip + 12);
    } else if ((ip[0] >> 4) == 6 && plen >= 40) {
      size_t tot = 40 + size_t(LoadBE16(ip + 4));
      if (tot > plen) continue;
      plen = tot;
      owner = snap->Lookup16(ip + 8);
    } else {
      continue;
    }
    // The inner source address must route back to the peer whose key opened the message, or one
    // peer could send as another.
    if (owner != peer) {
      Logv("%v - Packet with disallowed source address", peer->String());
      continue;
    }
    pb->data = true;
    // The span starts at the message header, which gives Write its kHeader bytes of room.
    writes.emplace_back(d, kHeader + plen);
  }
  if (rejected) counters_->transport_rx_rejected.fetch_add(rejected, std::memory_order_relaxed);
  if (replays) counters_->transport_rx_dropped_replay.fetch_add(replays, std::memory_order_relaxed);
  for (auto& b : peers) {
    Peer* p = b.peer.get();
    p->rx_bytes_.fetch_add(b.bytes, std::memory_order_relaxed);
    if (b.endpoint) p->ReceivedFrom(b.endpoint);
    p->TimersAnyAuthenticatedPacketReceived();
    if (b.data) p->TimersDataReceived();
    if (b.confirmed) {
      p->TimersHandshakeComplete();
      p->SetSessionState(kSessionEstablished);
      p->SendStagedPackets();
    }
    bool rekey = false;
    // Only the initiator of the session rekeys here, so the two ends do not start together. With
    // the protocol's usual 180, 10 and 5 seconds this begins at an age of 165. The flag lets one
    // caller through until a completed handshake clears it.
    if (b.last_kp && b.last_kp->initiator &&
        now.Sub(b.last_kp->created) >= kRejectAfterTime - kKeepaliveTimeout - kRekeyTimeout) {
      MutexLock l(p->mu_);
      if (!p->sent_last_minute_handshake_) {
        p->sent_last_minute_handshake_ = true;
        rekey = true;
      }
    }
    if (rekey) p->SendHandshakeInitiation(false);
  }
  // Drops the peer and keypair references, which an idle thread would otherwise keep alive.
  peers.clear();
}

}  // namespace halvern::wireguard
