// File: host/testing/wayland/gnome_session.h
//
// A headless GNOME session of a test's own: a session bus (dbus-daemon),
// PipeWire and WirePlumber on it, and `mutter --headless --virtual-monitor
// 1280x720 --wayland --no-x11` (no X display is claimed on the shared
// machine), all in a private XDG_RUNTIME_DIR and HOME so nothing they or
// the services they start write lands outside it. Each process is stopped
// by its id, the bus last: stopping a bus's launcher would leave the bus.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/basetest/temp_dir.h"

namespace velmora::hosttest {

class GnomeSession {
 public:
  static constexpr int kWidth = 1280;
  static constexpr int kHeight = 720;

  // Null, with the reason, when a program is missing or does not come up.
  static std::unique_ptr<GnomeSession> Start(std::string* why);
  ~GnomeSession();
  GnomeSession(const GnomeSession&) = delete;
  GnomeSession& operator=(const GnomeSession&) = delete;

  std::string runtime_dir() const { return (dir_ / "run").string(); }
  std::string bus_address() const { return "unix:path=" + (dir_ / "run" / "bus").string(); }
  // The Wayland socket's full path, for wl_display_connect.
  std::string wayland_socket() const { return (dir_ / "run" / kWaylandName).string(); }
  // The last lines of what mutter wrote, for a failure's message.
  std::string MutterLog() const;
  // Kills mutter now (a test of what a lost compositor does); idempotent.
  void KillCompositor();

 private:
  static constexpr const char* kWaylandName = "velmora-wl";
  GnomeSession() = default;
  // Spawns argv with the session's environment, its output into <name>.log.
  pid_t Spawn(const std::string& name, const std::vector<std::string>& argv, std::string* why);
  bool WaitForSocket(const std::filesystem::path& socket, pid_t pid, const std::string& name, std::string* why);

  halvern::basetest::TempDir dir_{"velmora-gnome"};
  std::vector<pid_t> pids_;  // in start order
  pid_t mutter_ = 0;
};

// Points the session-locating variables (the bus, the runtime folder, the
// Wayland display and the session type) at a session for one scope.
class ScopedGnomeEnvironment {
 public:
  explicit ScopedGnomeEnvironment(const GnomeSession& session);
  ~ScopedGnomeEnvironment();
  ScopedGnomeEnvironment(const ScopedGnomeEnvironment&) = delete;
  ScopedGnomeEnvironment& operator=(const ScopedGnomeEnvironment&) = delete;

 private:
  struct Saved {
    std::string name;
    bool had = false;
    std::string value;
  };
  std::vector<Saved> saved_;
};

}  // namespace velmora::hosttest
