// File: net/netio/dialer.h
//
// `Dialer`: reaches "host:port" over OS TCP. The name is resolved by the
// dialer's resolver (the process's default one unless set) and the addresses are tried in order until one connects,
// within the dial time limit and the context.
#pragma once

#include <memory>
#include <string_view>

#include "base/result.h"
#include "base/time.h"
#include "net/netio/conn.h"
#include "net/netio/socket.h"
#include "net/netio/system_resolver.h"
#include "runtime/context.h"

namespace halvern::netio {

struct Dialer {
  Duration timeout{};     // 0: none beyond the context
  Duration keep_alive{};  // TCP keep-alive probe interval; 0: off
  Control control;        // runs on each socket before it connects
  std::shared_ptr<SystemResolver> resolver;  // null: DefaultSystemResolver() at each dial

  // `network` is "tcp", "tcp4" or "tcp6".
  Result<std::shared_ptr<Conn>> DialContext(const Context& ctx, std::string_view network,
                                            std::string_view address) const;
};

}  // namespace halvern::netio
