/*
 * Derives the private /24 networks of this machine from its interface list. A listing is filtered
 * by interface name, each remaining address is cut to its /24, and duplicates are dropped before
 * sorting. The detector runs that work on a pool thread, while the cache is written in the
 * continuation, so the worker uses its own copy of the lister and touches no member. Callers get
 * the cache if it is filled, otherwise they go through the single flight.
 */
#include "app/util/local_subnets.h"

#include <QHostAddress>
#include <QNetworkInterface>
#include <QThreadPool>
#include <algorithm>
#include <charconv>
#include <tuple>

#include "base/ascii.h"
#include "base/sprintf.h"

namespace velmora::util {
namespace {

bool StartsWithAny(std::string_view name, std::initializer_list<std::string_view> prefixes) {
  return std::any_of(prefixes.begin(), prefixes.end(), [name](std::string_view p) { return name.starts_with(p); });
}

// Decimal 0..255 of at most three digits.
std::optional<int> Octet(std::string_view part) {
  // The length limit keeps the number small enough for int. Leading zeros are allowed and read as
  // decimal, so "010" is 10.
  if (part.empty() || part.size() > 3) return std::nullopt;
  int value = 0;
  const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
  // Parsing must reach the end of the part, otherwise "1x" would count as 1.
  if (ec != std::errc() || end != part.data() + part.size() || value > 255) return std::nullopt;
  return value;
}

}  // namespace

std::optional<std::string> cidrFor24(std::string_view address) {
  int parts[4];
  for (int i = 0; i < 4; ++i) {
    const size_t dot = address.find('.');
    // The first three parts need a dot after them and the fourth must have none: "192.168.1" fails
    // at the third part, "192.168.1.1.1" at the fourth.
    if ((dot == std::string_view::npos) != (i == 3)) return std::nullopt;
    const auto octet = Octet(address.substr(0, dot));
    if (!octet) return std::nullopt;
    parts[i] = *octet;
    address = dot == std::string_view::npos ? std::string_view() : address.substr(dot + 1);
  }
  const int a = parts[0], b = parts[1];
  const bool is_private = (a == 192 && b == 168) || a == 10 || (a == 172 && b >= 16 && b <= 31);
  if (!is_private) return std::nullopt;
  return halvern::Sprintf("%d.%d.%d.0/24", a, b, parts[2]);
}

SubnetKind classifyIface(std::string_view name) {
  if (StartsWithAny(name, {"wlan", "wlp", "wlx"})) return SubnetKind::kWifi;
  if (StartsWithAny(name, {"eth", "enp", "eno"})) return SubnetKind::kWired;
  // Must precede the general "en" rule, which would call en0 wired. That rule takes names of up to
  // four characters: en10 is wired, en123 falls through to other.
  if (name == "en0") return SubnetKind::kWifi;
  if (name.starts_with("en") && name.size() < 5) return SubnetKind::kWired;
  if (name == "wi-fi" || name.starts_with("wi-fi ")) return SubnetKind::kWifi;
  if (name.starts_with("ethernet")) return SubnetKind::kWired;
  return SubnetKind::kOther;
}

bool isJunkInterface(std::string_view name) {
  return StartsWithAny(name, {"awdl", "llw", "p2p", "anpi", "rvi", "pdp_ip", "bridge", "ipsec", "gif", "stf", "tun",
                              "tap", "wg", "rmnet", "ppp", "wwan", "wwp", "ccmni", "docker", "veth", "br-", "cbr",
                              "lxcbr", "virbr", "vmnet", "vboxnet"});
}

std::vector<LocalSubnet> SubnetsOf(const std::vector<InterfaceAddresses>& interfaces) {
  std::vector<LocalSubnet> subnets;
  for (const InterfaceAddresses& iface : interfaces) {
    // The name checks compare with lower-case prefixes, so WLP2S0 matches only after this.
    const std::string name = halvern::ascii::Lower(iface.name);
    // The mesh engine's own interfaces are no local network.
    if (name.starts_with("corvane") || name == "utun" || isJunkInterface(name)) continue;
    const SubnetKind kind = classifyIface(name);
    // Names that are not on the junk list still need a known Wi-Fi or wired pattern; utun3 and lo
    // are dropped here.
    if (kind == SubnetKind::kOther) continue;
    for (const std::string& address : iface.ipv4) {
      auto cidr = cidrFor24(address);
      if (!cidr) continue;
      // The first interface in the listing to report a network decides its kind; a later one with
      // the same network adds nothing.
      const bool known = std::any_of(subnets.begin(), subnets.end(), [&](const auto& s) { return s.cidr == *cidr; });
      if (!known) subnets.push_back({std::move(*cidr), kind});
    }
  }
  std::stable_sort(subnets.begin(), subnets.end(), [](const LocalSubnet& x, const LocalSubnet& y) {
    return std::tie(x.kind, x.cidr) < std::tie(y.kind, y.cidr);
  });
  return subnets;
}

Pending<std::vector<LocalSubnet>> LocalSubnetDetector::Detect() {
  using Subnets = std::vector<LocalSubnet>;
  if (cached_) return Pending<Subnets>::Ready(*cached_);
  return flight_.Run([this] {
    Completer<Subnets> complete;
    QThreadPool::globalInstance()->start([lister = lister_, complete = complete] {
      // A failed listing is answered, and cached, as no subnets.
      Subnets subnets;
      // An exception must not leave the worker, and complete has to be called even then, or the
      // callers would wait on.
      try {
        if (auto interfaces = lister(); interfaces.ok()) subnets = SubnetsOf(*interfaces);
      } catch (...) {
      }
      complete(std::move(subnets));
    });
    return complete.pending().Then(&alive_, [this](const halvern::Result<Subnets>& subnets) {
      // Filled even when empty, so a listing that failed or found nothing is not repeated.
      cached_ = subnets.ok() ? *subnets : Subnets();
      return *cached_;
    });
  });
}

halvern::Result<std::vector<InterfaceAddresses>> ListInterfaces() {
  std::vector<InterfaceAddresses> out;
  for (const QNetworkInterface& iface : QNetworkInterface::allInterfaces()) {
    InterfaceAddresses entry{iface.name().toStdString(), {}};
    for (const QNetworkAddressEntry& address : iface.addressEntries()) {
      const QHostAddress ip = address.ip();
      if (ip.protocol() != QAbstractSocket::IPv4Protocol || ip.isLoopback() || ip.isLinkLocal()) continue;
      entry.ipv4.push_back(ip.toString().toStdString());
    }
    // Interfaces without a usable IPv4 address are left out altogether.
    if (!entry.ipv4.empty()) out.push_back(std::move(entry));
  }
  return out;
}

Pending<std::vector<LocalSubnet>> detectLocalSubnets() {
  // Created on the first call and never deleted, so no destructor runs for it at process exit.
  static LocalSubnetDetector& detector = *new LocalSubnetDetector(ListInterfaces);
  return detector.Detect();
}

}  // namespace velmora::util
