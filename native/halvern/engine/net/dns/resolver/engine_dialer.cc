#include "net/dns/resolver/engine_dialer.h"

#include <string>

namespace halvern::resolver {

ForwarderDialer ForwarderDialerFrom(const std::shared_ptr<qvdial::Dialer>& d) {
  ForwarderDialer fd;
  fd.UserDial = [d](const Context& ctx, const std::string& network, const std::string& address) {
    return d->UserDial(ctx, network, address);
  };
  fd.SystemDial = [d](const Context& ctx, const std::string& network, const std::string& address) {
    return d->SystemDial(ctx, network, address);
  };
  fd.UseNetstackForIP = d->UseNetstackForIP;
  fd.NetstackDialUDP = d->NetstackDialUDP;
  fd.PeerAPIClient = d->PeerAPIHTTPClient();
  return fd;
}

std::shared_ptr<const Dialer> EngineDialer(const std::shared_ptr<qvdial::Dialer>& d) {
  return std::make_shared<const Dialer>(Dialer{d->NetMon(), ForwarderDialerFrom(d)});
}

}  // namespace halvern::resolver
