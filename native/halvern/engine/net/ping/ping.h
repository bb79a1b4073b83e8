// File: net/ping/ping.h
//
// `Pinger` sends ICMP echo requests and waits for their replies, for IPv4 and
// IPv6, reporting each request's round-trip time. One pinger serves many
// concurrent requests to many destinations over at most one socket per kind:
//   - privileged (the default): raw sockets "ip4:icmp"/"ip6:icmp" from the
//     creator's ListenPacketer (in the engine, RawListener over the
//     socket-binding listener), replies matched by our random identifier;
//   - unprivileged: datagram ICMP sockets "udp4"/"udp6", which need
//     net.ipv4.ping_group_range to cover our group; the kernel owns the
//     identifier, so any identifier is accepted.
//
// A socket is opened by the first Send of its kind and kept, with its reader
// task, until Close or a fatal read error; no caller's context or deadline
// limits it. A request's entry lives exactly as long as its Send.
//
// Thread-safety: Send may be called from many tasks at once; Close from any
// task, after which every Send that needs a socket fails with
// netio::ErrClosed(). `mu_` is never held while writing or waiting.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/mutex.h"
#include "base/result.h"
#include "base/time.h"
#include "net/netio/conn.h"
#include "net/netns/netns.h"
#include "net/ping/echo.h"
#include "runtime/chan.h"
#include "runtime/context.h"
#include "runtime/task.h"
#include "types/logger/logger.h"

namespace halvern::ping {

// Opens the raw sockets of a privileged pinger.
class ListenPacketer {
 public:
  virtual ~ListenPacketer() = default;
  // network: "ip4:icmp" or "ip6:icmp"; address: "0.0.0.0" or "::".
  virtual Result<std::shared_ptr<netio::PacketConn>> ListenPacket(const Context& ctx, std::string_view network,
                                                                  std::string_view address) = 0;
};

// Raw ICMP sockets pinned to the uplink by the binding listener's hook.
std::shared_ptr<ListenPacketer> RawListener(netns::ListenConfig lc);

class Pinger {
 public:
  // Draws a random identifier; opens no socket. A null logf logs to stderr.
  // The context is not used.
  static std::unique_ptr<Pinger> New(const Context& ctx, logger::Logf logf, std::shared_ptr<ListenPacketer> lp);
  // Closes.
  ~Pinger();
  Pinger(const Pinger&) = delete;
  Pinger& operator=(const Pinger&) = delete;

  // Set after New and before the first Send.
  bool unprivileged = false;
  // Logs every datagram that is dropped.
  bool verbose = false;

  // Sends one echo request carrying `data` to `dest` (a bare IP address) and
  // waits for its reply or for ctx to end. Returns the round-trip time, the
  // parse error of `dest`, a socket or write error, ctx's error, or
  // netio::ErrClosed() when Close comes first.
  Result<Duration> Send(const Context& ctx, std::string_view dest, std::span<const uint8_t> data) HV_EXCLUDES(mu_);

  // Closes every socket, waits for their readers and fails every waiting
  // Send. Returns the sockets' close errors joined.
  Error Close() HV_EXCLUDES(mu_);

  uint16_t id() const { return id_; }
  // Requests waiting for their reply.
  size_t OutstandingForTest() HV_EXCLUDES(mu_);

 private:
  struct Response {
    MonoTime at;
    Error err;
  };
  struct Outstanding {
    Chan<Response> ch{1};
    std::vector<uint8_t> data;
  };

  Pinger(logger::Logf logf, std::shared_ptr<ListenPacketer> lp, uint16_t id)
      : logf_(std::move(logf)), lp_(std::move(lp)), id_(id) {}

  Result<std::shared_ptr<netio::PacketConn>> GetConn(const Context& ctx, const std::string& kind) HV_EXCLUDES(mu_);
  void Run(std::shared_ptr<netio::PacketConn> conn, std::string kind, Family family) HV_EXCLUDES(mu_);
  void HandleResponse(std::span<const uint8_t> msg, MonoTime at, Family family) HV_EXCLUDES(mu_);
  void Forget(uint16_t seq, const std::shared_ptr<Outstanding>& o) HV_EXCLUDES(mu_);
  template <typename... A>
  void Dropped(std::string_view format, const A&... args) const {
    if (verbose) logf_(format, args...);
  }

  const logger::Logf logf_;
  const std::shared_ptr<ListenPacketer> lp_;
  const uint16_t id_;
  std::atomic<bool> closed_{false};

  Mutex mu_;
  std::map<std::string, std::shared_ptr<netio::PacketConn>> conns_ HV_GUARDED_BY(mu_);
  uint16_t seq_ HV_GUARDED_BY(mu_) = 0;
  std::map<uint16_t, std::shared_ptr<Outstanding>> pings_ HV_GUARDED_BY(mu_);
  // One per socket ever opened; joined by Close.
  std::vector<Task> readers_ HV_GUARDED_BY(mu_);
};

}  // namespace halvern::ping
