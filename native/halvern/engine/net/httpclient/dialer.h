// File: net/httpclient/dialer.h
//
// The transport's default way to reach "host:port" over OS TCP: the name is
// resolved, the addresses are tried in order until one connects, within the
// dial time limit and the context.
#pragma once

#include <memory>
#include <string_view>

#include "base/result.h"
#include "base/time.h"
#include "net/netio/conn.h"
#include "runtime/context.h"

namespace halvern::httpclient {

struct Dialer {
  Duration timeout{};     // 0: none beyond the context
  Duration keep_alive{};  // TCP keep-alive probe interval; 0: off

  // `network` is "tcp", "tcp4" or "tcp6".
  Result<std::shared_ptr<netio::Conn>> DialContext(const Context& ctx, std::string_view network,
                                                   std::string_view address) const;
};

}  // namespace halvern::httpclient
