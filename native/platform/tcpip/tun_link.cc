#include "platform/tcpip/tun_link.h"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <thread>
#include <vector>

#include "base/sprintf.h"
#include "net/netio/conn.h"
#include "platform/tcpip/errors.h"
#include "platform/tcpip/flow_dispatch.h"
#include "platform/tcpip/tun_gso.h"
#include "platform/tcpip/wire.h"

namespace halvern::tcpip {
namespace {

// Kernels cap the length, some at 32767, refusing a longer one outright:
// each refusal halves it.
constexpr int kTxQueueLen = 65535;
constexpr int kMinTxQueueLen = 1000;

}  // namespace

Result<std::shared_ptr<TunLink>> TunLink::Open(const std::string& name, uint32_t mtu, bool offloads) {
  if (name.size() >= IFNAMSIZ) return Errorf("tun: interface name %q too long", name);
  const int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return Errorf("tun: open /dev/net/tun: %s", std::string(strerror(errno)));
  ifreq ifr{};
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI | (offloads ? IFF_VNET_HDR : 0);
  std::memcpy(ifr.ifr_name, name.data(), name.size());
  if (::ioctl(fd, TUNSETIFF, &ifr) < 0) {
    const int e = errno;
    ::close(fd);
    return Errorf("tun: TUNSETIFF %s: %s", name, std::string(strerror(e)));
  }
  if (offloads && ::ioctl(fd, TUNSETOFFLOAD, TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6) < 0) {
    // Without the offloads the header only costs: reopen without it.
    ::close(fd);
    return Open(name, mtu, false);
  }
  // The kernel drops what does not fit the device queue, and thousands of
  // connections send in bursts, each with a few segments queued (as many as
  // the kernel's small-queue limit lets it): room for several per connection
  // lets the reader catch up while a worker is behind.
  const int ctl = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (ctl >= 0) {
    ifreq q{};
    std::memcpy(q.ifr_name, ifr.ifr_name, IFNAMSIZ);
    for (q.ifr_qlen = kTxQueueLen; q.ifr_qlen >= kMinTxQueueLen; q.ifr_qlen /= 2) {
      if (::ioctl(ctl, SIOCSIFTXQLEN, &q) == 0 || errno != ERANGE) break;
    }
    ::close(ctl);
  }
  auto f = netio::Fd::Adopt(fd);
  if (!f.ok()) return f.error();
  return std::shared_ptr<TunLink>(new TunLink(*f, ifr.ifr_name, mtu, offloads));
}

Result<std::shared_ptr<TunLink>> TunLink::Adopt(int fd, std::string name, uint32_t mtu) {
  auto f = netio::Fd::Adopt(fd);
  if (!f.ok()) return f.error();
  return std::shared_ptr<TunLink>(new TunLink(*f, std::move(name), mtu, false));
}

TunLink::~TunLink() {
  Close();
  reader_.Join();
  writer_.Join();
}

void TunLink::Attach(NetworkDispatcher* d) {
  {
    WriterLock lk(attach_mu_);
    dispatcher_ = d;
  }
  MutexLock lk(mu_);
  if (d != nullptr && !started_ && !closed_) {
    started_ = true;
    // The workers start here rather than on the reader's task, so that all
    // of the link's tasks run once Attach returns: whoever counts tasks after
    // it sees what the link holds, not a count that grows a moment later.
    // Leave a core to the tasks that consume what the stack delivers.
    const size_t workers = std::clamp<size_t>(std::thread::hardware_concurrency() / 2, 1, 4);
    flows_ = std::make_unique<FlowDispatcher>([this](const PacketBufferPtr& p) { Deliver(p); }, workers);
    reader_ = Go("tun-read", [this, flows = flows_.get()] { ReadLoop(*flows); });
    writer_ = Go("tun-write", [this] { WriteLoop(); });
  }
}

void TunLink::Close() {
  {
    MutexLock lk(mu_);
    if (closed_) return;
    closed_ = true;
  }
  CloseTxQueue();
  // Wakes the reader, and the writer if it waits for room; the reader stops
  // its workers and ends. Attach starts no task once closed_ is set, so
  // reader_ and writer_ are ours to join.
  (void)fd_->Close();
  reader_.Join();
  writer_.Join();
  flows_.reset();
}

PacketBufferPtr TunLink::Take(const uint8_t* p, size_t n) const {
  PacketBufferPtr b = NewPacketBuffer(n, 0);
  b->Append({p, n});
  if (!vnet_) return b;
  VnetHdr h;
  std::memcpy(&h, p - kVnetHdrSize, kVnetHdrSize);
  // The kernel made the packet itself and leaves its checksum to us, or has
  // verified it: either way nothing is left to check. A segment larger than
  // the MTU (GSO) goes to the stack whole.
  b->checksum_validated = (h.flags & (kVnetNeedsCsum | kVnetDataValid)) != 0;
  return b;
}

void TunLink::Deliver(const PacketBufferPtr& p) {
  ReaderLock lk(attach_mu_);
  if (dispatcher_ != nullptr) dispatcher_->DeliverNetworkPacket(0, p);
}

void TunLink::ReadLoop(FlowDispatcher& flows) {
  const size_t hdr = vnet_ ? kVnetHdrSize : 0;
  constexpr size_t kBatch = 64;
  std::vector<std::vector<uint8_t>> bufs(kBatch, std::vector<uint8_t>(hdr + kMaxIPPacketSize));
  std::vector<size_t> sizes(kBatch);
  for (;;) {
    // Blocks for the first packet, then takes what else is waiting.
    auto n = fd_->Do(netio::Fd::Dir::kRead, [&](int fd) -> ssize_t {
      size_t got = 0;
      while (got < kBatch) {
        const ssize_t r = ::read(fd, bufs[got].data(), bufs[got].size());
        if (r < 0) {
          if (got > 0 && (errno == EAGAIN || errno == EINTR)) break;
          return r;
        }
        sizes[got++] = static_cast<size_t>(r);
      }
      return static_cast<ssize_t>(got);
    });
    if (!n.ok()) break;  // closed or failed
    for (size_t i = 0; i < static_cast<size_t>(*n); ++i) {
      if (sizes[i] > hdr) flows.Add(Take(bufs[i].data() + hdr, sizes[i] - hdr));
    }
    flows.Flush();
    read_packets_.fetch_add(static_cast<uint64_t>(*n), std::memory_order_relaxed);
    rx_waits_.store(flows.reader_waits(), std::memory_order_relaxed);
  }
}

ssize_t TunLink::WriteRun(int fd, std::span<const PacketBufferPtr> run) const {
  if (run.size() > 1) {
    GsoPacket joined;
    BuildGsoPacket(run, &joined);
    return ::writev(fd, joined.iov, joined.iovcnt);
  }
  if (vnet_) {
    VnetHdr h = SingleVnetHeader(*run[0]);
    iovec iov[2] = {{&h, kVnetHdrSize}, {run[0]->data(), run[0]->size()}};
    return ::writev(fd, iov, 2);
  }
  return ::write(fd, run[0]->data(), run[0]->size());
}

Result<bool> TunLink::WriteWhenRoom(std::span<const PacketBufferPtr> run, int full) {
  tx_waits_.fetch_add(1, std::memory_order_relaxed);
  if (full == EAGAIN) {
    // The descriptor polls writable once the device queue has room.
    auto w = fd_->Do(netio::Fd::Dir::kWrite, [&](int fd) { return WriteRun(fd, run); });
    if (w.ok()) return true;
    if (Is(w.error(), netio::ErrClosed())) return ErrClosedForSend();
    return false;
  }
  // ENOBUFS comes with no readiness to wait for: retry after short sleeps.
  Duration pause = 20 * kMicrosecond;
  for (Duration waited{0}; waited < kFullDeviceWait; waited += pause, pause = std::min(2 * pause, kMillisecond)) {
    std::this_thread::sleep_for(pause);
    ssize_t w = -1;
    int err = 0;
    const Error e = fd_->With([&](int fd) {
      w = WriteRun(fd, run);
      err = errno;
      return 0;
    });
    if (e) return ErrClosedForSend();
    if (w >= 0) return true;
    if (err != ENOBUFS && err != EAGAIN) return false;
  }
  return false;
}

Result<size_t> TunLink::WritePackets(std::span<const PacketBufferPtr> pkts) {
  // Each endpoint hands over its segments from one task at a time, in order;
  // a call written at once follows everything an earlier one of its flow
  // queued.
  const bool cut = std::any_of(pkts.begin(), pkts.end(), [](const PacketBufferPtr& p) { return p->gso_size != 0; });
  {
    MutexLock lk(tx_mu_);
    if (tx_closed_) return ErrClosedForSend();
    const bool writer_idle = tx_queue_.empty() && !tx_writing_;
    // A loop, not a lambda: the lock analysis sees the lock held here.
    bool behind = false;
    for (const PacketBufferPtr& p : pkts) behind = behind || tx_flows_[TxFlowSlot(*p)] != 0;
    if (behind || (cut && writer_idle)) {
      while (!tx_closed_ && tx_queued_bytes_ >= kTxQueueBytes) tx_room_.Wait(tx_mu_);
      if (tx_closed_) return ErrClosedForSend();
      const bool was_empty = tx_queue_.empty();
      for (const PacketBufferPtr& p : pkts) {
        tx_queue_.push_back(p);
        tx_queued_bytes_ += p->size();
        ++tx_flows_[TxFlowSlot(*p)];
      }
      if (was_empty) tx_ready_.Signal();
      return pkts.size();
    }
  }
  const size_t done = WriteNow(pkts);
  if (done == 0 && !pkts.empty()) return ErrClosedForSend();
  return done;
}

void TunLink::WriteLoop() {
  std::vector<PacketBufferPtr> batch;
  for (;;) {
    {
      MutexLock lk(tx_mu_);
      for (const PacketBufferPtr& p : batch) --tx_flows_[TxFlowSlot(*p)];
      batch.clear();
      tx_writing_ = false;
      while (!tx_closed_ && tx_queue_.empty()) tx_ready_.Wait(tx_mu_);
      if (tx_closed_) break;
      batch.swap(tx_queue_);
      tx_queued_bytes_ = 0;
      tx_writing_ = true;
    }
    tx_room_.SignalAll();
    if (WriteNow(batch) < batch.size()) break;
  }
  // The descriptor is closed: writers get an error instead of a queue that
  // nothing drains.
  CloseTxQueue();
}

size_t TunLink::TxFlowSlot(const PacketBuffer& p) { return FlowHash(p.bytes()) % kTxFlowSlots; }

void TunLink::CloseTxQueue() {
  {
    MutexLock lk(tx_mu_);
    tx_closed_ = true;
    tx_queue_.clear();
    tx_queued_bytes_ = 0;
  }
  tx_ready_.SignalAll();
  tx_room_.SignalAll();
}

size_t TunLink::WriteNow(std::span<const PacketBufferPtr> pkts) {
  // A device queue that is full holds the writer until it has room, and the
  // queue before it fills, which slows the stack's senders down instead of
  // losing segments.
  size_t done = 0;
  uint64_t lost = 0;
  while (done < pkts.size()) {
    int full = 0;  // the errno of a write the device had no room for
    size_t n = 0;
    const Error e = fd_->With([&](int fd) {
      while (done < pkts.size()) {
        n = vnet_ ? GsoRunLength(pkts.subspan(done)) : 1;
        if (WriteRun(fd, pkts.subspan(done, n)) < 0) {
          if (errno == EAGAIN || errno == ENOBUFS) {
            full = errno;
            return 0;
          }
          lost += n;  // the interface down or gone loses them as a wire would
        }
        done += n;
      }
      return 0;
    });
    if (e) break;
    if (full == 0) continue;
    auto written = WriteWhenRoom(pkts.subspan(done, n), full);
    if (!written.ok()) break;
    if (!*written) lost += n;
    done += n;
  }
  if (lost != 0) tx_errors_.fetch_add(lost, std::memory_order_relaxed);
  return done;
}

}  // namespace halvern::tcpip
