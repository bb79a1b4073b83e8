// File: safesocket/safesocket_internal.h
//
// The connect loop with its clock, start time, process check and dial
// passed in, so tests drive it on a fake clock.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/result.h"
#include "base/time.h"
#include "net/netio/conn.h"
#include "qvtime/clock.h"
#include "runtime/context.h"

namespace halvern::safesocket::internal {

using DialFunc = std::function<Result<std::shared_ptr<netio::Conn>>(const Context& ctx, const std::string& path)>;

struct ConnectEnv {
  qvtime::Clock* clock = nullptr;
  Time process_start;
  // none: no process check.
  std::function<bool()> proc_exists;
  DialFunc dial;
};

bool corvanedStillStarting(Time now, Time process_start, const std::function<bool()>& proc_exists);
Result<std::shared_ptr<netio::Conn>> connectContext(const Context& ctx, const std::string& path,
                                                    const ConnectEnv& env);

}  // namespace halvern::safesocket::internal
