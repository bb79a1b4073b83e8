// File: app/util/local_subnets.h
//
// The private IPv4 /24 networks of this machine's Wi-Fi and wired
// interfaces, offered as subnet routes to share. Detection runs once per
// process: callers during it share it, later callers get the cached list,
// and a failure is cached as an empty list.
#pragma once

#include <QObject>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/util/pending.h"
#include "app/util/single_flight.h"

namespace velmora::util {

enum class SubnetKind { kWifi, kWired, kOther };

struct LocalSubnet {
  std::string cidr;  // "192.168.1.0/24"
  SubnetKind kind = SubnetKind::kOther;
  friend bool operator==(const LocalSubnet&, const LocalSubnet&) = default;
};

// One interface and its IPv4 addresses (no loopback or link-local ones).
struct InterfaceAddresses {
  std::string name;
  std::vector<std::string> ipv4;
};

// The /24 network of a private IPv4 address (10/8, 172.16/12, 192.168/16);
// none for other addresses and for texts that are no dotted quad.
std::optional<std::string> cidrFor24(std::string_view address);
// The kind of an interface by its lower-case name.
SubnetKind classifyIface(std::string_view name);
// Interfaces that are no local network (tunnels, bridges, containers, ...).
bool isJunkInterface(std::string_view name);
// The subnets of a listing, grouped by kind (Wi-Fi first), then by CIDR text.
std::vector<LocalSubnet> SubnetsOf(const std::vector<InterfaceAddresses>& interfaces);

class LocalSubnetDetector {
 public:
  // Lists the interfaces; runs on a worker thread.
  using Lister = std::function<halvern::Result<std::vector<InterfaceAddresses>>()>;

  explicit LocalSubnetDetector(Lister lister) : lister_(std::move(lister)) {}

  Pending<std::vector<LocalSubnet>> Detect();

 private:
  Lister lister_;
  std::optional<std::vector<LocalSubnet>> cached_;
  SingleFlight<std::vector<LocalSubnet>> flight_;
  QObject alive_;
};

// The interfaces of this machine, through QNetworkInterface.
halvern::Result<std::vector<InterfaceAddresses>> ListInterfaces();

// The process's detection over ListInterfaces (GUI thread).
Pending<std::vector<LocalSubnet>> detectLocalSubnets();

}  // namespace velmora::util
