// File: devnet/connserve/flood_test_util.h
//
// What an attacker does to an accepting server, for program tests: many
// connections that send half a request head or nothing, and connections
// that fail the TLS handshake. Raw sockets, so that the flood is not limited
// by the test's own connection code.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "net/netio/server_test_util.h"

namespace halvern::devnet::floodtest {

// n connections to port: every other one sends a request head without its
// end, the rest stay silent. The caller closes them (Close).
inline std::vector<int> Flood(uint16_t port, int n) {
  std::vector<int> fds;
  constexpr std::string_view kHalfHead = "GET / HTTP/1.1\r\nHost: flood.test\r\n";
  for (int i = 0; i < n; i++) {
    const int fd = netio::testing::RawConnectLoopback(port, false);
    if (fd < 0) break;
    if (i % 2 == 0) (void)!::send(fd, kHalfHead.data(), kHalfHead.size(), MSG_NOSIGNAL);
    fds.push_back(fd);
  }
  return fds;
}

inline void Close(std::vector<int>& fds) {
  for (int fd : fds) ::close(fd);
  fds.clear();
}

// n connections that each send bytes no TLS server accepts, one after the
// other, each waiting for the server to close it.
inline void FailHandshakes(uint16_t port, int n) {
  constexpr std::string_view kJunk = "GET / HTTP/1.0\r\n\r\n";
  for (int i = 0; i < n; i++) {
    const int fd = netio::testing::RawConnectLoopback(port, true);
    if (fd < 0) continue;
    timeval tv{.tv_sec = 5, .tv_usec = 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    (void)!::send(fd, kJunk.data(), kJunk.size(), MSG_NOSIGNAL);
    char buf[256];
    while (::recv(fd, buf, sizeof(buf), 0) > 0) {
    }
    ::close(fd);
  }
}

// Floods each port with n connections (Flood), holds them for hold_seconds,
// closes them, then waits up to a generous bound for served(port) on each;
// the ports never served again.
inline std::vector<uint16_t> UnservedAfterFlood(const std::vector<uint16_t>& ports, int n, int hold_seconds,
                                                const std::function<bool(uint16_t port)>& served) {
  std::vector<int> flood;
  for (uint16_t port : ports) {
    std::vector<int> more = Flood(port, n);
    flood.insert(flood.end(), more.begin(), more.end());
  }
  sleep(hold_seconds);
  Close(flood);
  std::vector<uint16_t> unserved;
  for (uint16_t port : ports) {
    bool ok = false;
    // A few seconds suffice on a quiet machine; the bound only guards a hang.
    for (int i = 0; i < 30 && !(ok = served(port)); i++) sleep(1);
    if (!ok) unserved.push_back(port);
  }
  return unserved;
}

// A loopback TCP port free at the time of the call.
inline uint16_t FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(sa);
  (void)::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
  (void)::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  ::close(fd);
  return ntohs(sa.sin_port);
}

// The lines of text that contain needle.
inline size_t CountLines(std::string_view text, std::string_view needle) {
  size_t n = 0;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    if (text.substr(start, end - start).find(needle) != std::string_view::npos) n++;
    start = end + 1;
  }
  return n;
}

}  // namespace halvern::devnet::floodtest
