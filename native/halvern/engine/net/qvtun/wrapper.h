// File: net/qvtun/wrapper.h
//
// `Wrapper` stands between a TUN device (or the no-op one of fake_tun.h) and
// our WireGuard device, to which it is itself a TUN device. WireGuard reads
// from it the packets to encrypt (the outbound path: device batches and
// injected packets, through hooks, the packet filter and SNAT) and writes to
// it the packets it decrypted (the inbound path: DNAT, in-band QVMP, hooks,
// the filter, then the device in one batch).
//
//   auto w = qvtun::Wrapper::Wrap(logf, tun, registry, bus);
//   w->SetFilter(f);
//   w->Start();
//   device = wireguard::Device::New(w, ...);
//
// Hooks are plain fields set while the engine is assembled, before Start, and
// only read afterwards. Filters, the peer config table, the disco key and the
// capture and counter hooks are atomic and may change at any time; a batch
// uses the table and capture hook loaded at its start.
//
// Read's buffers must each hold `offset` plus the read buffer size given to
// Wrap bytes; a packet that does not fit, or a batch larger than the caller's
// list, is an error rather than a partial copy.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "base/result.h"
#include "base/time.h"
#include "events/events.h"
#include "metrics/metrics.h"
#include "net/netip/netip.h"
#include "net/netlogfunc/netlogfunc.h"
#include "net/packet/packet.h"
#include "net/qvtun/peer_config.h"
#include "platform/tcpip/packet_buffer.h"
#include "platform/wireguard/tun.h"
#include "qvtime/clock.h"
#include "runtime/chan.h"
#include "runtime/task.h"
#include "syncs/atomic_value.h"
#include "types/ipproto/ipproto.h"
#include "types/key/disco.h"
#include "types/logger/logger.h"
#include "util/eventbus/eventbus.h"
#include "util/usermetric/usermetric.h"
#include "wgengine/filter/filter.h"
#include "wgengine/netstack/gro/gro.h"

namespace halvern::qvtun {

// The largest packet the wrapper injects or accepts for injection.
inline constexpr size_t kMaxPacketSize = 65495;
// Headroom in front of the packets the wrapper writes to the device itself.
inline constexpr size_t kPacketStartOffset = 16;
// The most injected packets one Read returns.
inline constexpr size_t kInjectedReadBatch = 64;
// Entries the outbound queue holds (device batches and injected packets)
// before an injection waits for Read.
inline constexpr size_t kOutboundQueueDepth = 256;

// "device closed"
const Error& ErrClosed();
// "packet too big"
const Error& ErrPacketTooBig();

class Wrapper;

using FilterFunc = std::function<filter::Response(packet::Parsed&, Wrapper&)>;
// Also passes the batch's receive coalescer (null until a hook starts one)
// and returns the one to use from then on.
using GROFilterFunc = std::function<std::pair<filter::Response, gro::GRO*>(packet::Parsed&, Wrapper&, gro::GRO*)>;

// Counts one packet of a connection, this node's side first.
using ConnCounter = netlogfunc::ConnectionCounter;

// A connection this node refused, or saw refused or unanswered, for
// diagnosis. Single notifications leave First, Last and Count zero.
struct ConnRejectEvent {
  Time First;
  Time Last;
  uint32_t Count = 0;
  std::string Direction;  // "incoming", "outgoing"
  ipproto::Proto Proto;
  netip::AddrPort Src;
  netip::AddrPort Dst;
  std::string Reason;  // "acl", "shields", "timeout", ...
  std::string Source;  // "qvmp_sent", "qvmp_recv", "pendopen_timeout"
  bool MaybeBroken = false;
};
using ConnRejectObserver = std::function<void(const ConnRejectEvent&)>;

// Capture paths the wrapper reports to the capture hook.
inline constexpr packet::CapturePath kCaptureFromLocal = 0;
inline constexpr packet::CapturePath kCaptureFromPeer = 1;
inline constexpr packet::CapturePath kCaptureSynthesizedToLocal = 2;
inline constexpr packet::CapturePath kCaptureSynthesizedToPeer = 3;

struct WrapOptions {
  // Size of each of Read's buffers beyond the offset; our WireGuard device's.
  size_t read_buf_size = 65535 - 8 - 40;
  std::shared_ptr<qvtime::Clock> clock;  // the system clock when null
};

class Wrapper final : public wireguard::Tun {
 public:
  using Options = WrapOptions;
  static std::shared_ptr<Wrapper> Wrap(logger::Logf logf, std::shared_ptr<wireguard::Tun> tdev,
                                       usermetric::Registry& reg, const std::shared_ptr<eventbus::Bus>& bus,
                                       Options opts = {});
  ~Wrapper() override;
  Wrapper(const Wrapper&) = delete;
  Wrapper& operator=(const Wrapper&) = delete;

  // Releases readers waiting for the start. Later calls do nothing.
  void Start();
  // Closes the wrapper and the device, returning the device's error; later
  // calls return no error.
  Error Close() override;

  // Outbound: the injected packets queued in a row (as many as bufs holds,
  // in the order they were queued) or, when none wait, the next batch of
  // accepted device packets, read straight into bufs; each at bufs[i] +
  // offset. ErrEOF once closed and drained.
  Result<size_t> Read(std::span<uint8_t* const> bufs, std::span<size_t> sizes, size_t offset) override;
  void WakeRead() override;
  // Inbound: filters the packets in place and writes those accepted to the
  // device in one call. Returns how many were written.
  Result<size_t> Write(std::span<const std::span<uint8_t>> bufs, size_t offset) override;

  Result<int> MTU() override { return tdev_->MTU(); }
  Result<std::string> Name() override { return tdev_->Name(); }
  // At least kInjectedReadBatch, so that injected packets leave in batches
  // also over a device that reads one packet at a time.
  size_t BatchSize() override { return std::max(tdev_->BatchSize(), kInjectedReadBatch); }
  // Events other than up and down.
  Chan<int> Events() override { return events_other_; }
  Chan<int> EventsUpDown() { return events_up_down_; }
  const std::shared_ptr<wireguard::Tun>& Unwrap() const { return tdev_; }
  Duration IdleDuration();

  void SetDiscoKey(const key::DiscoPublic& k) { disco_key_.Store(k); }
  // Installs the masquerade and jail table (a null table or two invalid
  // addresses remove it).
  void SetPeerRoutes(const netip::Addr& addr4, const netip::Addr& addr6, PeerRouteTablePtr routes);
  void InstallCaptureHook(packet::CaptureCallback cb) { capture_hook_.Store(std::move(cb)); }
  void SetConnectionCounter(ConnCounter c) { conn_counter_.Store(std::move(c)); }
  void SetConnRejectObserver(ConnRejectObserver o) { conn_reject_.Store(std::move(o)); }

  std::shared_ptr<const filter::Filter> GetFilter() const { return filter_.Load(); }
  void SetFilter(std::shared_ptr<const filter::Filter> f) { filter_.Store(std::move(f)); }
  std::shared_ptr<const filter::Filter> GetJailedFilter() const { return jailed_filter_.Load(); }
  void SetJailedFilter(std::shared_ptr<const filter::Filter> f) { jailed_filter_.Store(std::move(f)); }

  // Queues a raw IP packet toward WireGuard as if read from the device.
  Error InjectOutbound(std::vector<uint8_t> pkt);
  // The same for a stack packet; takes over the reference.
  Error InjectOutboundPacketBuffer(tcpip::PacketBufferPtr pkt);
  // Writes one packet, starting at offset, to the device as if it came from a
  // peer: no filter, no DNAT.
  Error InjectInboundDirect(std::span<uint8_t> buf, size_t offset);
  // Copies the packet behind kPacketStartOffset bytes and injects it directly.
  Error InjectInboundCopy(std::span<const uint8_t> pkt);
  // Delivers a stack packet to the device as if it came from a peer (DNAT
  // applies, the filter does not); takes over the reference.
  Error InjectInboundPacketBuffer(tcpip::PacketBufferPtr pkt);

  // Takes and releases each of the wrapper's locks in turn.
  void ProbeLocks();
  // The current peer config table's text form.
  std::string PeerConfigString() const;

  // The outbound queue between injections and Read: entries waiting, Reads
  // waiting on the device and injections waiting for room. Lets tests know
  // that a Read is blocked, or that nothing was queued.
  struct OutboundQueueState {
    size_t queued = 0;
    size_t blocked_reads = 0;
    size_t blocked_sends = 0;
  };
  OutboundQueueState OutboundQueueStateForTest() const HV_EXCLUDES(held_mu_, device_read_mu_);

  // Hooks; see the file comment.
  FilterFunc PreFilterPacketInboundFromWireGuard;
  FilterFunc PostFilterPacketInboundFromWireGuardAppConnector;
  GROFilterFunc PostFilterPacketInboundFromWireGuard;
  GROFilterFunc PreFilterPacketOutboundToWireGuardNetstackIntercept;
  FilterFunc PreFilterPacketOutboundToWireGuardEngineIntercept;
  FilterFunc PreFilterPacketOutboundToWireGuardAppConnectorIntercept;
  FilterFunc PostFilterPacketOutboundToWireGuard;
  std::function<void(const packet::QVMPPongReply&)> OnQVMPPongReceived;
  std::function<bool(const packet::Parsed&)> OnICMPEchoResponseReceived;
  std::function<void(const packet::CorvaneRejectedHeader&)> OnUnmappedTransitIPMessage;
  // This node's peer-API port on a local address.
  std::function<std::pair<uint16_t, bool>(const netip::Addr&)> PeerAPIPort;

 private:
  struct InjectedRead {
    tcpip::PacketBufferPtr packet;  // or, when null, data
    std::vector<uint8_t> data;
  };
  // What one batch loads once and uses throughout.
  struct Batch {
    std::shared_ptr<const PeerConfigTable> pc;
    packet::CaptureCallback capture;
    std::shared_ptr<const filter::Filter> filter;
    std::shared_ptr<const filter::Filter> jailed;
    const filter::Filter* Choose(bool is_jailed) const { return is_jailed ? jailed.get() : filter.get(); }
  };
  struct DropMaps {
    std::shared_ptr<metrics::MultiLabelMap<usermetric::DropLabels>> inbound;
    std::shared_ptr<metrics::MultiLabelMap<usermetric::DropLabels>> outbound;
  };

  Wrapper(logger::Logf logf, std::shared_ptr<wireguard::Tun> tdev, Options opts);

  bool IsClosed() const;
  Batch LoadBatch() const;
  void Touch();
  void PumpEvents();
  void WaitStarted();
  // Queues r for Read unless the wrapper closed, and wakes a Read waiting on
  // the device to take it.
  void SendOutbound(InjectedRead r) HV_EXCLUDES(outbound_mu_, device_read_mu_);

  // Outbound path.
  // A device read into bufs, unless an injected packet is queued (then 0).
  Result<size_t> ReadDevice(std::span<uint8_t* const> bufs, std::span<size_t> sizes, size_t offset)
      HV_EXCLUDES(device_read_mu_);
  // Filters the count packets read into bufs, keeping the accepted ones in
  // front; returns how many.
  size_t FilterDeviceBatch(size_t count, std::span<uint8_t* const> bufs, std::span<size_t> sizes, size_t offset);
  // Consecutive injected packets, the first in r, the rest taken while they
  // fit; an entry it cannot take is held for the next Read.
  Result<size_t> ReadInjectedRun(InjectedRead r, std::span<uint8_t* const> bufs, std::span<size_t> sizes,
                                 size_t offset) HV_EXCLUDES(held_mu_);
  // One injected packet into buf: 1, or 0 when a hook dropped it.
  Result<size_t> ReadInjected(InjectedRead& inj, uint8_t* buf, size_t* size, size_t offset);
  static size_t InjectedSize(const InjectedRead& inj);
  enum class Next { kGot, kEmpty, kClosed };
  // The next injected packet, without waiting: the held one, else the
  // queue's.
  Next NextInjected(InjectedRead* r) HV_EXCLUDES(held_mu_);
  std::pair<filter::Response, gro::GRO*> FilterOutbound(packet::Parsed& p, const Batch& b, gro::GRO* g);
  bool AnswerServiceEcho(packet::Parsed& p);

  // Inbound path.
  std::pair<filter::Response, gro::GRO*> FilterInbound(packet::Parsed& p, const Batch& b, gro::GRO* g);
  void InjectPong(const packet::Parsed& p, const std::array<uint8_t, 8>& data);
  void RejectRefusedSyn(const packet::Parsed& p, const filter::Filter& f);
  Result<size_t> DeviceWrite(std::span<const std::span<uint8_t>> bufs, size_t offset);

  bool IsSelfDisco(const packet::Parsed& p) const;
  void CountConn(std::span<uint8_t> pkt, bool received);
  void Capture(const packet::CaptureCallback& cb, packet::CapturePath path, const packet::Parsed& p);

  const logger::Logf logf_;
  const logger::Logf limited_logf_;
  const std::shared_ptr<wireguard::Tun> tdev_;
  const Options opts_;
  DropMaps drops_;

  std::atomic<bool> started_{false};
  std::once_flag start_once_;
  DoneChan start_ch_{0};
  std::once_flag close_once_;
  Error close_err_;
  std::atomic<int64_t> last_activity_ns_{0};
  syncs::AtomicValue<key::DiscoPublic> disco_key_;
  syncs::AtomicValue<std::shared_ptr<const PeerConfigTable>> peer_config_;
  Mutex peer_config_mu_;  // serialises SetPeerRoutes

  DoneChan closed_{0};
  Mutex outbound_mu_;
  bool outbound_closed_ HV_GUARDED_BY(outbound_mu_) = false;
  // Deep enough that an injecting task hands over a run of packets without
  // waking the reader for each; full, it blocks the injector.
  Chan<InjectedRead> vector_outbound_{kOutboundQueueDepth};
  // An entry taken from the queue that ended a run of injected packets.
  mutable Mutex held_mu_;
  std::optional<InjectedRead> held_ HV_GUARDED_BY(held_mu_);
  // Reads waiting on the device, which an injection wakes. Read checks the
  // queue under the same lock before it waits, so no injection is missed.
  mutable Mutex device_read_mu_;
  size_t device_readers_ HV_GUARDED_BY(device_read_mu_) = 0;
  std::atomic<bool> read_woken_{false};
  Chan<int> events_up_down_{0};
  Chan<int> events_other_{0};

  syncs::AtomicValue<std::shared_ptr<const filter::Filter>> filter_;
  syncs::AtomicValue<std::shared_ptr<const filter::Filter>> jailed_filter_;
  static constexpr filter::RunFlags kFilterFlags = filter::kRunLogDrop | filter::kRunLogAccept;
  syncs::AtomicValue<ConnCounter> conn_counter_;
  syncs::AtomicValue<packet::CaptureCallback> capture_hook_;
  syncs::AtomicValue<ConnRejectObserver> conn_reject_;

  std::shared_ptr<eventbus::Client> event_client_;
  std::shared_ptr<eventbus::Publisher<events::DiscoKeyAdvertisement>> disco_key_pub_;

  Task event_pump_;
};

}  // namespace halvern::qvtun
