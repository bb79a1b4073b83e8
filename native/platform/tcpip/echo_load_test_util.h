// File: platform/tcpip/echo_load_test_util.h (tests and benchmarks only;
// header-only so nothing of it enters the library)
//
// Many concurrent echo connections from kernel sockets in a network
// namespace: every connection is established first, then all of them send
// their bytes at once while reading the echo back, so the load is truly
// concurrent. Each connection's echo must hash like what it sent. One thread
// drives every socket with epoll. `ServeKernelEcho` is the matching echo
// server on kernel sockets, for references.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "platform/nstest/nstest.h"

namespace halvern::tcpip::interop {

struct EchoLoadResult {
  size_t connections = 0;  // established
  size_t matched = 0;      // echoed back intact (same length and hash)
  uint64_t bytes = 0;      // echoed bytes received in the timed phase
  double seconds = 0;      // the timed phase: first byte sent to last echo
  std::string error;       // set when the run could not be carried out
  double MBps() const { return seconds > 0 ? static_cast<double>(bytes) / seconds / 1e6 : 0; }
};

namespace echo_detail {

inline uint64_t Fnv(uint64_t h, const uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 0x100000001b3ull;
  return h;
}

// The byte at offset i of connection c's stream.
inline uint8_t PatternByte(size_t c, size_t i) { return static_cast<uint8_t>((i * 131 + c * 7 + (i >> 9)) & 0xff); }

inline void RaiseFileLimit(size_t need) {
  rlimit r{};
  if (getrlimit(RLIMIT_NOFILE, &r) == 0 && r.rlim_cur < need + 64) {
    r.rlim_cur = std::min<rlim_t>(r.rlim_max, need + 64);
    setrlimit(RLIMIT_NOFILE, &r);
  }
}

inline std::string Errno(const char* what) { return std::string(what) + ": " + strerror(errno); }

}  // namespace echo_detail

// Runs the load from inside namespace `ns` against addr:port (IPv4).
inline EchoLoadResult RunEchoLoad(const std::string& ns, const std::string& addr, uint16_t port, size_t conns,
                                  size_t bytes_each, int timeout_seconds = 300) {
  using namespace echo_detail;
  EchoLoadResult res;
  const Error e = nstest::InNamespace(ns, [&]() -> Error {
    RaiseFileLimit(conns);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    inet_pton(AF_INET, addr.c_str(), &sa.sin_addr);
    const int ep = epoll_create1(EPOLL_CLOEXEC);
    struct Conn {
      int fd = -1;
      bool connected = false;
      size_t sent = 0, got = 0;
      uint64_t sent_hash = 0xcbf29ce484222325ull, got_hash = 0xcbf29ce484222325ull;
    };
    std::vector<Conn> cs(conns);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_seconds);
    // Phase 1: establish every connection, a bounded number of handshakes at
    // a time so that the listener's queue is not what is measured.
    constexpr size_t kHandshakesInFlight = 256;
    size_t next = 0, in_flight = 0;
    std::vector<epoll_event> evs(1024);
    while (res.connections < conns && std::chrono::steady_clock::now() < deadline) {
      while (next < conns && in_flight < kHandshakesInFlight) {
        Conn& c = cs[next];
        c.fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (c.fd < 0) {
          res.error = Errno("socket");
          break;
        }
        const int r = connect(c.fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
        if (r < 0 && errno != EINPROGRESS) {
          res.error = Errno("connect");
          break;
        }
        epoll_event ev{};
        ev.events = EPOLLOUT;
        ev.data.u64 = next;
        epoll_ctl(ep, EPOLL_CTL_ADD, c.fd, &ev);
        ++next;
        ++in_flight;
      }
      if (!res.error.empty()) break;
      const int n = epoll_wait(ep, evs.data(), static_cast<int>(evs.size()), 1000);
      for (int i = 0; i < n; ++i) {
        Conn& c = cs[evs[i].data.u64];
        int err = 0;
        socklen_t len = sizeof err;
        getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &err, &len);
        if (err != 0) {
          res.error = std::string("connect: ") + strerror(err);
          break;
        }
        c.connected = true;
        ++res.connections;
        --in_flight;
        epoll_event ev{};
        ev.data.u64 = evs[i].data.u64;
        epoll_ctl(ep, EPOLL_CTL_MOD, c.fd, &ev);  // quiet until phase 2
      }
      if (!res.error.empty()) break;
    }
    // Phase 2: everybody sends and reads the echo at once.
    const auto start = std::chrono::steady_clock::now();
    if (res.connections == conns) {
      for (size_t i = 0; i < conns; ++i) {
        epoll_event ev{};
        ev.events = EPOLLIN | EPOLLOUT;
        ev.data.u64 = i;
        epoll_ctl(ep, EPOLL_CTL_MOD, cs[i].fd, &ev);
      }
      std::vector<uint8_t> buf(64 * 1024);
      size_t done = 0;
      while (done < conns && std::chrono::steady_clock::now() < deadline) {
        const int n = epoll_wait(ep, evs.data(), static_cast<int>(evs.size()), 1000);
        for (int i = 0; i < n; ++i) {
          const size_t id = evs[i].data.u64;
          Conn& c = cs[id];
          if ((evs[i].events & EPOLLOUT) != 0 && c.sent < bytes_each) {
            const size_t k = std::min(buf.size(), bytes_each - c.sent);
            for (size_t j = 0; j < k; ++j) buf[j] = PatternByte(id, c.sent + j);
            const ssize_t w = send(c.fd, buf.data(), k, MSG_NOSIGNAL);
            if (w > 0) {
              c.sent_hash = Fnv(c.sent_hash, buf.data(), static_cast<size_t>(w));
              c.sent += static_cast<size_t>(w);
            }
            if (c.sent == bytes_each) {
              shutdown(c.fd, SHUT_WR);
              epoll_event ev{};
              ev.events = EPOLLIN;
              ev.data.u64 = id;
              epoll_ctl(ep, EPOLL_CTL_MOD, c.fd, &ev);
            }
          }
          if ((evs[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) != 0) {
            const ssize_t r = recv(c.fd, buf.data(), buf.size(), 0);
            if (r > 0) {
              c.got_hash = Fnv(c.got_hash, buf.data(), static_cast<size_t>(r));
              c.got += static_cast<size_t>(r);
              res.bytes += static_cast<uint64_t>(r);
            } else if (r == 0 || (errno != EAGAIN && errno != EINTR)) {
              if (c.got == bytes_each && c.sent == bytes_each && c.got_hash == c.sent_hash) ++res.matched;
              epoll_ctl(ep, EPOLL_CTL_DEL, c.fd, nullptr);
              close(c.fd);
              c.fd = -1;
              ++done;
            }
          }
        }
      }
    }
    res.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    for (auto& c : cs) {
      if (c.fd >= 0) close(c.fd);
    }
    close(ep);
    return Error();
  });
  if (e) res.error = e.Message();
  return res;
}

// Serves echo on kernel sockets at addr:port inside namespace `ns` until
// `stop` (an eventfd) is raised. Returns an error text, "" when it ran.
inline std::string ServeKernelEcho(const std::string& ns, const std::string& addr, uint16_t port, int stop) {
  using namespace echo_detail;
  std::string err;
  const Error e = nstest::InNamespace(ns, [&]() -> Error {
    RaiseFileLimit(20000);
    const int l = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    const int one = 1;
    setsockopt(l, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    inet_pton(AF_INET, addr.c_str(), &sa.sin_addr);
    if (bind(l, reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0 || listen(l, 4096) < 0) {
      err = Errno("listen");
      close(l);
      return Error();
    }
    const int ep = epoll_create1(EPOLL_CLOEXEC);
    struct Conn {
      bool open = false;
      std::vector<uint8_t> pending;  // read but not yet written back
      size_t off = 0;
    };
    std::vector<Conn> cs;
    auto drop = [&](int fd) {
      cs[static_cast<size_t>(fd)] = Conn{};
      close(fd);
    };
    auto add = [&](int fd, uint32_t events) {
      epoll_event ev{};
      ev.events = events;
      ev.data.fd = fd;
      epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
    };
    auto mod = [&](int fd, uint32_t events) {
      epoll_event ev{};
      ev.events = events;
      ev.data.fd = fd;
      epoll_ctl(ep, EPOLL_CTL_MOD, fd, &ev);
    };
    add(l, EPOLLIN);
    add(stop, EPOLLIN);
    std::vector<epoll_event> evs(1024);
    std::vector<uint8_t> buf(64 * 1024);
    for (;;) {
      const int n = epoll_wait(ep, evs.data(), static_cast<int>(evs.size()), -1);
      if (n < 0 && errno != EINTR) break;
      bool stopping = false;
      for (int i = 0; i < n; ++i) {
        const int fd = evs[i].data.fd;
        if (fd == stop) {
          stopping = true;
          continue;
        }
        if (fd == l) {
          for (;;) {
            const int c = accept4(l, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (c < 0) break;
            if (static_cast<size_t>(c) >= cs.size()) cs.resize(static_cast<size_t>(c) + 1);
            cs[static_cast<size_t>(c)].open = true;
            add(c, EPOLLIN);
          }
          continue;
        }
        Conn& c = cs[static_cast<size_t>(fd)];
        if (c.off < c.pending.size()) {
          const ssize_t w = send(fd, c.pending.data() + c.off, c.pending.size() - c.off, MSG_NOSIGNAL);
          if (w > 0) c.off += static_cast<size_t>(w);
          if (w < 0 && errno != EAGAIN) {
            drop(fd);
            continue;
          }
          if (c.off == c.pending.size()) mod(fd, EPOLLIN);
          continue;
        }
        const ssize_t r = recv(fd, buf.data(), buf.size(), 0);
        if (r == 0 || (r < 0 && errno != EAGAIN && errno != EINTR)) {
          drop(fd);
          continue;
        }
        if (r < 0) continue;
        const ssize_t w = send(fd, buf.data(), static_cast<size_t>(r), MSG_NOSIGNAL);
        const size_t wrote = w > 0 ? static_cast<size_t>(w) : 0;
        if (wrote < static_cast<size_t>(r)) {
          c.pending.assign(buf.begin() + static_cast<ptrdiff_t>(wrote), buf.begin() + r);
          c.off = 0;
          mod(fd, EPOLLOUT);
        }
      }
      if (stopping) break;
    }
    for (size_t fd = 0; fd < cs.size(); ++fd) {
      if (cs[fd].open) close(static_cast<int>(fd));
    }
    close(ep);
    close(l);
    return Error();
  });
  if (e) err = e.Message();
  return err;
}

}  // namespace halvern::tcpip::interop
