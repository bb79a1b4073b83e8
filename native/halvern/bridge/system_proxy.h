// File: halvern/bridge/system_proxy.h
//
// The tools behind the bridge's system proxy. The bridge speaks the
// `networksetup` argument table ("-listallnetworkservices",
// "-setwebproxystate SVC on", "-setwebproxy SVC HOST PORT", ...) to a
// `ProxyTool`:
//   - NetworksetupTool runs `networksetup` from the search path with exactly
//     those arguments;
//   - GsettingsTool maps them onto the desktop's org.gnome.system.proxy
//     settings (one service, "Desktop") through `gsettings`, and keeps the
//     settings it replaces in "system_proxy_saved.json" until they are put
//     back.
// Every program run is limited to 10 seconds ("timed out").
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "base/result.h"
#include "base/time.h"

namespace halvern::bridge {

class ProxyTool {
 public:
  virtual ~ProxyTool() = default;
  // One command line of the table: its standard output (and standard error
  // when merge_stderr). A failure's text is the program's failure, followed
  // by ": " and its trimmed output when merge_stderr and it printed any.
  virtual Result<std::string> Run(const std::vector<std::string>& argv, bool merge_stderr) = 0;
  // Keeps the settings an enable replaces (once: an existing record stays).
  virtual Error SaveSettings(const std::string& /*engine_dir*/) { return {}; }
  // Puts kept settings back and forgets them; nothing when none are kept.
  virtual Error RestoreSettings(const std::string& /*engine_dir*/) { return {}; }
};

class NetworksetupTool final : public ProxyTool {
 public:
  // search_path: where to look for `networksetup`; empty: $PATH.
  explicit NetworksetupTool(std::string search_path = "") : search_path_(std::move(search_path)) {}
  Result<std::string> Run(const std::vector<std::string>& argv, bool merge_stderr) override;

 private:
  const std::string search_path_;
};

class GsettingsTool final : public ProxyTool {
 public:
  // env: "NAME=value" entries added to the environment of `gsettings`.
  explicit GsettingsTool(std::vector<std::string> env = {}, std::string search_path = "")
      : env_(std::move(env)), search_path_(std::move(search_path)) {}
  Result<std::string> Run(const std::vector<std::string>& argv, bool merge_stderr) override;
  Error SaveSettings(const std::string& engine_dir) override;
  Error RestoreSettings(const std::string& engine_dir) override;

 private:
  Result<std::string> Gsettings(const std::vector<std::string>& args);
  Error SetModeLocked() HV_REQUIRES(mu_);

  const std::vector<std::string> env_;
  const std::string search_path_;
  // Calls of the bridge are not serialised.
  Mutex mu_;
  bool on_[3] HV_GUARDED_BY(mu_) = {false, false, false};  // http, https, socks
};

// NetworksetupTool when `networksetup` is on $PATH; else GsettingsTool when
// the org.gnome.system.proxy schema exists; else NetworksetupTool.
std::shared_ptr<ProxyTool> DefaultProxyTool();

inline constexpr std::string_view kSavedProxyFile = "system_proxy_saved.json";

// The saved settings: (schema, key, value in gsettings text form) for the
// known keys only.
struct SavedProxySetting {
  std::string schema, key, value;
};
Result<std::vector<SavedProxySetting>> ParseSavedProxySettings(std::string_view text);

// Runs program (a path) with args; its output, or the failure ("exit status
// N", "signal: N", "timed out", or why it could not start).
struct ProgramResult {
  Error err;
  std::string out;
};
ProgramResult RunProgram(const std::string& program, const std::vector<std::string>& args,
                         const std::vector<std::string>& extra_env, bool merge_stderr, Duration limit);
// The executable `name` in search_path (":"-separated; empty: $PATH), or "".
std::string FindInPath(std::string_view name, std::string search_path = "");

}  // namespace halvern::bridge
