// A SYN flood against our listener while the Linux kernel connects to it for
// real through a TUN device (interop_test_util.h): the kernel's connections
// get in during and right after the flood, through SYN cookies. Skips without
// root, /dev/net/tun or network namespaces.
#include <gtest/gtest.h>

#include "platform/tcpip/interop_test_util.h"
#include "platform/tcpip/tcp_endpoint.h"
#include "platform/tcpip/tcp_listener.h"
#include "platform/tcpip/test_util.h"

namespace halvern::tcpip {
namespace {

using interop::NetnsPeer;

// The kernel connects `n` times in a row; each connection sends 1000 bytes,
// half-closes and expects them back. A connect that waits for SYN
// retransmissions beyond the timeout fails the run.
std::vector<std::string> Clients(const NetnsPeer& peer, int n) {
  const std::string script =
      "import socket, sys\n"
      "for i in range(" + std::to_string(n) + "):\n"
      "    s = socket.create_connection(('10.77.0.2', 7000), timeout=30)\n"
      "    msg = bytes([i % 256]) * 1000\n"
      "    s.sendall(msg)\n"
      "    s.shutdown(socket.SHUT_WR)\n"
      "    got = b''\n"
      "    while True:\n"
      "        b = s.recv(65536)\n"
      "        if not b: break\n"
      "        got += b\n"
      "    s.close()\n"
      "    if got != msg: sys.exit(2)\n";
  return peer.In({"python3", "-c", script});
}

TEST(TcpFloodInteropTest, KernelConnectsDuringAndAfterASynFlood) {
  const std::string why = interop::SkipReason();
  if (!why.empty()) GTEST_SKIP() << "kernel interop skipped: " << why;
  NetnsPeer peer;
  if (!peer.ok()) GTEST_SKIP() << "kernel interop skipped: namespace setup failed: " << peer.error();
  peer.Start();
  auto l = peer.stack->ListenTcp(NetnsPeer::kOurs4, 7000, /*backlog=*/64);
  ASSERT_TRUE(l.ok());
  Task server = Go("echo", [l = *l] {
    std::vector<uint8_t> buf(65536);
    for (;;) {
      auto c = l->Accept();
      if (!c.ok()) return;
      std::vector<uint8_t> got;
      for (auto r = (*c)->Read(buf); r.ok(); r = (*c)->Read(buf)) got.insert(got.end(), buf.begin(), buf.begin() + *r);
      (void)(*c)->Write(got);
      (void)(*c)->Close();
    }
  });

  constexpr uint32_t kFlood = 40000;
  uint32_t next = 0;
  for (; next < 1000; ++next) peer.stack->InjectInbound(1, testing::ForgedSyn(next, NetnsPeer::kOurs4, 7000));
  ASSERT_GT(peer.stack->stats().tcp_syn_cookies_sent.load(), 0u);
  auto during = interop::Spawn(Clients(peer, 20));
  for (; next < kFlood; ++next) peer.stack->InjectInbound(1, testing::ForgedSyn(next, NetnsPeer::kOurs4, 7000));
  // What the stack saw, for a failure on a busy machine.
  auto counters = [&] {
    const StackStats& st = peer.stack->stats();
    return "cookies sent " + std::to_string(st.tcp_syn_cookies_sent.load()) + ", accepted " +
           std::to_string(st.tcp_syn_cookies_accepted.load()) + ", passive opens " +
           std::to_string(st.tcp_passive_opens.load()) + ", resets " + std::to_string(st.tcp_resets_sent.load()) +
           ", timeouts " + std::to_string(st.tcp_timeouts.load());
  };
  EXPECT_EQ(interop::Wait(during), 0) << counters();
  EXPECT_EQ(interop::Run(Clients(peer, 20)), 0) << counters();  // right after it

  EXPECT_GT(peer.stack->stats().tcp_syn_cookies_accepted.load(), 0u) << counters();
  (*l)->Close();
  server.Join();
}

}  // namespace
}  // namespace halvern::tcpip
