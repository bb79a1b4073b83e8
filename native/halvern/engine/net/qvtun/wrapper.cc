// File: net/qvtun/wrapper.cc
//
// Construction, start, close and the plumbing between injections and Read.
// Every blocking step also waits on closed_, which Close raises before it
// takes a lock, so a sender blocked under a lock lets Close in.
#include "net/qvtun/wrapper.h"

#include <cstring>

#include "disco/disco.h"
#include "net/qvtun/counters.h"
#include "types/logger/logger.h"

namespace halvern::qvtun {
// Builds the wrapper, starts and closes it, forwards device events and holds helpers that both
// packet directions use. Wrap starts the event task, Start lets waiting Reads go on, and Close
// ends both. Injected packets enter the queue through SendOutbound, which works with ReadDevice so
// that a Read blocked on the device notices them. Settings are swapped as whole values, and
// LoadBatch collects those a batch works with.
const Error& ErrClosed() {
  static const Error* e = new Error(Error::New("device closed"));
  return *e;
}

const Error& ErrPacketTooBig() {
  static const Error* e = new Error(Error::New("packet too big"));
  return *e;
}

std::shared_ptr<Wrapper> Wrapper::Wrap(logger::Logf logf, std::shared_ptr<wireguard::Tun> tdev,
                                       usermetric::Registry& reg, const std::shared_ptr<eventbus::Bus>& bus,
                                       Options opts) {
  if (!opts.clock) opts.clock = std::make_shared<qvtime::StdClock>();
  std::shared_ptr<Wrapper> w(new Wrapper(std::move(logf), std::move(tdev), std::move(opts)));
  w->drops_ = {usermetric::DroppedPacketsInbound(reg), usermetric::DroppedPacketsOutbound(reg)};
  w->event_client_ = bus->Client("net.qvtun");
  w->disco_key_pub_ = eventbus::Publish<events::DiscoKeyAdvertisement>(w->event_client_);
  Wrapper* raw = w.get();
  // The task gets a raw pointer, since a shared one would keep the wrapper alive and its
  // destructor from running. Close joins the task before the members go away.
  w->event_pump_ = Go("qvtun-events", [raw] { raw->PumpEvents(); });
  w->Touch();
  return w;
}

// The order of the members matters: limited_logf_ builds on logf_ and copies opts.clock before
// opts is moved into opts_.
Wrapper::Wrapper(logger::Logf logf, std::shared_ptr<wireguard::Tun> tdev, Options opts)
    : logf_(logger::WithPrefix(std::move(logf), "qvtun: ")),
      limited_logf_(logger::RateLimitedFnWithClock(logf_, 60 * kSecond, 2, 10,
                                                   [c = opts.clock] { return c->Now(); })),
      tdev_(std::move(tdev)),
      opts_(std::move(opts)) {
  (void)counters();  // published at first use, before any packet
}

Wrapper::~Wrapper() { Close(); }

void Wrapper::Start() {
  std::call_once(start_once_, [this] {
    started_.store(true);
    start_ch_.Close();
  });
}

Error Wrapper::Close() {
  bool first = false;
  std::call_once(close_once_, [this, &first] {
    first = true;
    // Frees a Read still parked in WaitStarted, which then finds the wrapper closed and returns
    // EOF.
    Start();
    closed_.Close();
    {
      // The flag and the queue change under the lock senders hold, so no sender can pass the flag
      // test and then meet a closed queue.
      MutexLock lk(outbound_mu_);
      outbound_closed_ = true;
      vector_outbound_.Close();
    }
    close_err_ = tdev_->Close();
    event_client_->Close();
    // The join can finish even if nobody receives events, because both waits in PumpEvents also
    // watch closed_.
    event_pump_.Join();
  });
  return first ? close_err_ : Error();
}

bool Wrapper::IsClosed() const { return closed_.TryRecv(nullptr); }

// The shared pointers keep the table and filters alive for the whole batch, even if a setter
// replaces them meanwhile. The four loads are separate, so a change may fall between them.
Wrapper::Batch Wrapper::LoadBatch() const {
  return Batch{peer_config_.Load(), capture_hook_.Load(), filter_.Load(), jailed_filter_.Load()};
}

void Wrapper::Touch() { last_activity_ns_.store(opts_.clock->Now().UnixNano(), std::memory_order_relaxed); }

Duration Wrapper::IdleDuration() {
  return opts_.clock->Now().Sub(Time::UnixNano(last_activity_ns_.load(std::memory_order_relaxed)));
}

void Wrapper::PumpEvents() {
  const Chan<int> in = tdev_->Events();
  for (;;) {
    int ev = 0;
    bool ok = true;
    if (Select(Recv(in, &ev, &ok), Recv(closed_)) == 1 || !ok) break;
    // Either bit is enough for the up/down channel. Both channels are unbuffered, so an event
    // nobody takes holds back those behind it.
    const Chan<int>& out = (ev & (wireguard::kTunEventUp | wireguard::kTunEventDown)) ? events_up_down_ : events_other_;
    if (Select(Send(out, ev), Recv(closed_)) == 1) break;
  }
  events_other_.Close();
  events_up_down_.Close();
}

// After the first check this logs once a second until start_ch_ closes.
void Wrapper::WaitStarted() {
  if (started_.load()) return;
  qvtime::Ticker t = opts_.clock->NewTicker(kSecond);
  while (Select(Recv(start_ch_), Recv(t.C)) == 1) logf_("qvtun: awaiting Wrapper.Start call");
  t.ctl->Stop();
}

void Wrapper::SendOutbound(InjectedRead r) {
  {
    MutexLock lk(outbound_mu_);
    if (outbound_closed_) return;
    // On a full queue this waits with outbound_mu_ held, so other injectors line up behind it;
    // closing ends the wait and the packet is discarded.
    Select(Send(vector_outbound_, std::move(r)), Recv(closed_));
  }
  // Looked at only after queuing: either ReadDevice sees the entry, or this sees the reader and
  // wakes it.
  MutexLock lk(device_read_mu_);
  if (device_readers_ > 0) tdev_->WakeRead();
}

void Wrapper::ProbeLocks() {
  { MutexLock lk(outbound_mu_); }
  { MutexLock lk(device_read_mu_); }
}

void Wrapper::SetPeerRoutes(const netip::Addr& addr4, const netip::Addr& addr6, PeerRouteTablePtr routes) {
  // Comparing with the old table and storing the new one must be a single step, or two callers
  // could act on the same old table.
  MutexLock lk(peer_config_mu_);
  const std::shared_ptr<const PeerConfigTable> old = peer_config_.Load();
  std::shared_ptr<const PeerConfigTable> next;
  if (routes != nullptr && (addr4.IsValid() || addr6.IsValid())) {
    if (old && old->byIP == routes && old->nativeAddr4 == addr4 && old->nativeAddr6 == addr6) return;
    next = std::make_shared<const PeerConfigTable>(PeerConfigTable{addr4, addr6, std::move(routes)});
  } else if (!old) {
    return;
  }
  peer_config_.Store(next);
  // A change of routes alone is stored without a log line.
  if (!old || !next || old->nativeAddr4 != next->nativeAddr4 || old->nativeAddr6 != next->nativeAddr6) {
    logf_("peer config: %v", String(next.get()));
  }
}

std::string Wrapper::PeerConfigString() const { return String(peer_config_.Load().get()); }

bool Wrapper::IsSelfDisco(const packet::Parsed& p) const {
  if (p.IPProto != ipproto::kUDP) return false;
  const std::span<const uint8_t> pl = p.Payload();
  // The length test comes first so that both comparisons stay inside the payload.
  if (pl.size() < disco::kHeaderLen + disco::kNonceLen) return false;
  if (std::memcmp(pl.data(), disco::kMagic.data(), disco::kMagic.size()) != 0) return false;
  const key::DiscoPublic own = disco_key_.Load();
  return std::memcmp(pl.data() + disco::kMagic.size(), own.Raw32().data(), disco::kKeyLen) == 0;
}

void Wrapper::CountConn(std::span<uint8_t> pkt, bool received) {
  const ConnCounter c = conn_counter_.Load();
  if (!c) return;
  packet::Parsed p;
  p.Decode(pkt);
  if (received) {
    c(p.IPProto, p.Dst, p.Src, 1, pkt.size(), true);
  } else {
    c(p.IPProto, p.Src, p.Dst, 1, pkt.size(), false);
  }
}

void Wrapper::Capture(const packet::CaptureCallback& cb, packet::CapturePath path, const packet::Parsed& p) {
  if (cb) cb(path, Time::Now(), p.Buffer(), p.CaptureMeta);
}

}  // namespace halvern::qvtun
