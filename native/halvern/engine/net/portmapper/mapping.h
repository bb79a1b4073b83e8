// File: net/portmapper/mapping.h
//
// A mapping held from the gateway, and the two kinds obtained over NAT-PMP
// and PCP. A mapping is valid until GoodUntil and renewed after RenewAfter.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/result.h"
#include "base/time.h"
#include "net/netio/conn.h"
#include "net/netip/netip.h"
#include "net/portmapper/pcp.h"
#include "runtime/context.h"

namespace halvern::portmapper {

class mapping {
 public:
  virtual ~mapping() = default;
  virtual netip::AddrPort External() const = 0;
  virtual Time GoodUntil() const = 0;
  virtual std::string MappingDebug() const = 0;
  virtual std::string MappingType() const = 0;
  // Asks the gateway to drop the mapping; fire and forget.
  virtual void Release(const Context& ctx) = 0;
  virtual Time RenewAfter() const = 0;
};

// Opens the mapper's UDP socket ("udp4", any port).
using ListenPacketFunc = std::function<Result<std::shared_ptr<netio::PacketConn>>(const Context&)>;

struct pmpMapping final : mapping {
  ListenPacketFunc listen;
  netip::AddrPort gw;
  netip::AddrPort external;  // address from the public address answer
  netip::AddrPort internal;
  Time renewAfter, goodUntil;
  uint32_t epoch = 0;

  netip::AddrPort External() const override { return external; }
  Time GoodUntil() const override { return goodUntil; }
  std::string MappingDebug() const override;
  std::string MappingType() const override { return "pmp"; }
  void Release(const Context& ctx) override;
  Time RenewAfter() const override { return renewAfter; }
};

struct pcpMapping final : mapping {
  ListenPacketFunc listen;
  netip::AddrPort gw;
  netip::AddrPort internal;
  netip::AddrPort external;
  Time renewAfter, goodUntil;
  uint32_t epoch = 0;
  pcpNonce nonce{};

  netip::AddrPort External() const override { return external; }
  Time GoodUntil() const override { return goodUntil; }
  std::string MappingDebug() const override;
  std::string MappingType() const override { return "pcp"; }
  void Release(const Context& ctx) override;
  Time RenewAfter() const override { return renewAfter; }
};

}  // namespace halvern::portmapper
