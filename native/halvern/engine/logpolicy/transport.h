// File: logpolicy/transport.h
//
// The HTTP transport for log uploads: TLS 1.3 at least, at most two idle
// connections kept for an hour, no transparent compression, sockets bound to
// the default interface, and one retry through bootstrap DNS when a dial
// fails. With QV_NO_LOGS_NO_SUPPORT it is a transport that answers every
// request locally with 200 and sends nothing.
#pragma once

#include <memory>
#include <string>

#include "health/health.h"
#include "logtail/http.h"
#include "net/dnscache/resolver.h"
#include "net/netio/system_resolver.h"
#include "net/netmon/monitor.h"
#include "net/netx/netx.h"
#include "net/tlsconn/config.h"
#include "types/logger/logger.h"

namespace halvern::logpolicy {

struct TransportOptions {
  std::string ServerHost;  // for the callers' use; not used here
  std::shared_ptr<netmon::Monitor> NetMon;  // none: a static monitor
  health::Tracker Health;
  logger::Logf Logf;  // none: the process's standard log
  std::shared_ptr<const tlsconn::Config> TLSClientConfig;

  // Reads QV_NO_LOGS_NO_SUPPORT and QV_DEBUG_FORCE_H1_LOGS at each call.
  std::shared_ptr<logtail::RoundTripper> New() const;
};

// A dial function for log uploads: a bound dial, and on failure one more
// through a resolver with the bootstrap lookup. A missing monitor means a
// static one.
netx::DialFunc MakeDialFunc(std::shared_ptr<netmon::Monitor> mon, logger::Logf logf);

// What the dial function is made of; tests give their own.
struct DialParts {
  netx::DialFunc bound;                            // the bound dialer
  std::shared_ptr<netio::SystemResolver> forward;  // the bootstrap dial's system resolver
  dnscache::LookupFunc bootstrap;                  // the bootstrap lookup
};
netx::DialFunc MakeDialFuncFrom(DialParts parts, logger::Logf logf);

// Answers every request with "200 OK" after reading and discarding its body.
std::shared_ptr<logtail::RoundTripper> NoopPretendSuccessTransport();

}  // namespace halvern::logpolicy
