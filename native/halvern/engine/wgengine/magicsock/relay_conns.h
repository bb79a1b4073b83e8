// File: wgengine/magicsock/relay_conns.h
//
// The records of the magic socket's relay connections: one per region,
// each with a reader task, a writer task draining a 32-deep write queue,
// and the route table that remembers through which region a peer of the
// network map was last heard. The Conn methods that use them live in relay_conns.cc; the
// relay map and the home region in home_region.cc.
//
// Every record is guarded by Conn::mu_. The readers of all regions share
// one queue of capacity 1 towards the relay receive function: a reader
// hands over one packet and waits until it was copied, so the client's
// buffer is never reused early.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/time.h"
#include "corvcfg/zuzu.h"
#include "net/netip/netip.h"
#include "runtime/chan.h"
#include "runtime/context.h"
#include "types/key/node.h"
#include "util/clientmetric/clientmetric.h"
#include "zuzu/zuzuhttp/client.h"

namespace halvern::magicsock {

inline constexpr size_t kZuzuWriteQueueDepth = 32;
// At most this many peers have a route; only peers of the map get one.
inline constexpr size_t kMaxZuzuRoutes = 4096;
inline constexpr Duration kZuzuInactiveCleanTime = 60 * kSecond;
inline constexpr Duration kZuzuCleanStaleInterval = 15 * kSecond;
inline constexpr Duration kZuzuReaderMaxBackoff = 5 * kSecond;
inline constexpr Duration kZuzuRebindPingTimeout = 3 * kSecond;
// A dropped write is logged at most this often.
inline constexpr Duration kZuzuDropLogInterval = 5 * kSecond;

// The log of a relay writer's failed sends while its relay is down: every
// queued packet fails at once during a back-off, so a line per failure would
// follow the traffic. A line is written when the outage begins and then in
// back-off steps 2, 4, 8, ..., each with the failures since the last line.
class RelaySendFailures {
 public:
  // Counts a failure during back-off step `step` (the client's dial
  // failures in a row); true when it is to be logged, with the failures
  // since the last line (this one excluded) in *unlogged.
  bool Failed(int64_t step, int64_t* unlogged);
  // The send succeeded: the outage, if any, is over; the failures not yet
  // logged.
  int64_t Recovered();

 private:
  bool in_outage_ = false;
  int64_t next_logged_step_ = 0;
  int64_t unlogged_ = 0;
};

// The pseudo address naming a relay region: 127.3.3.40 with the region as
// port.
netip::AddrPort ZuzuRegionAddr(int region);

// The region of that ID in the map, or null.
const corvcfg::ZUZURegion* FindRegion(const corvcfg::ZUZUMap& m, int region);

struct ZuzuWriteRequest {
  netip::AddrPort addr;  // the region's pseudo address, for log lines
  key::NodePublic pub_key;
  std::vector<uint8_t> b;  // owned copy
  bool is_disco = false;
};

// One relayed packet on its way from a reader to the receive function.
struct ZuzuReadResult {
  int region_id = 0;
  size_t n = 0;
  key::NodePublic src;
  // Copies the packet into the buffer (at most its length), releases the
  // reader and returns the count.
  std::function<size_t(std::span<uint8_t>)> copy_buf;
};

// Ended by both tasks of one connection generation; the next connection
// to the same region waits for it before it reads or writes.
class ZuzuGeneration {
 public:
  void TaskDone() {
    if (left_.fetch_sub(1) == 1) done_.Close();
  }
  const DoneChan& Done() const { return done_; }

 private:
  std::atomic<int> left_{2};
  DoneChan done_{0};
};

struct ActiveZuzu {
  std::shared_ptr<zuzuhttp::Client> c;
  CancelFunc cancel;
  Chan<ZuzuWriteRequest> write_ch;
  Time last_write;  // set when the queue is handed out for sending
  Time create_time;
  uint64_t id = 0;  // names the connection in log lines
};

// The region and client through which a peer was heard: a reader removes
// only the route it added itself.
struct ZuzuRoute {
  int region_id = 0;
  std::shared_ptr<zuzuhttp::Client> dc;
};

struct RelayMetrics {
  std::atomic<int64_t> send_zuzu_error{0};       // a write the relay refused
  std::atomic<int64_t> send_zuzu_rate_limited{0};  // dropped by the server's token bucket
  std::atomic<int64_t> send_zuzu_error_chan{0};
  std::atomic<int64_t> send_zuzu_error_closed{0};
  std::atomic<int64_t> send_zuzu_error_queue{0};
  std::atomic<int64_t> send_zuzu_queued{0};
  std::atomic<int64_t> send_zuzu_dropped{0};
  std::atomic<int64_t> recv_zuzu_peer_not_here{0};
  std::atomic<int64_t> recv_zuzu_peer_gone_unknown{0};
  std::atomic<int64_t> zuzu_stale_cleaned{0};
  std::atomic<int64_t> num_zuzu_conns{0};
  std::atomic<int64_t> zuzu_home_change{0};
  std::atomic<int64_t> zuzu_home_no_change_no_control{0};
  std::atomic<int64_t> zuzu_home_fallback{0};
};

// Answers the relay clients' question from the socket's last NAT report.
class ZuzuAddrFamSelector final : public zuzuhttp::AddressFamilySelector {
 public:
  explicit ZuzuAddrFamSelector(const class Conn* c) : c_(c) {}
  bool PreferIPv6() const override;

 private:
  const class Conn* c_;  // outlives every relay client
};

// "12ms", "3s", "2m0s": under a second to milliseconds, from a minute on
// to minutes, else to seconds.
std::string SimpleDur(Duration d);

}  // namespace halvern::magicsock
