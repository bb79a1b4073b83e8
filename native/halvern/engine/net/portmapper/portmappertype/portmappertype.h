// File: net/portmapper/portmappertype/portmappertype.h
//
// What the rest of the engine sees of the port mapper: the `Client`
// interface, the `Mapping` event it publishes, its error values and the
// feature hook that builds one. Kept small so that its users (the magic
// socket, the NAT report) need not link the mapper itself.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "feature/feature.h"
#include "net/netip/netip.h"
#include "runtime/context.h"
#include "types/logger/logger.h"

namespace halvern::eventbus {
class Bus;
}  // namespace halvern::eventbus
namespace halvern::netmon {
class Monitor;
}  // namespace halvern::netmon

namespace halvern::portmappertype {

// "no port mapping services were found"
const Error& ErrNoPortMappingServices();
// "skipping portmap; gateway range likely lacks support"
const Error& ErrGatewayRange();
// "skipping portmap; no IPv6 support for portmapping"
const Error& ErrGatewayIPv6();
// "port mapping is disabled"
const Error& ErrPortMappingDisabled();

// Marks an outcome in which no mapping could be obtained; its text is
// "no NAT mapping available: <cause>" and it unwraps to the cause.
class NoMappingError final : public ErrorImpl {
 public:
  explicit NoMappingError(Error err) : err_(std::move(err)) {}
  std::string Message() const override;
  std::vector<Error> Unwrap() const override { return {err_}; }

 private:
  Error err_;
};
Error MakeNoMappingError(Error cause);
bool IsNoMappingError(const Error& err);

// Which protocols the gateway answered.
struct ProbeResult {
  bool PCP = false;
  bool PMP = false;
  bool UPnP = false;
  friend bool operator==(const ProbeResult&, const ProbeResult&) = default;
};

// Bus event: a mapping was obtained or renewed.
struct Mapping {
  netip::AddrPort External;
  std::string Type;  // "pmp", "pcp" or "upnp"
  Time GoodUntil;
};

// The port mapper. Every method may be called from any task.
class Client {
 public:
  virtual ~Client() = default;
  // Releases a held mapping and closes the bus client; a second call does
  // nothing. Always returns no error.
  virtual Error Close() = 0;
  // Answers from the cache without blocking: the external address of a
  // valid mapping and true, else false. Starts (at most one) background
  // creation when there is no valid mapping or the held one is due.
  virtual std::pair<netip::AddrPort, bool> GetCachedMappingOrStartCreatingOne() = 0;
  // Whether a mapping is held and not expired.
  virtual bool HaveMapping() = 0;
  // Drops the held mapping and what probes learned, without telling the
  // gateway.
  virtual void NoteNetworkDown() = 0;
  // Asks the gateway which protocols it speaks; at most 250 ms. The flags
  // set before an error are returned with it.
  virtual std::pair<ProbeResult, Error> Probe(const Context& ctx) = 0;
  // Replaces the gateway lookup; call once, right after construction.
  virtual void SetGatewayLookupFunc(std::function<std::tuple<netip::Addr, netip::Addr, bool>()> f) = 0;
  // The local UDP port to map; a new port releases the held mapping.
  virtual void SetLocalPort(uint16_t port) = 0;
};

// Builds a client from (log function, bus, network monitor, UPnP-disable
// function, disable-all function). Filled by the port-mapping feature.
using NewPortMapperFunc =
    std::shared_ptr<Client>(logger::Logf, std::shared_ptr<eventbus::Bus>, std::shared_ptr<netmon::Monitor>,
                            std::function<bool()> disable_upnp, std::function<bool()> disable_all);
extern feature::Hook<NewPortMapperFunc> HookNewPortMapper;

}  // namespace halvern::portmappertype
