// File: app/util/logger.h
//
// The application's logger and debug lines. Both write only in development
// builds (HALVERN_DEVELOPMENT); a release build drops every line. Texts
// passed here must hold no secret: no bearer token, auth key or ticket.
//
//   Log().Warning("port-mappings: reopening " + key + " failed: " + err.Message());
//   DebugLine("TunnelController", "status " + state);  // "[TunnelController] status ..."
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace velmora::util {

enum class LogLevel { kDebug, kInfo, kWarning, kError };

// Whether this build writes log and debug lines at all.
inline constexpr bool kLogEnabled =
#ifdef HALVERN_DEVELOPMENT
    true;
#else
    false;
#endif

class Logger {
 public:
  using Sink = std::function<void(std::string_view text)>;

  // Writes framed entries, at most 80 columns of frame, to `sink`; nothing
  // at all when `enabled` is false.
  Logger(bool enabled, Sink sink) : enabled_(enabled), sink_(std::move(sink)) {}

  void Write(LogLevel level, std::string_view message) const;
  void Debug(std::string_view message) const { Write(LogLevel::kDebug, message); }
  void Info(std::string_view message) const { Write(LogLevel::kInfo, message); }
  void Warning(std::string_view message) const { Write(LogLevel::kWarning, message); }
  void Error(std::string_view message) const { Write(LogLevel::kError, message); }

 private:
  bool enabled_;
  Sink sink_;
};

// The application's one logger, on standard output. A closed or broken
// standard output is ignored.
const Logger& Log();

// One line "[component] text" on standard error, in development builds only.
void DebugLine(std::string_view component, std::string_view text);

// The line DebugLine writes, without its newline.
std::string DebugLineText(std::string_view component, std::string_view text);

}  // namespace velmora::util
