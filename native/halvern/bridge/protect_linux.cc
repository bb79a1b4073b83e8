// The Linux stand-in protector: pins sockets to the uplink.
#include <linux/rtnetlink.h>

#include <set>

#include "halvern/bridge/protect.h"
#include "net/netmon/netlink.h"
#include "net/netns/netns.h"

namespace halvern::bridge {
namespace {

bool IsTunnel(const netmon::LinkMessage& l) { return l.kind == "tun" || l.kind == "wireguard"; }

// Read at every socket: the uplink may change at any time, and the engine
// makes its own sockets rarely enough.
Result<int> UplinkIndex() {
  HV_ASSIGN_OR_RETURN(std::unique_ptr<netmon::NetlinkRequester> nl, netmon::NetlinkRequester::Open());
  HV_ASSIGN_OR_RETURN(std::vector<netmon::LinkMessage> links, nl->DumpLinks());
  HV_ASSIGN_OR_RETURN(std::vector<netmon::RouteMessage> routes, nl->DumpRoutes(RT_TABLE_MAIN));
  std::set<int> tunnels;
  for (const netmon::LinkMessage& l : links) {
    if (IsTunnel(l)) tunnels.insert(l.index);
  }
  for (const netmon::RouteMessage& r : routes) {
    if (r.dst_len == 0 && r.type == RTN_UNICAST && r.oif != 0 && !tunnels.contains(r.oif)) return r.oif;
  }
  return Error::New("protect: no default route outside a tunnel");
}

class DefaultRouteProtector final : public SocketProtector {
 public:
  Error Protect(int32_t fd) override {
    HV_ASSIGN_OR_RETURN(int index, UplinkIndex());
    return netns::BindSocketToInterface(fd, index);
  }
};

}  // namespace

std::shared_ptr<SocketProtector> NewDefaultRouteProtector() { return std::make_shared<DefaultRouteProtector>(); }

}  // namespace halvern::bridge
