// File: control/controlclient/direct_test_util.h
//
// Test support: the options every test Direct starts from.
#pragma once

#include <memory>
#include <string>

#include "control/controlclient/options.h"
#include "net/netmon/monitor.h"

namespace halvern::controlclient::testutil {

// Options of a Direct of `machine` against `url`, dialling through `dialer`
// (given a static network monitor here) and publishing on `bus`, for a host
// named `host` with `backend_log_id`; the caller adds the rest.
inline Options DirectOptions(std::string url, const key::MachinePrivate& machine,
                             const std::shared_ptr<qvdial::Dialer>& dialer, std::shared_ptr<eventbus::Bus> bus,
                             const std::string& host, const std::string& backend_log_id) {
  dialer->SetNetMon(netmon::Monitor::NewStatic());
  Options o;
  o.ServerURL = std::move(url);
  o.GetMachinePrivateKey = [machine] { return Result<key::MachinePrivate>(machine); };
  o.Dialer = dialer;
  o.Bus = std::move(bus);
  corvcfg::Hostinfo hi;
  hi.Hostname = host;
  hi.BackendLogID = backend_log_id;
  o.Hostinfo = hi;
  return o;
}

}  // namespace halvern::controlclient::testutil
