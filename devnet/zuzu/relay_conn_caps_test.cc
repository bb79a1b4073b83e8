// The relay's connection caps under 20,000 connections from 50 loopback
// source addresses.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "devnet/zuzu/zuzutest/zuzutest.h"
#include "platform/nstest/nstest.h"
#include "runtime/task.h"

namespace halvern::devzuzu {
namespace {

long ProcessRssKiB() {
  std::ifstream f("/proc/self/status");
  for (std::string line; std::getline(f, line);) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return -1;
}

// A TCP connection from source to `to`; -1 on failure.
int ConnectFrom(const std::string& source, const netip::AddrPort& to) {
  return nstest::ConnectTCP4(source, to.addr().String(), to.port());
}

// Sends the upgrade; true when the relay answers with its greeting (the
// connection was kept), false when it hangs up (refused at accept).
bool Upgraded(int fd) {
  const std::string req = "GET /zuzu HTTP/1.1\r\nHost: x\r\nUpgrade: ZUZU\r\nConnection: Upgrade\r\n\r\n";
  if (send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) return false;
  std::string got;
  char buf[512];
  for (;;) {
    const size_t head = got.find("\r\n\r\n");
    if (head != std::string::npos && got.size() >= head + 4 + zuzu::kFrameHeaderLen + zuzu::kServerKeyLen) break;
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    got.append(buf, static_cast<size_t>(n));
  }
  return got.starts_with("HTTP/1.1 101 ");
}

TEST(RelayConnCapsTest, TwentyThousandConnectionsStayWithinTheCaps) {
  constexpr int kSources = 50, kPerSource = 400;  // 20,000 connections
  constexpr connlimit::Limits kLimits{.max_total = 1000, .max_per_source = 30};
  connlimit::Limiter limiter("zuzu", kLimits);
  // Kept connections stay in their handshake for the whole run.
  auto relay = TestRelay::Start("127.0.0.1", {.handshake_timeout = kHour}, limiter);
  ASSERT_TRUE(relay.ok()) << relay.error().Message();
  const netip::AddrPort at = (*relay)->service->HTTPAddr();
  const long rss_before = ProcessRssKiB();
  const int64_t tasks_before = LiveTasks();

  // One after another: a refused connection is closed at once, a kept one
  // stays open (after announcing a 1 MiB client info it never sends), so
  // the caps stay full for the rest.
  std::vector<int> kept_fds;
  std::map<int, int> kept;  // per source
  const uint8_t big_info[] = {static_cast<uint8_t>(zuzu::FrameType::kClientInfo), 0x00, 0x10, 0x00, 0x00};
  for (int s = 1; s <= kSources; s++) {
    const std::string source = "127.0.0." + std::to_string(s);
    for (int i = 0; i < kPerSource; i++) {
      const int fd = ConnectFrom(source, at);
      ASSERT_GE(fd, 0) << source << " #" << i << ": " << strerror(errno);
      if (!Upgraded(fd)) {
        close(fd);
        continue;
      }
      kept[s]++;
      kept_fds.push_back(fd);
      ASSERT_EQ(send(fd, big_info, sizeof big_info, MSG_NOSIGNAL), static_cast<ssize_t>(sizeof big_info));
    }
  }
  const long rss_after = ProcessRssKiB();
  const int64_t tasks = LiveTasks() - tasks_before;
  std::printf("%d connections: %zu kept, %llu refused; %lld more tasks; RSS %+ld KiB (%ld -> %ld)\n",
              kSources * kPerSource, kept_fds.size(), static_cast<unsigned long long>(limiter.Refused()),
              static_cast<long long>(tasks), rss_after - rss_before, rss_before, rss_after);

  EXPECT_EQ(kept_fds.size(), kLimits.max_total);
  EXPECT_EQ(limiter.Active(), kLimits.max_total);
  EXPECT_EQ(limiter.Refused(), kSources * kPerSource - kLimits.max_total);
  for (auto [s, n] : kept) EXPECT_LE(n, static_cast<int>(kLimits.max_per_source)) << "source 127.0.0." << s;
  EXPECT_LE(tasks, static_cast<int64_t>(kLimits.max_total));

  for (int fd : kept_fds) close(fd);
}

}  // namespace
}  // namespace halvern::devzuzu
