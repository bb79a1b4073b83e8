#include "platform/wireguard/udp_batch.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <vector>

#include "net/netio/fd.h"

namespace halvern::wireguard {
namespace {

int LoopbackSocket(netip::AddrPort* at) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  sockaddr_storage ss;
  socklen_t len = netio::ToSockaddr(netip::AddrPort(netip::MustParseAddr("127.0.0.1"), 0), &ss);
  EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&ss), len), 0);
  len = sizeof ss;
  getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  *at = netio::FromSockaddr(ss);
  return fd;
}

// Datagrams sent as one segmented batch come back one per slot, in order,
// whether or not the kernel coalesced them: a coalesced read is cut into
// slots pointing into one buffer, and the headroom before `offset` never
// goes out.
TEST(UdpBatchTest, SegmentedSendReadBackSlotBySlot) {
  netip::AddrPort a, b;
  int tx = LoopbackSocket(&a), rx = LoopbackSocket(&b);
  EnableUdpGro(rx);
  std::atomic<bool> gso{UdpGsoAvailable(tx)};
  constexpr size_t kOffset = 8, kCount = 20;
  std::vector<std::vector<uint8_t>> data;
  std::vector<std::span<const uint8_t>> bufs;
  for (size_t i = 0; i < kCount; i++) {
    // Equal sizes but for a shorter last one, as a segmented run allows.
    data.emplace_back(kOffset + (i + 1 == kCount ? 300 : 1000), uint8_t(i));
    std::fill(data.back().begin(), data.back().begin() + kOffset, 0xee);
    bufs.emplace_back(data.back());
  }
  sockaddr_storage to;
  socklen_t to_len = netio::ToSockaddr(b, &to);
  ASSERT_FALSE(SendUdpBatch(tx, bufs, kOffset, reinterpret_cast<sockaddr*>(&to), to_len, &gso));

  std::vector<std::vector<uint8_t>> storage(128, std::vector<uint8_t>(65536));
  std::vector<RecvPacket> pkts(128);
  std::vector<netip::AddrPort> from(128);
  size_t got = 0;
  while (got < kCount) {
    pollfd p{rx, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 10000), 1);
    for (size_t i = 0; i < pkts.size(); i++) pkts[i] = RecvPacket{storage[i].data(), storage[i].size()};
    ssize_t n = ReadUdpBatch(rx, pkts, from);
    ASSERT_GE(n, 0);
    for (ssize_t i = 0; i < n; i++, got++) {
      ASSERT_LT(got, kCount);
      EXPECT_EQ(from[i], a);
      std::vector<uint8_t> msg(pkts[i].data + pkts[i].offset, pkts[i].data + pkts[i].offset + pkts[i].size);
      EXPECT_EQ(msg, std::vector<uint8_t>(data[got].begin() + kOffset, data[got].end())) << "datagram " << got;
    }
  }
  close(tx);
  close(rx);
}

}  // namespace
}  // namespace halvern::wireguard
