// File: net/netio/server_test_util.h (tests only; header-only)
//
// For tests of servers and forwards that others reach: connecting from a
// chosen loopback source (one per peer), a loopback service that echoes what
// it gets (a live target behind a forward), and reading until the server
// closes.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "net/netio/fd.h"
#include "net/netio/socket.h"
#include "runtime/context.h"
#include "runtime/task.h"

namespace halvern::netio::testing {

// A TCP socket outside netio connecting to a loopback port, blocking or not
// (one descriptor of the process's limit, no eventfds); -1 when the process
// has no descriptor left.
inline int RawConnectLoopback(uint16_t port, bool blocking) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (blocking ? 0 : SOCK_NONBLOCK), 0);
  if (fd < 0) return -1;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  (void)::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
  return fd;
}

// A TCP connection to `to` from `source`, an address of 127.0.0.0/8; null
// when it fails.
inline std::shared_ptr<Conn> DialTCPFrom(std::string_view source, const netip::AddrPort& to) {
  const std::string src(source);
  auto bind_to = [src](std::string_view, std::string_view, int fd) -> Error {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    if (inet_pton(AF_INET, src.c_str(), &sa.sin_addr) != 1) return Error::New("bad source " + src);
    if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) return ErrnoError("bind", errno);
    return Error();
  };
  auto [ctx, cancel] = WithTimeout(Background(), 30 * kSecond);
  Result<std::shared_ptr<Conn>> c = DialTCP(ctx, to, bind_to);
  cancel();
  return c.ok() ? *c : nullptr;
}

// Reads until the server closes or `within` passes; whether it closed. What
// arrived goes to `got` when given.
inline bool ClosedWithin(Conn& c, Duration within, std::string* got = nullptr) {
  (void)c.SetReadDeadline(Time::Now().Add(within));
  uint8_t buf[4096];
  for (;;) {
    Result<size_t> n = c.Read(buf);
    if (!n.ok()) return !Is(n.error(), ErrTimeout());
    if (got) got->append(reinterpret_cast<char*>(buf), *n);
  }
}

// A loopback service that echoes every connection, each on a task of its
// own, until the client closes it.
class EchoService {
 public:
  EchoService() : ln_(*ListenTCP(netip::MustParseAddrPort("127.0.0.1:0"))) {
    accept_ = Go("test-echo", [this] {
      for (;;) {
        Result<std::shared_ptr<Conn>> c = ln_->Accept();
        if (!c.ok()) return;
        conns_.Go("test-echo-conn", [c = *c] {
          uint8_t buf[4096];
          for (Result<size_t> n = c->Read(buf); n.ok(); n = c->Read(buf)) {
            if (!c->Write(std::span<const uint8_t>(buf, *n)).ok()) break;
          }
          (void)c->Close();
        });
      }
    });
  }
  ~EchoService() {
    (void)ln_->Close();
    accept_.Join();
    conns_.Wait();
  }
  EchoService(const EchoService&) = delete;
  EchoService& operator=(const EchoService&) = delete;

  netip::AddrPort addr() const { return ln_->LocalAddr().ip; }

 private:
  std::shared_ptr<Listener> ln_;
  TaskGroup conns_;
  Task accept_;
};

}  // namespace halvern::netio::testing
