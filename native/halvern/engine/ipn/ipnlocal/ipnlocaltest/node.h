// File: ipn/ipnlocal/ipnlocaltest/node.h
//
// Test support (tests only): one complete node in the calling process: bus,
// health tracker, network monitor, dialer, the userspace engine on a real
// TUN device, a file state store and the local backend, started with
// WantRunning. It reports every notification as one JSON line, and its
// router plays the privileged helper's part: within the engine's
// reconfiguration it puts the node's addresses on the TUN device and routes
// the mesh ranges there, so listeners on those addresses can bind next.
//
// Everything it opens (TUN, sockets, netlink) lives in the network
// namespace of the thread that calls Start.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/mutex.h"
#include "base/result.h"
#include "ipn/ipnlocal/local_backend.h"
#include "ipn/notify.h"
#include "runtime/task.h"
#include "types/logger/logger.h"

namespace halvern::ipnlocaltest {

struct NodeOptions {
  std::string stateDir;    // the state file and the backend's files
  std::string tunName;
  std::string controlURL;
  std::string hostname;
  std::string authKey;     // empty: log in with the stored node key
  std::string extraRootsPEM;  // trusted besides the system's roots; may be empty
  bool respondToPing = false;  // the engine answers echo requests to the node itself
  logger::Logf logf;       // none: discarded
};

// {"state":"Running","self":["100.64.0.1/32"],"peers":[{"id":..,"name":..,"key":..,"addrs":[..]}],
// "removed":[<node IDs>],"error":..}: a full map carries "self" and every peer, a change only the peers it changes;
// each key only when the notification carries it.
std::string NotifyLine(const ipn::Notify& n);
// {"patch":[..],"peerState":{..}} for a watch of peer patches and WireGuard
// states; empty when the notification carries neither.
std::string DeltaLine(const ipn::Notify& n);

class Node {
 public:
  // out receives each notification's line, on the watcher's task.
  static Result<std::unique_ptr<Node>> Start(NodeOptions opts, std::function<void(const std::string&)> out);
  ~Node();
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  ipnlocal::LocalBackend& Backend() { return *backend_; }
  // Answers one command as one JSON line {"reply":<command>,"seq":seq,...}
  // with "error" when it failed:
  //   status             "status": the status with peers
  //   whois IP           "node", "user": who is behind IP
  //   ping IP TYPE       "result": the ping's result (10 s limit)
  // Blocks for the ping; call before Shutdown.
  std::string Command(const std::string& line, int64_t seq);
  // Shuts the backend and the engine down; once.
  void Shutdown();

 private:
  Node() = default;
  void onNotify(const ipn::Notify& n);

  NodeOptions opts_;
  std::function<void(const std::string&)> out_;
  std::shared_ptr<eventbus::Bus> bus_;
  std::unique_ptr<qvd::System> sys_;
  std::shared_ptr<netmon::Monitor> netMon_;
  std::shared_ptr<wgengine::Engine> engine_;
  std::shared_ptr<ipnlocal::LocalBackend> backend_;
  CancelFunc cancelWatch_;
  Task watch_;
  Task deltaWatch_;
  Mutex mu_;
  bool shutDown_ HV_GUARDED_BY(mu_) = false;
};

}  // namespace halvern::ipnlocaltest
