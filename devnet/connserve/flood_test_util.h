// File: devnet/connserve/flood_test_util.h
//
// What an attacker does to an accepting server, for program tests: many
// connections that send half a request head or nothing, and connections
// that fail the TLS handshake. Raw sockets, so that the flood is not limited
// by the test's own connection code.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "net/netio/server_test_util.h"

namespace halvern::devnet::floodtest {

// A listener under attack: how a raw connection reaches it (-1 when none
// can be made) and whether a new client is served by it.
struct FloodTarget {
  std::string name;
  std::function<int()> connect;
  std::function<bool()> served;
};

// n connections made by connect: every other one sends a request head
// without its end, the rest stay silent. The caller closes them (Close).
inline std::vector<int> Flood(const std::function<int()>& connect, int n) {
  std::vector<int> fds;
  constexpr std::string_view kHalfHead = "GET / HTTP/1.1\r\nHost: flood.test\r\n";
  for (int i = 0; i < n; i++) {
    const int fd = connect();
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

// Floods each target with n connections (Flood), holds them for
// hold_seconds, closes them, then waits up to a generous bound for each to
// serve a new client; the names of those that never did.
inline std::vector<std::string> UnservedAfterFlood(const std::vector<FloodTarget>& targets, int n,
                                                   int hold_seconds) {
  std::vector<int> flood;
  for (const FloodTarget& t : targets) {
    std::vector<int> more = Flood(t.connect, n);
    flood.insert(flood.end(), more.begin(), more.end());
  }
  sleep(hold_seconds);
  Close(flood);
  std::vector<std::string> unserved;
  for (const FloodTarget& t : targets) {
    bool ok = false;
    // A few seconds suffice on a quiet machine; the bound only guards a hang.
    for (int i = 0; i < 30 && !(ok = t.served()); i++) sleep(1);
    if (!ok) unserved.push_back(t.name);
  }
  return unserved;
}

// UnservedAfterFlood on loopback ports; the ports never served again.
inline std::vector<uint16_t> UnservedAfterFlood(const std::vector<uint16_t>& ports, int n, int hold_seconds,
                                                const std::function<bool(uint16_t port)>& served) {
  std::vector<FloodTarget> targets;
  for (uint16_t port : ports) {
    targets.push_back({std::to_string(port), [port] { return netio::testing::RawConnectLoopback(port, false); },
                       [port, &served] { return served(port); }});
  }
  std::vector<uint16_t> unserved;
  for (const std::string& name : UnservedAfterFlood(targets, n, hold_seconds)) {
    unserved.push_back(static_cast<uint16_t>(std::stoi(name)));
  }
  return unserved;
}

// A raw non-blocking TCP connection to ip:port (IPv4), as RawConnectLoopback.
inline int RawConnect4(const std::string& ip, uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  (void)::inet_pton(AF_INET, ip.c_str(), &sa.sin_addr);
  (void)::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
  return fd;
}

// Whether the server behind a non-blocking connect (fd, taken and closed)
// takes the connection in hand within seconds: it answers `request` with
// bytes that start with `expect`, or, when expect is empty, answers or hangs
// up. A connection left in the listener's backlog does neither.
inline bool Answers(int fd, std::string_view request, std::string_view expect, int seconds = 5) {
  if (fd < 0) return false;
  pollfd p{fd, POLLOUT, 0};
  int err = 0;
  socklen_t len = sizeof(err);
  bool ok = ::poll(&p, 1, seconds * 1000) == 1 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
  if (ok && !request.empty()) ok = ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) >= 0;
  std::string got;
  bool ended = false;
  while (ok && !ended && (got.empty() || got.size() < expect.size())) {
    p = {fd, POLLIN, 0};
    ok = ::poll(&p, 1, seconds * 1000) == 1;
    char buf[512];
    const ssize_t n = ok ? ::recv(fd, buf, sizeof(buf), 0) : -1;
    if (n > 0) got.append(buf, static_cast<size_t>(n));
    ended = n == 0 || (n < 0 && errno == ECONNRESET);
    ok = ok && (n > 0 || ended);
  }
  ::close(fd);
  return ok && (expect.empty() || got.starts_with(expect));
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
