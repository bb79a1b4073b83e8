// Drives a device as its one known peer would: handshakes started by either
// side, data messages sealed with the derived keys (fresh and replayed
// counters, allowed and spoofed sources, up to the largest datagram), cookie
// replies under load, raw datagrams aimed at live indices, and time passing
// so that retransmits, keepalives and key expiry run. Any message may be
// mutated on its way. Nothing may crash, and the device may deliver only
// packets the peer sent intact.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "platform/fuzzing/max_len.h"
#include "platform/wireguard/cookie.h"
#include "platform/wireguard/crypto.h"
#include "platform/wireguard/device.h"
#include "platform/wireguard/wgtest/memory.h"
#include "platform/wireguard/noise.h"
#include "qvtime/fake_clock.h"

namespace halvern::wireguard {
namespace {

using Packet = std::vector<uint8_t>;

// Fixed keys, so that fuzzed messages get past mac1 and into the handshake.
Key FixedPrivateKey(uint8_t fill) {
  Key k;
  k.fill(fill);
  k[0] &= 248;
  k[31] = (k[31] & 127) | 64;
  return k;
}

StaticIdentity IdentityOf(const Key& priv) {
  StaticIdentity id;
  id.private_key = priv;
  id.public_key = PublicKeyOf(priv);
  id.has_key = true;
  return id;
}

const netip::Addr kDeviceAddr = netip::MustParseAddr("192.0.2.1");
const netip::Addr kPeerAddr = netip::MustParseAddr("192.0.2.2");

Packet IpPacket(bool v6, bool allowed_source, bool towards_peer, const Packet& payload) {
  const size_t header = v6 ? 40 : 20;
  Packet p(header);
  const size_t total = header + payload.size();
  if (v6) {
    p[0] = 0x60;
    p[4] = uint8_t((total - header) >> 8);
    p[5] = uint8_t(total - header);
    p[6] = 17;
    p[7] = 64;
    auto ours = netip::MustParseAddr("fd00::1").As16();
    auto theirs = netip::MustParseAddr(allowed_source ? "fd00::2" : "fd00::9").As16();
    std::copy(theirs.begin(), theirs.end(), p.begin() + (towards_peer ? 24 : 8));
    std::copy(ours.begin(), ours.end(), p.begin() + (towards_peer ? 8 : 24));
  } else {
    p[0] = 0x45;
    p[2] = uint8_t(total >> 8);
    p[3] = uint8_t(total);
    p[8] = 64;
    p[9] = 17;
    const uint8_t ours[4] = {10, 0, 0, 1}, theirs[4] = {10, 0, 0, uint8_t(allowed_source ? 2 : 9)};
    std::copy(theirs, theirs + 4, p.begin() + (towards_peer ? 16 : 12));
    std::copy(ours, ours + 4, p.begin() + (towards_peer ? 12 : 16));
  }
  p.insert(p.end(), payload.begin(), payload.end());
  return p;
}

// The device and its surroundings live for the whole run (starting a device
// costs far more than most inputs); each input gets a fresh peer.
struct World {
  World() {
    net->SetFilter([this](const netip::AddrPort&, const netip::AddrPort& to, std::span<const uint8_t> d) {
      if (to.addr() != kPeerAddr) return true;
      MutexLock l(mu);
      inbox.emplace_back(d.begin(), d.end());
      return false;
    });
    DeviceOptions opts;
    opts.clock = clock;
    dev = Device::New(tun, bind, DeviceLogger{}, opts);
    if (dev->SetPrivateKey(device_key) || dev->Up() || !remote->Open(0).ok()) abort();
    device_ep = std::make_shared<MemEndpoint>(bind->LocalAddr());
  }

  const Key device_key = FixedPrivateKey(0x11);
  const StaticIdentity peer_id = IdentityOf(FixedPrivateKey(0x22));
  const std::shared_ptr<qvtime::FakeClock> clock = qvtime::FakeClock::New();
  const std::shared_ptr<MemNetwork> net = MemNetwork::New();
  const std::shared_ptr<MemTun> tun = std::make_shared<MemTun>();
  const std::shared_ptr<MemBind> bind = net->NewBind(kDeviceAddr);
  const std::shared_ptr<MemBind> remote = net->NewBind(kPeerAddr);
  std::shared_ptr<Device> dev;
  EndpointPtr device_ep;

  Mutex mu;
  std::vector<Packet> inbox HV_GUARDED_BY(mu);  // datagrams the device sent to the peer
};

class Harness {
 public:
  Harness(World& w, FuzzedDataProvider& in) : w_(w), in_(in) {
    auto peer = w_.dev->NewPeer(id_.public_key);
    if (!peer.ok()) abort();
    (*peer)->SetAllowedIPs({netip::MustParsePrefix("10.0.0.2/32"), netip::MustParsePrefix("fd00::2/128")});
    (*peer)->SetEndpoint(std::make_shared<MemEndpoint>(w_.remote->LocalAddr()));
    hs_.remote_static = w_.dev->PublicKey();
    hs_.Precompute(id_);
    cookies_.Init(hs_.remote_static);
  }
  ~Harness() {
    w_.dev->RemovePeer(id_.public_key);
    w_.dev->SetUnderLoadForTesting(false);
    Settle();
    CheckDelivered();
    MutexLock l(w_.mu);
    w_.inbox.clear();
  }

  void Run() {
    while (in_.remaining_bytes() > 0) {
      switch (in_.ConsumeIntegralInRange(0, 7)) {
        case 0: Initiate(); break;
        case 1: SendData(false); break;
        case 2: SendData(true); break;
        case 3: SendRaw(); break;
        case 4: Advance(); break;
        case 5: SendFromTun(); break;
        case 6: w_.dev->SetUnderLoadForTesting(in_.ConsumeBool()); break;
        case 7: SendData(false); break;  // data is what most inputs should reach
      }
      Pump();
    }
  }

 private:
  // Flips bytes the input picks; true when the message changed (flips of
  // one byte may cancel out).
  bool Mutate(Packet& msg) {
    if (msg.empty() || in_.ConsumeBool()) return false;
    const Packet before = msg;
    for (int i = in_.ConsumeIntegralInRange(1, 4); i > 0; i--) {
      msg[in_.ConsumeIntegralInRange<size_t>(0, msg.size() - 1)] ^= in_.ConsumeIntegralInRange<uint8_t>(1, 255);
    }
    return msg != before;
  }

  // `size` bytes: a run of input bytes repeated, so that short inputs can
  // still make the largest datagrams.
  Packet Bytes(size_t size) {
    Packet run = in_.ConsumeBytes<uint8_t>(std::min<size_t>(size, in_.ConsumeIntegralInRange<size_t>(1, 64)));
    if (run.empty()) run.push_back(0);
    Packet out(size);
    for (size_t i = 0; i < size; i++) out[i] = run[i % run.size()];
    return out;
  }

  void Send(const Packet& msg) {
    std::span<const uint8_t> b(msg);
    (void)w_.remote->Send(std::span(&b, 1), *w_.device_ep, 0);
  }

  void Initiate() {
    Packet msg(kMessageInitiationSize);
    MessageInitiation m;
    if (!CreateInitiation(hs_, id_, NextIndex(), w_.clock->Now(), &m)) return;
    std::memcpy(msg.data(), &m, sizeof m);
    cookies_.AddMacs(msg, w_.clock->Now());
    Mutate(msg);
    Send(msg);
  }

  // A data message (a keepalive when `keepalive`) in the current session,
  // with a fresh or a replayed counter.
  void SendData(bool keepalive) {
    if (!session_) return;
    const bool allowed = in_.ConsumeBool();
    Packet plain;
    if (!keepalive) {
      const bool v6 = in_.ConsumeBool();
      const size_t max_payload = kMaxContentSize - 40 - kPaddingMultiple;
      Packet payload = Bytes(in_.ConsumeIntegralInRange<size_t>(0, max_payload));
      plain = IpPacket(v6, allowed, false, payload);
    }
    const Packet delivered = plain;
    plain.resize((plain.size() + kPaddingMultiple - 1) / kPaddingMultiple * kPaddingMultiple);
    uint64_t counter = next_counter_;
    const bool replay = next_counter_ > 0 && in_.ConsumeBool();
    if (replay) {
      counter = in_.ConsumeIntegralInRange<uint64_t>(0, next_counter_ - 1);
    } else {
      next_counter_++;
    }
    Packet msg(kMessageTransportHeaderSize + plain.size() + kAeadTagSize);
    StoreLE32(msg.data(), kMessageTransportType);
    StoreLE32(msg.data() + 4, session_->remote_index);
    StoreLE64(msg.data() + 8, counter);
    AeadSeal(msg.data() + kMessageTransportHeaderSize, session_->send.data(), counter, plain, {});
    // A replayed counter whose earlier message was mutated is still new to
    // the device.
    if (!Mutate(msg) && intact_counters_.insert(counter).second && allowed && !keepalive) expected_[delivered]++;
    Send(msg);
  }

  // Input bytes as a message of a chosen type, often addressed to an index
  // the device knows, so that they reach lookups past the type check.
  void SendRaw() {
    static constexpr size_t kSizes[] = {0, kMessageInitiationSize, kMessageResponseSize, kMessageCookieReplySize};
    const uint32_t type = in_.ConsumeIntegralInRange<uint32_t>(0, 4);
    const size_t size = type >= 1 && type <= 3 ? kSizes[type]
                                               : in_.ConsumeIntegralInRange<size_t>(1, kMaxMessageSize);
    Packet msg = Bytes(size);
    if (size >= 4 && type != 0) StoreLE32(msg.data(), type);
    if (size >= 8 && in_.ConsumeBool()) {
      const uint32_t index = type == kMessageTransportType && session_ ? session_->remote_index : device_index_;
      StoreLE32(msg.data() + (type == kMessageResponseType ? 8 : 4), index);
    }
    Send(msg);
  }

  // Moves the clock by up to about a quarter of an hour, in steps no larger
  // than a rekey timeout, so each step's traffic is answered before the next.
  void Advance() {
    Duration left = kMillisecond * (int64_t{1} << in_.ConsumeIntegralInRange(0, 20));
    while (left > Duration(0)) {
      const Duration step = std::min(left, kRekeyTimeout);
      w_.clock->Advance(step);
      left -= step;
      Pump();
    }
  }

  // A packet from the OS for the peer: the device encrypts it or starts a
  // handshake.
  void SendFromTun() {
    Packet payload = Bytes(in_.ConsumeIntegralInRange<size_t>(0, 1400));
    w_.tun->Inject(IpPacket(in_.ConsumeBool(), true, true, payload));
  }

  // Waits until the device has handled everything, answers what it sent, and
  // checks what it delivered; a few rounds at most, since answers beget
  // answers.
  void Pump() {
    for (int round = 0; round < 4; round++) {
      Settle();
      CheckDelivered();
      std::vector<Packet> inbox;
      {
        MutexLock l(w_.mu);
        inbox.swap(w_.inbox);
      }
      if (inbox.empty()) return;
      for (const Packet& msg : inbox) HandleFromDevice(msg);
    }
  }

  void Settle() {
    while (w_.tun->Pending() || w_.bind->Pending() || w_.dev->PendingWorkForTesting()) std::this_thread::yield();
  }

  void CheckDelivered() {
    Packet p;
    while (w_.tun->Delivered().TryRecv(&p)) {
      auto it = expected_.find(p);
      if (it == expected_.end()) {
        std::fprintf(stderr, "device delivered a packet of %zu bytes the peer never sent intact\n", p.size());
        abort();
      }
      if (--it->second == 0) expected_.erase(it);
    }
  }

  void HandleFromDevice(const Packet& msg) {
    const Time now = w_.clock->Now();
    switch (MessageType(msg.data(), msg.size())) {
      case kMessageInitiationType: {
        MessageInitiation m;
        std::memcpy(&m, msg.data(), sizeof m);
        device_index_ = LoadLE32(m.sender);
        if (!in_.ConsumeBool()) return;  // left unanswered: the device retries
        auto c = DecryptInitiation(m, id_);
        if (!c || !AcceptInitiation(hs_, *c, now)) return;
        MessageResponse r;
        if (!CreateResponse(hs_, NextIndex(), &r)) return;
        Packet resp(sizeof r);
        std::memcpy(resp.data(), &r, sizeof r);
        cookies_.AddMacs(resp, now);
        StartSession();
        Mutate(resp);
        Send(resp);
        return;
      }
      case kMessageResponseType: {
        MessageResponse m;
        std::memcpy(&m, msg.data(), sizeof m);
        device_index_ = LoadLE32(m.sender);
        if (ConsumeResponse(hs_, id_, m)) StartSession();
        return;
      }
      case kMessageCookieReplyType: {
        MessageCookieReply r;
        std::memcpy(&r, msg.data(), sizeof r);
        (void)cookies_.ConsumeReply(r, now);
        return;
      }
      default: return;
    }
  }

  void StartSession() {
    session_ = DeriveSessionKeys(hs_);
    next_counter_ = 0;
    intact_counters_.clear();
  }

  uint32_t NextIndex() { return ++local_index_; }

  World& w_;
  FuzzedDataProvider& in_;

  // The peer's side.
  const StaticIdentity& id_ = w_.peer_id;
  Handshake hs_;
  CookieGenerator cookies_;
  std::optional<SessionKeys> session_;
  uint64_t next_counter_ = 0;
  std::set<uint64_t> intact_counters_;  // sent unmutated in this session
  uint32_t local_index_ = 0;
  uint32_t device_index_ = 0;  // the device's index in its last handshake message
  std::map<Packet, int> expected_;  // intact packets not yet delivered
};

}  // namespace
}  // namespace halvern::wireguard

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  // A script of messages, some as large as a datagram.
  halvern::fuzzing::DefaultMaxLen(argc, argv, 4 * 65536);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  static auto* world = new halvern::wireguard::World();
  halvern::wireguard::Harness(*world, in).Run();
  return 0;
}
