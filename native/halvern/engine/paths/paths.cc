/*
 * Probes the file system for write access and falls back to per-user directories; it creates
 * nothing, so the returned file and its directories may not exist yet.
 */
#include "paths/paths.h"

#include <unistd.h>

#include <filesystem>

#include "envknob/envknob.h"

namespace halvern::paths {
namespace {

// A bare file name has an empty parent path, which counts as not writable.
bool Writable(const std::filesystem::path& p) { return !p.empty() && access(p.c_str(), W_OK) == 0; }

}  // namespace

std::string StateFile(const StateFileEnv& env) {
  const std::filesystem::path sys(env.system_path);
  // The parents are tried because the file, or its directory too, may still have to be created
  // there.
  if (Writable(sys) || Writable(sys.parent_path()) || Writable(sys.parent_path().parent_path())) {
    return env.system_path;
  }
  if (env.uid == 0) return "";
  std::filesystem::path data;
  if (!env.xdg_data_home.empty()) {
    data = env.xdg_data_home;
  } else if (!env.home.empty()) {
    data = std::filesystem::path(env.home) / ".local" / "share";
  } else {
    return "";
  }
  return (data / "corvane" / "corvaned.state").string();
}

std::string DefaultCorvanedStateFile() {
  return StateFile({.system_path = kSystemStateFile,
                    .uid = geteuid(),
                    .home = envknob::Getenv("HOME"),
                    .xdg_data_home = envknob::Getenv("XDG_DATA_HOME")});
}

}  // namespace halvern::paths
