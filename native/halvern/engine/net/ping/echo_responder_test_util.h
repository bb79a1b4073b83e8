// File: net/ping/echo_responder_test_util.h
//
// An answerer of ICMP echo requests on raw sockets, for tests whose
// namespaces set icmp_echo_ignore_all: the kernel's own echo replies can fail
// machine-wide after heavy tunnel tests, and this one can also misbehave on
// purpose.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "net/inetsum/inetsum.h"
#include "net/ping/icmp_conn.h"
#include "net/ping/ping.h"
#include "platform/nstest/nstest.h"
#include "runtime/chan.h"
#include "runtime/task.h"

namespace halvern::ping {

enum class ResponderMode { kEcho, kBadDataFirst, kWrongIDFirst, kSilent };

struct SeenRequest {
  uint16_t id = 0;
  uint16_t seq = 0;
};

// Answers echo requests arriving in its namespace, as told by `mode`;
// every request is also reported on `seen` (while it has room).
class EchoResponder {
 public:
  Error Start(const std::string& ns) {
    HV_RETURN_IF_ERROR(nstest::InNamespace(ns, [&]() -> Error {
      for (const char* kind : {"ip4:icmp", "ip6:icmp"}) {
        HV_ASSIGN_OR_RETURN(auto c, ListenICMP(kind, std::string_view(kind) == "ip4:icmp" ? "0.0.0.0" : "::"));
        conns_.push_back(c);
      }
      return Error();
    }));
    tasks_.push_back(Go("responder4", [this] { Serve(conns_[0], Family::kIPv4); }));
    tasks_.push_back(Go("responder6", [this] { Serve(conns_[1], Family::kIPv6); }));
    return Error();
  }
  ~EchoResponder() {
    for (auto& c : conns_) (void)c->Close();
    tasks_.clear();
  }

  std::atomic<ResponderMode> mode{ResponderMode::kEcho};
  Chan<SeenRequest> seen{1024};

 private:
  using Bytes = std::vector<uint8_t>;

  void Serve(const std::shared_ptr<netio::PacketConn>& c, Family f) {
    const uint8_t request = f == Family::kIPv4 ? 8 : 128;
    Bytes buf(1500);
    netip::AddrPort from;
    for (;;) {
      auto n = c->ReadFrom(buf, &from);
      if (!n.ok()) return;
      if (*n < 8 || buf[0] != request) continue;
      Bytes reply(buf.begin(), buf.begin() + *n);
      reply[0] = f == Family::kIPv4 ? 0 : 129;
      seen.TrySend(SeenRequest{uint16_t(reply[4] << 8 | reply[5]), uint16_t(reply[6] << 8 | reply[7])});
      switch (mode.load()) {
        case ResponderMode::kSilent:
          continue;
        case ResponderMode::kBadDataFirst: {
          Bytes bad = reply;
          bad.push_back(0x55);
          Write(c, f, bad, from);
          break;
        }
        case ResponderMode::kWrongIDFirst: {
          Bytes other = reply;
          other[5] ^= 0x01;
          Write(c, f, other, from);
          break;
        }
        case ResponderMode::kEcho:
          break;
      }
      Write(c, f, reply, from);
    }
  }
  static void Write(const std::shared_ptr<netio::PacketConn>& c, Family f, Bytes m, const netip::AddrPort& to) {
    m[2] = m[3] = 0;
    if (f == Family::kIPv4) {  // the kernel completes ICMPv6 checksums
      const uint16_t sum = inetsum::Checksum().Add(m).Finish();
      m[2] = uint8_t(sum >> 8);
      m[3] = uint8_t(sum);
    }
    (void)c->WriteTo(m, to);
  }

  std::vector<std::shared_ptr<netio::PacketConn>> conns_;
  std::vector<Task> tasks_;
};

}  // namespace halvern::ping
