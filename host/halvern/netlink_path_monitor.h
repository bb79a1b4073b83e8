// File: host/halvern/netlink_path_monitor.h
//
// `NetlinkPathMonitor`: the network path from rtnetlink. The path is usable
// when a default route leaves through an up link other than loopback; it
// lists the up links that hold an address. Every link, address or route
// notification reads the tables afresh and delivers the path.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/result.h"
#include "host/halvern/path_monitor.h"
#include "net/netmon/netlink.h"
#include "types/logger/logger.h"

namespace velmora::core {

// The path of these tables; is_wireless tells a link's name is a Wi-Fi one.
NetworkPath PathFromTables(const std::vector<halvern::netmon::LinkMessage>& links,
                           const std::vector<halvern::netmon::AddrMessage>& addrs,
                           const std::vector<halvern::netmon::RouteMessage>& routes,
                           const std::function<bool(const std::string&)>& is_wireless);

class NetlinkPathMonitor final : public PathMonitor {
 public:
  // Its sockets belong to the caller's network namespace.
  static halvern::Result<std::unique_ptr<NetlinkPathMonitor>> Open(halvern::logger::Logf logf);
  ~NetlinkPathMonitor() override;

  void Start(Update update) override;
  void Cancel() override;

 private:
  NetlinkPathMonitor(int events_fd, int wake_fd, std::unique_ptr<halvern::netmon::NetlinkRequester> requester,
                     halvern::logger::Logf logf)
      : events_fd_(events_fd), wake_fd_(wake_fd), requester_(std::move(requester)), logf_(std::move(logf)) {}
  void Run(const Update& update);
  halvern::Result<NetworkPath> Read();

  const int events_fd_;  // subscribed to link, address and route changes
  const int wake_fd_;    // an eventfd that ends Run
  const std::unique_ptr<halvern::netmon::NetlinkRequester> requester_;
  const halvern::logger::Logf logf_;
  std::thread thread_;
};

}  // namespace velmora::core
