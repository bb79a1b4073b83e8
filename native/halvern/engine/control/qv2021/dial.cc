/*
 * Builds a Client around a dial callback, which runs one controlhttp upgrade per call and hands
 * back the resulting connection. The callback holds its own copy of the options and logger, so it
 * does not depend on the caller's ClientOpts staying alive.
 */
#include "control/controlhttp/controlhttp.h"
#include "control/qv2021/client.h"

namespace halvern::qv2021 {

Result<std::shared_ptr<Client>> NewClient(const ClientOpts& opts) {
  const logger::Logf logf = opts.Logf ? opts.Logf : logger::FromLines(logger::StdLog);
  return newClientWithDial(opts, [opts, logf](const Context& ctx, const DialTarget& target,
                                              std::shared_ptr<const corvcfg::ControlDialPlan> plan)
                                     -> Result<std::shared_ptr<netio::Conn>> {
    controlhttp::Dialer d;
    d.Hostname = target.host;
    d.HTTPPort = target.http_port;
    d.HTTPSPort = target.https_port.empty() ? "none" : target.https_port;
    d.MachineKey = opts.PrivKey;
    d.ControlKey = opts.ServerPubKey;
    d.ProtocolVersion = opts.ProtocolVersion ? opts.ProtocolVersion : kProtocolVersion;
    d.Dialer = [dialer = opts.Dialer](const Context& c, const std::string& network, const std::string& address) {
      return dialer->SystemDial(c, network, address);
    };
    d.DNSCache = opts.DNSCache;
    d.DialPlan = std::move(plan);
    d.Logf = logf;
    d.NetMon = opts.NetMon;
    d.HealthTracker = opts.HealthTracker;
    d.ExtraRootCAs = opts.ExtraRootCAs;
    HV_ASSIGN_OR_RETURN(std::shared_ptr<controlhttp::ClientConn> c, d.Dial(ctx));
    return std::shared_ptr<netio::Conn>(std::move(c));
  });
}

}  // namespace halvern::qv2021
