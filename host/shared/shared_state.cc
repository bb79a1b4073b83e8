/*
 * Finds the host's status file from the environment and replaces a status file whole on each
 * write, reporting failures only on standard error.
 */
#include "host/shared/shared_state.h"

#include <stdio.h>
#include <stdlib.h>

#include <filesystem>
#include <system_error>

#include "atomicfile/atomicfile.h"

namespace velmora::helper {

std::string SharedState::HostStatusFilePath() {
  const char* data = getenv("XDG_DATA_HOME");
  std::string dir;
  // Only an absolute path counts; an empty or relative value falls back to the folder under $HOME.
  if (data != nullptr && data[0] == '/') {
    dir = data;
  } else {
    const char* home = getenv("HOME");
    dir = std::string(home != nullptr ? home : "") + "/.local/share";
  }
  return dir + "/velmora/velmora-status.json";
}

void SharedState::Write(std::string_view text) const {
  std::error_code ignored;
  // An error here is dropped because WriteFile then fails too and reports it, in one line.
  std::filesystem::create_directories(std::filesystem::path(path_).parent_path(), ignored);
  // One rename over the old file: a reader never finds the path missing.
  if (halvern::Error err = halvern::atomicfile::WriteFile(path_, text, 0644)) {
    fprintf(stderr, "SharedState.write: %s\n", err.Message().c_str());
  }
}

}  // namespace velmora::helper
