// File: wgengine/netlog/netlog.h
//
// The network flow logger: counts every connection through the TUN device
// and every peer datagram through the magic socket, gathers the counts into
// records of at most about 5 seconds and 256 KiB of JSON, and uploads one
// JSON message per record through a log-upload client.
//
// Locking: `mu_` guards the open record and the routes. The counters run on
// the packet paths and hold `mu_` for one map update (plus node look-ups on
// a connection's first appearance). Nothing waits under `mu_`: stopping
// takes the open record and marks the logger stopped under it, then
// flushes, joins the upload task and shuts the upload client down after.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "base/time.h"
#include "corvcfg/node.h"
#include "logtail/logger.h"
#include "net/netip/netip.h"
#include "net/netlogfunc/netlogfunc.h"
#include "qvtime/clock.h"
#include "runtime/chan.h"
#include "runtime/context.h"
#include "runtime/task.h"
#include "types/logger/logger.h"
#include "types/logid/logid.h"
#include "types/netlogtype/netlogtype.h"

namespace halvern::eventbus {
class Bus;
}

namespace halvern::netlog {

// Anything that reports its traffic through a counter.
class Device {
 public:
  virtual ~Device() = default;
  virtual void SetConnectionCounter(netlogfunc::ConnectionCounter c) = 0;
};

// The nodes of the network map, for naming the ends of connections.
class NodeSource {
 public:
  virtual ~NodeSource() = default;
  virtual std::optional<corvcfg::NodeView> NodeByAddr(const netip::Addr& ip) = 0;
  virtual corvcfg::NodeView SelfNode() = 0;
};

inline constexpr size_t kMaxRecordLen = 262144;
inline constexpr size_t kRecordOverhead = 219;
inline constexpr size_t kConnOverhead = 247;
inline constexpr Duration kRecordTimer = std::chrono::seconds(5);
inline constexpr size_t kMaxQueuedRecords = 100;

struct StartupOptions {
  logger::Logf logf;  // may be absent
  std::shared_ptr<NodeSource> source;
  std::shared_ptr<Device> tun;   // absent: nothing counted there
  std::shared_ptr<Device> sock;  // absent: nothing counted there
  logid::PrivateID nodeLogID;
  logid::PrivateID domainLogID;
  std::shared_ptr<eventbus::Bus> bus;
  bool logExitFlows = false;
  // Absent: the system clock.
  std::shared_ptr<qvtime::Clock> clock;
  // Empty: the project's log service.
  std::string baseURL;
  // Runs in the upload task before each record is handled (tests hold the
  // task with it).
  std::function<void()> beforeUpload;
};

// q(text): the length of the text as a quoted JSON string.
size_t jsonQuotedLen(std::string_view s);
// The estimated JSON length of a node (13 for none).
size_t jsonLen(const corvcfg::NodeView* node);
// The flow-log form of a node; the zero node for none.
netlogtype::Node toNode(const corvcfg::NodeView* node);

class Logger {
 public:
  Logger();
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // "network logger already running"; "network logger requires a non-nil
  // NodeSource".
  Error Startup(StartupOptions opts) HV_EXCLUDES(mu_);
  bool Running() HV_EXCLUDES(mu_);
  void ReconfigRoutes(const std::vector<netip::Prefix>& localAddrs, const std::vector<netip::Prefix>& routes,
                      const std::vector<netip::Prefix>& subnetRoutes) HV_EXCLUDES(mu_);
  // Stops counting, flushes the open record and waits (within ctx) for the
  // upload client; a stopped logger returns at once.
  Error Shutdown(const Context& ctx) HV_EXCLUDES(mu_);

  void updateVirtConn(ipproto::Proto proto, const netip::AddrPort& src, const netip::AddrPort& dst, uint64_t packets,
                      uint64_t bytes, bool recv) HV_EXCLUDES(mu_);
  void updatePhysConn(ipproto::Proto proto, const netip::AddrPort& src, const netip::AddrPort& dst, uint64_t packets,
                      uint64_t bytes, bool recv) HV_EXCLUDES(mu_);

 private:
  struct nodeUser {
    corvcfg::NodeView node;  // !Valid(): none
  };
  struct countsType {
    netlogtype::Counts counts;
    int connType = 0;
  };
  struct record {
    nodeUser selfNode;
    Time start, end;
    std::unordered_map<netip::Addr, nodeUser> seenNodes;
    std::map<netlogtype::Connection, countsType> virtConns;
    std::map<netlogtype::Connection, netlogtype::Counts> physConns;
  };
  struct running;
  // Lets a record timer that fires late find the logger gone.
  struct timerGuard {
    std::mutex mu;
    Logger* owner = nullptr;
  };

  void openRecordLocked() HV_REQUIRES(mu_);
  void flushRecordLocked() HV_REQUIRES(mu_);
  bool withinRoutesLocked(const netip::Addr& a) HV_REQUIRES(mu_);
  // From the record's table, else from `found`, else the source (adding its
  // estimate to est and the node to found).
  std::optional<corvcfg::NodeView> lookupNodeLocked(const netip::Addr& a,
                                                    std::vector<std::pair<netip::Addr, corvcfg::NodeView>>& found,
                                                    size_t& est) HV_REQUIRES(mu_);
  static void uploadRecords(Chan<record> records, running* r);
  static netlogtype::Message toMessage(const record& rec, bool excludeNodeInfo, bool anonymizeExitTraffic);

  const std::shared_ptr<timerGuard> guard_;
  Mutex mu_;
  logger::Logf logf_ HV_GUARDED_BY(mu_);
  std::shared_ptr<running> running_ HV_GUARDED_BY(mu_);
  record record_ HV_GUARDED_BY(mu_);
  size_t recordLen_ HV_GUARDED_BY(mu_) = 0;
  std::shared_ptr<qvtime::TimerController> flushTimer_ HV_GUARDED_BY(mu_);
  std::shared_ptr<NodeSource> source_ HV_GUARDED_BY(mu_);
  std::shared_ptr<qvtime::Clock> clock_ HV_GUARDED_BY(mu_);
  std::unordered_map<netip::Addr, bool> routeAddrs_ HV_GUARDED_BY(mu_);
  std::vector<netip::Prefix> routePrefixes_ HV_GUARDED_BY(mu_);
  // Bumped per record, so a timer of a flushed record does nothing.
  uint64_t recordGen_ HV_GUARDED_BY(mu_) = 0;
};

}  // namespace halvern::netlog
