#include "platform/wireguard/udp_batch.h"

#include <errno.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <string.h>

#include <algorithm>
#include <cstring>

#include "net/netio/fd.h"

#ifndef UDP_SEGMENT
#define UDP_SEGMENT 103
#endif
#ifndef UDP_GRO
#define UDP_GRO 104
#endif

namespace halvern::wireguard {
namespace {

constexpr size_t kMaxGsoSegments = 64;
constexpr size_t kMaxGsoBytes = 65000;  // within one IPv6 or IPv4 datagram
constexpr size_t kMaxReads = 64;

// A full socket buffer means the path is congested. Waiting for room would
// hold every peer's traffic behind this batch (the caller sends in turn), so
// the rest is dropped as a congested link would.
Error SendBufferFull(size_t dropped, size_t total) {
  return Errorf("send buffer full: dropped %v of %v datagrams", dropped, total);
}

}  // namespace

void EnableUdpGro(int fd) {
  int one = 1;
  setsockopt(fd, IPPROTO_UDP, UDP_GRO, &one, sizeof one);
}

bool UdpGsoAvailable(int fd) {
  int seg = 1280;
  if (setsockopt(fd, IPPROTO_UDP, UDP_SEGMENT, &seg, sizeof seg) != 0) return false;
  seg = 0;
  setsockopt(fd, IPPROTO_UDP, UDP_SEGMENT, &seg, sizeof seg);
  return true;
}

ssize_t ReadUdpBatch(int fd, std::span<RecvPacket> pkts, std::span<netip::AddrPort> from, bool* drained) {
  // Every read may be coalesced from up to kMaxGroSegments datagrams; reading
  // into the first slots only leaves the rest free for the cuts.
  size_t reads = std::clamp<size_t>(pkts.size() / kMaxGroSegments, 1, kMaxReads);
  mmsghdr msgs[kMaxReads];
  iovec iovs[kMaxReads];
  sockaddr_storage names[kMaxReads];
  alignas(cmsghdr) char ctrl[kMaxReads][CMSG_SPACE(sizeof(int))];
  for (size_t i = 0; i < reads; i++) {
    iovs[i] = {pkts[i].data, pkts[i].cap};
    msgs[i] = {};
    msgs[i].msg_hdr.msg_name = &names[i];
    msgs[i].msg_hdr.msg_namelen = sizeof names[i];
    msgs[i].msg_hdr.msg_iov = &iovs[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
    msgs[i].msg_hdr.msg_control = ctrl[i];
    msgs[i].msg_hdr.msg_controllen = sizeof ctrl[i];
  }
  int r;
  do {
    r = recvmmsg(fd, msgs, unsigned(reads), MSG_DONTWAIT, nullptr);
  } while (r < 0 && errno == EINTR);
  if (drained) *drained = r < int(reads);
  if (r < 0) return errno == EAGAIN ? 0 : -1;
  // Cut from the last read backwards: the slots a read is cut into lie at or
  // after its own, so no buffer is overwritten before it is taken.
  size_t first[kMaxReads], count[kMaxReads], seg[kMaxReads];
  size_t total = 0;
  for (int i = 0; i < r; i++) {
    size_t len = msgs[i].msg_len;
    seg[i] = len;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msgs[i].msg_hdr); c; c = CMSG_NXTHDR(&msgs[i].msg_hdr, c)) {
      if (c->cmsg_level == IPPROTO_UDP && c->cmsg_type == UDP_GRO) {
        int s;
        std::memcpy(&s, CMSG_DATA(c), sizeof s);
        if (s > 0) seg[i] = size_t(s);
      }
    }
    first[i] = total;
    count[i] = len == 0 ? 1 : (len + seg[i] - 1) / seg[i];
    // Within the room the read count left; a larger coalesced read than the
    // kernel makes keeps only what fits.
    count[i] = std::min(count[i], pkts.size() - total - size_t(r - 1 - i));
    total += count[i];
  }
  for (int i = r - 1; i >= 0; i--) {
    uint8_t* buf = pkts[i].data;
    size_t len = msgs[i].msg_len;
    netip::AddrPort src = netio::FromSockaddr(names[i]);
    src = netip::AddrPort(src.addr().Unmap(), src.port());
    for (size_t k = count[i]; k-- > 0;) {
      RecvPacket& p = pkts[first[i] + k];
      p.data = buf;
      p.offset = k * seg[i];
      p.size = std::min(seg[i], len - std::min(len, p.offset));
      from[first[i] + k] = src;
    }
  }
  return ssize_t(total);
}

Error SendUdpBatch(int fd, std::span<const std::span<const uint8_t>> bufs, size_t offset, const sockaddr* to,
                   socklen_t to_len, std::atomic<bool>* gso) {
  auto msg = [&](size_t k) { return bufs[k].subspan(offset); };
  size_t i = 0;
  while (i < bufs.size()) {
    // A run of equal sizes (the last may be shorter) goes as one GSO send.
    if (gso->load(std::memory_order_relaxed) && bufs.size() - i > 1) {
      size_t seg = msg(i).size();
      size_t j = i, total = 0;
      while (j < bufs.size() && j - i < kMaxGsoSegments && msg(j).size() <= seg &&
             total + msg(j).size() <= kMaxGsoBytes) {
        total += msg(j).size();
        j++;
        if (msg(j - 1).size() < seg) break;
      }
      if (j - i > 1) {
        iovec iov[kMaxGsoSegments];
        for (size_t k = i; k < j; k++) iov[k - i] = {const_cast<uint8_t*>(msg(k).data()), msg(k).size()};
        alignas(cmsghdr) char ctrl[CMSG_SPACE(sizeof(uint16_t))] = {};
        msghdr m{};
        m.msg_name = const_cast<sockaddr*>(to);
        m.msg_namelen = to_len;
        m.msg_iov = iov;
        m.msg_iovlen = j - i;
        m.msg_control = ctrl;
        m.msg_controllen = sizeof ctrl;
        cmsghdr* c = CMSG_FIRSTHDR(&m);
        c->cmsg_level = IPPROTO_UDP;
        c->cmsg_type = UDP_SEGMENT;
        c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
        uint16_t s16 = uint16_t(seg);
        std::memcpy(CMSG_DATA(c), &s16, sizeof s16);
        ssize_t r = sendmsg(fd, &m, 0);
        if (r >= 0) {
          i = j;
          continue;
        }
        if (errno == EAGAIN) return SendBufferFull(bufs.size() - i, bufs.size());
        if (errno == EINTR) continue;
        if (errno == EIO || errno == EINVAL) {
          // The route's device cannot segment: plain batches from now on.
          gso->store(false, std::memory_order_relaxed);
        } else if (errno != EMSGSIZE) {
          return netio::ErrnoError("sendmsg", errno);
        }
        // EMSGSIZE: segments above this route's MTU; plain datagrams may
        // still be fragmented on the way, other routes keep segmenting.
      }
    }
    mmsghdr msgs[64];
    iovec iov[64];
    size_t k = 0;
    for (; k < 64 && i + k < bufs.size(); k++) {
      iov[k] = {const_cast<uint8_t*>(msg(i + k).data()), msg(i + k).size()};
      msgs[k] = {};
      msgs[k].msg_hdr.msg_name = const_cast<sockaddr*>(to);
      msgs[k].msg_hdr.msg_namelen = to_len;
      msgs[k].msg_hdr.msg_iov = &iov[k];
      msgs[k].msg_hdr.msg_iovlen = 1;
    }
    int r = sendmmsg(fd, msgs, unsigned(k), 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) return SendBufferFull(bufs.size() - i, bufs.size());
      return netio::ErrnoError("sendmmsg", errno);
    }
    i += size_t(r);
  }
  return Error();
}

}  // namespace halvern::wireguard
