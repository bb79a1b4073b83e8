// File: wgengine/wglog/wglog.h
//
// Turns the WireGuard device's log output into engine log lines: drops the
// chatty ones and replaces the device's peer texts ("peer(...)") by the
// engine's names for those peers, caching the lookups until `Invalidate`.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/mutex.h"
#include "platform/wireguard/device.h"
#include "types/logger/logger.h"

namespace halvern::wglog {

// Maps a peer's text as the device prints it to its replacement.
using LookupFunc = std::function<std::pair<std::string, bool>(std::string_view)>;

class Logger {
 public:
  // The logger to hand to the device; valid while this Logger lives.
  const wireguard::DeviceLogger& DeviceLogger() const { return device_logger_; }
  // Forgets every replacement found so far.
  void Invalidate();

 private:
  friend std::shared_ptr<Logger> NewLogger(logger::Logf logf, LookupFunc lookup);
  Logger() = default;
  void Emit(std::string_view prefix, std::string_view format, std::span<const std::string> args);

  wireguard::DeviceLogger device_logger_;
  logger::Logf logf_;
  LookupFunc lookup_;
  bool raw_ = false;
  Mutex mu_;
  std::map<std::string, std::string, std::less<>> cache_ HV_GUARDED_BY(mu_);
};

// Verbose device lines become "wg: [v2] ..." and errors "wg: ...". With
// QV_DEBUG_RAW_WGLOG set, lines pass unfiltered. `lookup` may be null.
std::shared_ptr<Logger> NewLogger(logger::Logf logf, LookupFunc lookup);

}  // namespace halvern::wglog
