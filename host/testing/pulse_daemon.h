// File: host/testing/pulse_daemon.h
//
// A PulseAudio server of a test's own: `pulseaudio -n --daemonize=no
// --exit-idle-time=-1` with only the native protocol on a Unix socket and
// the null sinks the test names, in a private XDG_RUNTIME_DIR and HOME,
// stopped by its process id. It runs as root too (with warnings). Clients
// reach it through `server()` (for PULSE_SERVER).
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/basetest/temp_dir.h"

namespace velmora::hosttest {

class PulseDaemon {
 public:
  // Null, with the reason, when pulseaudio is missing or does not come up.
  static std::unique_ptr<PulseDaemon> Start(const std::vector<std::string>& null_sinks, std::string* why);
  ~PulseDaemon();
  PulseDaemon(const PulseDaemon&) = delete;
  PulseDaemon& operator=(const PulseDaemon&) = delete;

  // "unix:<socket>".
  std::string server() const { return "unix:" + socket_.string(); }

 private:
  PulseDaemon() = default;
  void Kill();

  pid_t pid_ = 0;
  halvern::basetest::TempDir dir_{"velmora-pulse"};
  std::filesystem::path socket_ = dir_ / "native";
};

// Points $PULSE_SERVER at a server for one scope.
class ScopedPulseServer {
 public:
  explicit ScopedPulseServer(const std::string& server);
  ~ScopedPulseServer();
  ScopedPulseServer(const ScopedPulseServer&) = delete;
  ScopedPulseServer& operator=(const ScopedPulseServer&) = delete;

 private:
  bool had_old_ = false;
  std::string old_;
};

}  // namespace velmora::hosttest
